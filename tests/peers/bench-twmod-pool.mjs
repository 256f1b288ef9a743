// nostr-tools' SimplePool publishing the attestations of a spool (the same events twmod
// builds) to the given relays, one attestation after another over kept connections.
// Usage: node bench-twmod-pool.mjs SPOOL HEXKEY URL[,URL...]
import fs from 'node:fs';
import WebSocket from 'ws';
import { SimplePool, useWebSocketImplementation } from 'nostr-tools/pool';
import { finalizeEvent } from 'nostr-tools/pure';

useWebSocketImplementation(WebSocket);
const [spool, keyHex, relayList] = process.argv.slice(2);
const sk = Uint8Array.from(Buffer.from(keyHex, 'hex'));
const urls = relayList.split(',');
const num = (x) => (Number.isInteger(x) ? x.toFixed(1) : String(x));
const pool = new SimplePool();
let ok = 0;
for (const line of fs.readFileSync(spool, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const p = JSON.parse(line);
  const content = `{"action":${JSON.stringify(p.action)},"reason":${JSON.stringify(p.reason)},"relay":${JSON.stringify(urls[0])},` +
    `"reporters":${p.reporters ?? 0},"reports":${p.reports ?? 0},"since":${p.ts},"until":${p.until},"v":"1","weight":${num(p.weight ?? 0)}}`;
  const tags = [['d', p.target], ['p', p.target], ['action', p.action], ['reason', p.reason], ['antispam', 'params.v1'],
    ['expires', String(p.until)], ['expiration', String(p.until)], ['client', 'tarnwick-twmod/0.19.2'],
    ...(p.evidence ?? []).slice(0, 5).map((e) => ['e', e])];
  const ev = finalizeEvent({ kind: 30078, created_at: Math.floor(Date.now() / 1000), tags, content }, sk);
  const outcomes = await Promise.allSettled(pool.publish(urls, ev));
  if (outcomes.some((o) => o.status === 'fulfilled')) ok++;
}
pool.close(urls);
console.log(JSON.stringify({ ok }));
process.exit(0);
