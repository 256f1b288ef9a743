// Directory sync benchmark: three real relays on 127.0.0.1 seeded with 10,000 cards and 2,000
// rating events; times `twctl cards-sync` (wall, peak RSS) against the floor of the same five
// requests to the three relays made over plain WebSockets: all fifteen at once, and in the
// sync's order (five after one another per relay, relays side by side).
// Usage: node bench-directory-sync.mjs TWCTL
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { startPeer } from './lib/peer-process.mjs';

useWebSocketImplementation(WebSocket);
const twctl = process.argv[2];
const words = ['бухгалтер', 'сварщик', 'разработчик', 'инженер', 'дизайнер', 'ёмкости', 'склад', 'логистика', 'Go', '1С'];
const cities = ['Москва', 'Казань', 'Пермь', 'Самара'];
const now = Math.floor(Date.now() / 1000);
const relays = await startPeer('real-relay.mjs', ['--count', '3']);
const urls = relays.info.urls;
const cards = [];
const keys = [];
for (let i = 0; i < 10000; i++) {
  const sk = generateSecretKey();
  keys.push(sk);
  const w = (k) => words[(i * 7 + k) % words.length];
  const content = i % 5 === 0
    ? { tarnwick: { v: 1, employer: { name: `ООО ${w(1)} ${i}`, about: `${w(2)} ${w(3)}`, cities: [cities[i % 4]] } } }
    : { tarnwick: { v: 1, worker: { headline: `${w(1)} ${w(2)}`, about: `${w(3)} ${w(4)} ${w(5)}`, skills: [w(6), w(7)],
        location: cities[i % 4], remote: i % 3 === 0 } } };
  cards.push(finalizeEvent({ kind: 0, tags: [['t', 'tarnwick']], content: JSON.stringify(content), created_at: now - i }, sk));
}
const ratings = [];
for (let i = 0; i < 1000; i++) {
  const subject = getPublicKey(keys[i]);
  const sk = keys[(i + 1) % keys.length];
  ratings.push(finalizeEvent({ kind: 30084, tags: [['p', subject], ['d', subject]], content: JSON.stringify({ commit: 'a'.repeat(64), revealAfter: 0 }), created_at: now - 100 }, sk));
  ratings.push(finalizeEvent({ kind: 30083, tags: [['p', subject], ['d', subject]], content: JSON.stringify({ rating: 1 + (i % 5), salt: 's' }), created_at: now - 50 }, sk));
}
for (const url of urls) {
  const r = await Relay.connect(url);
  const all = [...cards, ...ratings];
  for (let i = 0; i < all.length; i += 200) await Promise.all(all.slice(i, i + 200).map((e) => r.publish(e).catch(() => {})));
  r.close();
}

const filters = [
  { kinds: [0], '#t': ['tarnwick'], limit: 500 }, { kinds: [30078], limit: 300 }, { kinds: [30081], limit: 1000 },
  { kinds: [30082], limit: 1000 }, { kinds: [30083, 30084], limit: 2000 },
];
// The floor: the same requests over plain WebSockets, events counted but not parsed or verified
// (nostr-tools' Relay verifies every signature in JavaScript, which would dwarf the transfer).
function requestOnce(url, filter) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    let n = 0;
    ws.on('open', () => ws.send(JSON.stringify(['REQ', 'f', filter])));
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('["EVENT"')) n++;
      else if (text.startsWith('["EOSE"') || text.startsWith('["CLOSED"')) { ws.close(); resolve(n); }
    });
    ws.on('error', reject);
  });
}
async function floorOnce() {
  const start = performance.now();
  const counts = await Promise.all(urls.map((url) => Promise.all(filters.map((f) => requestOnce(url, f)))));
  return { ms: performance.now() - start, n: counts.flat().reduce((a, b) => a + b, 0) };
}
// The same requests in the sync's own order: per relay the five one after another, each on its
// own connection, the relays side by side.
async function floorInOrder() {
  const start = performance.now();
  await Promise.all(urls.map(async (url) => { for (const f of filters) await requestOnce(url, f); }));
  return performance.now() - start;
}

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-bench-sync-'));
execFileSync(twctl, ['--data-dir', dataDir, 'relays-replace', '--url', urls.join(',')]);
for (let round = 0; round < 3; round++) {
  const floor = await floorOnce();
  const floorInOrderMs = await floorInOrder();
  const t = spawnSync('/usr/bin/time', ['-f', '%e %M', twctl, '--data-dir', dataDir, 'cards-sync'], { encoding: 'utf8' });
  const [wall, rssKb] = t.stderr.trim().split('\n').pop().split(' ').map(Number);
  const rep = JSON.parse(t.stdout);
  console.log(JSON.stringify({ round, syncWallMs: Math.round(wall * 1000), syncPeakRssMb: Math.round(rssKb / 1024),
    floorMs: Math.round(floor.ms), floorInOrderMs: Math.round(floorInOrderMs), floorEvents: floor.n,
    relayMs: rep.relays.map((r) => r.latencyMs), profilesTotal: rep.profilesTotal,
    profilesUpdated: rep.profilesUpdated, ratingsUpdated: rep.ratingsUpdated }));
}
fs.rmSync(dataDir, { recursive: true, force: true });
await relays.stop();
process.exit(0);
