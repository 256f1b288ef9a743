// twctl chat-watch against two real relays: a second node and nostr-tools send a chat message,
// a request, a grant and a qualification while the watch runs; each prints once although both
// relays deliver it, a forced reconnection prints nothing again, and --seconds ends the watch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure';
import { wrapEvent } from 'nostr-tools/nip59';
import { hexToBytes } from '@noble/hashes/utils.js';
import { runProgram, startPeer } from './lib/peer-process.mjs';
import { makeGrant } from './lib/grant-peer.mjs';

useWebSocketImplementation(WebSocket);

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
const password = 'наблюдение-пароль';
const sk = { w: '1d'.repeat(32), x: '2e'.repeat(32), other: '3f'.repeat(32) };
const pk = Object.fromEntries(Object.entries(sk).map(([k, v]) => [k, getPublicKey(hexToBytes(v))]));
const dirs = [];
let relays;
let urls;

function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-watch-'));
  dirs.push(d);
  return d;
}

async function ok(dir, args) {
  const r = await runProgram(twctl, ['--data-dir', dir, ...args]);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}

async function node(secret) {
  const dir = tempDir();
  await ok(dir, ['identity-import', '--secret', secret, '--password', password]);
  await ok(dir, ['relays-replace', '--url', urls.join(',')]);
  return dir;
}

async function publish(event) {
  for (const url of urls) {
    const relay = await Relay.connect(url);
    try { await relay.publish(event); } finally { relay.close(); }
  }
}

// A TCP pass-through to a relay whose connections the test can cut.
function cuttableProxy(port) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const up = net.connect(port, '127.0.0.1');
    for (const s of [client, up]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    }
    client.pipe(up);
    up.pipe(client);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `ws://127.0.0.1:${server.address().port}`,
    cut: () => { for (const s of sockets) s.destroy(); },
    close: () => new Promise((done) => { for (const s of sockets) s.destroy(); server.close(done); }),
  })));
}

// chat-watch as a child: its JSON lines as they come, and a way to wait for one.
function startWatch(dir, args) {
  const child = spawn(twctl, ['--data-dir', dir, 'chat-watch', '--password', password, ...args]);
  const w = { lines: [], out: '', err: '', waiters: [], started: Date.now() };
  const check = () => {
    w.waiters = w.waiters.filter(({ pred, resolve }) => {
      if (!pred(w)) return true;
      resolve();
      return false;
    });
  };
  let buf = '';
  child.stdout.on('data', (d) => {
    w.out += d;
    buf += d;
    let nl;
    while (buf.startsWith('{"') && (nl = buf.indexOf('\n')) >= 0) {
      w.lines.push(JSON.parse(buf.slice(0, nl)));
      buf = buf.slice(nl + 1);
    }
    check();
  });
  child.stderr.on('data', (d) => (w.err += d));
  w.done = new Promise((resolve) => child.on('close', (code) => resolve({ code, out: w.out, err: w.err })));
  w.until = (pred, what, ms = 30000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}: ${w.out}\n${w.err}`)), ms);
    w.waiters.push({ pred, resolve: () => { clearTimeout(timer); resolve(); } });
    check();
  });
  w.events = () => w.lines.filter((l) => l.kind);
  w.statuses = () => w.lines.filter((l) => l.relays);
  w.kill = () => child.kill('SIGKILL');
  return w;
}

const online = (url) => (w) => w.statuses().some((s) => s.relays.find((r) => r.url === url)?.state === 'online');
const allOnline = (list) => (w) => list.every((u) => online(u)(w));

before(async () => {
  relays = await startPeer('real-relay.mjs', ['--count', '2', '--auth']);
  urls = relays.info.urls;
});
after(async () => {
  await relays?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

test('chat-watch prints each new item once across relays and reconnections', async () => {
  const [W, X, Wtwin] = await Promise.all([node(sk.w), node(sk.x), node(sk.w)]);
  const proxy = await cuttableProxy(Number(new URL(urls[0]).port));
  const watched = [proxy.url, urls[1]];
  const w = startWatch(W, ['--seconds', '120', '--relays', watched.join(',')]);
  try {
    await w.until(allOnline(watched), 'both relays online');
    const first = w.statuses()[0];
    assert.equal(first.watch, 'running');
    assert.deepEqual(first.relays.map((r) => [r.url, r.state, r.message, r.lastEventAt]),
      watched.map((u) => [u, 'connecting', '', null]));
    assert.deepEqual(Object.keys(first.relays[0]), ['lastEventAt', 'message', 'state', 'url']);

    // From the second node: chat, request, qualification; from nostr-tools: chat and a grant.
    await ok(X, ['chat-send', '--password', password, '--peer', pk.w, '--text', 'привет от X']);
    await ok(X, ['request-access', '--password', password, '--peer', pk.w, '--scope', 'summary,projects']);
    await ok(X, ['quals-issue', '--password', password, '--subject', pk.w, '--title', 'Сварщик', '--publish']);
    const payload = { v: '1', id: '1f'.repeat(16), sender: pk.other, recipient: pk.w, text: 'из nostr-tools',
      createdAt: 1700000000 };
    await publish(wrapEvent({ kind: 14, content: JSON.stringify(payload), tags: [['expiration', '4000000000']] },
      hexToBytes(sk.other), pk.w));
    const grant = makeGrant({ id: '1111111111111111', candidateSk: sk.other, employer: pk.w });
    await publish(wrapEvent({ kind: 30080, content: JSON.stringify(grant) }, hexToBytes(sk.other), pk.w));
    // Refused on the way: a grant for another employer, a request by someone it does not name.
    const foreign = makeGrant({ id: '2222222222222222', candidateSk: sk.other, employer: pk.x });
    await publish(wrapEvent({ kind: 30080, content: JSON.stringify(foreign) }, hexToBytes(sk.other), pk.w));
    const forged = { v: '1', id: 'forged', employer: pk.x, scope: [], purpose: '', createdAt: 1, expiresAt: 0 };
    await publish(wrapEvent({ kind: 30079, content: JSON.stringify(forged) }, hexToBytes(sk.other), pk.w));
    // A self-copy sent by the same key from another data directory.
    await ok(Wtwin, ['chat-send', '--password', password, '--peer', pk.x, '--text', 'с другого устройства']);

    await w.until((x) => x.events().length >= 6, 'six items');
    const events = w.events();
    const byKind = (k) => events.filter((e) => e.kind === k);
    assert.equal(byKind('message').length, 3, JSON.stringify(events));
    const fromX = byKind('message').find((m) => m.from === pk.x);
    assert.deepEqual(Object.keys(fromX), ['createdAt', 'expiresAt', 'from', 'kind', 'text']);
    assert.equal(fromX.text, 'привет от X');
    assert.ok(fromX.expiresAt > fromX.createdAt);
    const fromTools = byKind('message').find((m) => m.from === pk.other);
    assert.deepEqual(fromTools, { createdAt: 1700000000, expiresAt: 4000000000, from: pk.other, kind: 'message',
      text: 'из nostr-tools' });
    assert.equal(byKind('message').find((m) => m.from === pk.w).text, 'с другого устройства');
    assert.deepEqual(byKind('request'), [{ from: pk.x, kind: 'request', scope: ['summary', 'projects'] }]);
    assert.deepEqual(byKind('grant'), [{ from: pk.other, kind: 'grant', scope: grant.scope }]);
    assert.deepEqual(byKind('qualification'), [{ from: pk.x, kind: 'qualification', title: 'Сварщик' }]);

    // A dropped connection: error, back-off, reconnect; the stored items come again and print nothing.
    const before = w.lines.length;
    proxy.cut();
    await w.until((x) => x.lines.slice(before).some((l) => l.relays?.[0].state === 'error'), 'error state');
    const errorLine = w.lines.slice(before).find((l) => l.relays?.[0].state === 'error');
    assert.notEqual(errorLine.relays[0].message, '');
    // Items stamp the status without a line of their own; the next line shows the stamps.
    assert.ok(errorLine.relays.every((r) => typeof r.lastEventAt === 'string' && r.lastEventAt.endsWith('+00:00')),
      JSON.stringify(errorLine));
    // Online again: a line after the error's (a further line comes only if a stamp changes later).
    const backOnline = (x) => {
      const after = x.lines.slice(before);
      const error = after.findIndex((l) => l.relays?.[0].state === 'error');
      return error >= 0 && after.slice(error + 1).some((l) => l.relays?.[0].state === 'online');
    };
    await w.until(backOnline, 'online again');
    await ok(X, ['chat-send', '--password', password, '--peer', pk.w, '--text', 'после переподключения']);
    await w.until((x) => x.events().length >= 7, 'the message after reconnecting');
    assert.deepEqual(w.events().slice(6).map((e) => e.text), ['после переподключения']);
  } finally {
    w.kill();
    await w.done;
    await proxy.close();
  }

  // Everything printed was stored: the self-copy as outgoing with the peer as its conversation.
  const mine = await ok(W, ['chat-list', '--peer', pk.x]);
  assert.deepEqual(mine.map((m) => [m.direction, m.text]).sort(), [
    ['in', 'после переподключения'], ['in', 'привет от X'], ['out', 'с другого устройства']]);
  assert.equal((await ok(W, ['requests-list'])).length, 1);
  assert.deepEqual((await ok(W, ['grants-list'])).map((g) => [g.id, g.role, g.state]),
    [['1111111111111111', 'received', 'active']]);

  // A second run sees the same stored events and prints no item; --seconds ends it by itself.
  const again = startWatch(W, ['--seconds', '3']);
  const end = await again.done;
  assert.equal(end.code, 0, end.err);
  assert.equal(again.events().length, 0, end.out);
  assert.ok(again.statuses().some((s) => s.relays.every((r) => r.state === 'online')), end.out);
  const last = again.statuses().at(-1);
  assert.equal(last.watch, 'stopped');
  assert.deepEqual(last.relays.map((r) => [r.url, r.state, r.message]), urls.map((u) => [u, 'stopped', '']));
  assert.deepEqual(JSON.parse(end.out.slice(end.out.lastIndexOf('\n{\n') + 1)), { ok: true, seconds: 3 });
});

test('chat-watch options and set-up failures', async () => {
  const W = await node(sk.w);
  const blank = await runProgram(twctl, ['--data-dir', W, 'chat-watch', '--password', password, '--relays', ' , ,',
    '--seconds', 'x']);
  assert.equal(blank.code, 0, blank.err);
  assert.equal(blank.out, '{"relays":[],"watch":"running"}\n{"relays":[],"watch":"stopped"}\n' +
    '{\n  "ok": true,\n  "seconds": 30\n}\n');
  const zero = await runProgram(twctl, ['--data-dir', W, 'chat-watch', '--password', password, '--relays', ',',
    '--seconds', '0']);
  assert.match(zero.out, /"seconds": 1\n/);
  const wrong = await runProgram(twctl, ['--data-dir', W, 'chat-watch', '--password', 'неверный-пароль']);
  assert.equal(wrong.code, 1);
  assert.equal(wrong.out, '');
  assert.match(wrong.err, /^ошибка: /);
  const missing = await runProgram(twctl, ['--data-dir', W, 'chat-watch']);
  assert.equal(missing.err, 'ошибка: нужна опция --password\n');
  const fresh = await runProgram(twctl, ['--data-dir', tempDir(), 'chat-watch', '--password', password]);
  assert.equal(fresh.err, 'ошибка: сначала создайте ключ в разделе «Настройки → Идентичность»\n');
});

test('chat-watch names each refused wrap once, in the fetches\' words, though the relays send it again after AUTH',
  async () => {
    const W = await node(sk.w);
    const request = { v: '1', id: 'r1$(touch pwned)', employer: pk.other, scope: ['projects'], purpose: 'p',
      createdAt: 1700000000, expiresAt: 0 };
    const message = { v: '1', id: '<b>1</b>', sender: pk.other, recipient: pk.w, text: 'x', createdAt: 1700000000 };
    await publish(wrapEvent({ kind: 30079, content: JSON.stringify(request) }, hexToBytes(sk.other), pk.w));
    await publish(wrapEvent({ kind: 14, content: JSON.stringify(message) }, hexToBytes(sk.other), pk.w));

    const w = startWatch(W, ['--seconds', '3']);
    const end = await w.done;
    assert.equal(end.code, 0, end.err);
    // Every relay asked for AUTH and got it: each handed its stored wraps again after the first round.
    for (const u of urls) {
      assert.ok(w.statuses().some((s) => s.relays.find((r) => r.url === u)?.state === 'auth-ok'), end.out);
    }
    const fetched = [];
    for (const cmd of ['requests-fetch', 'chat-fetch']) {
      const r = await runProgram(twctl, ['--data-dir', W, cmd, '--password', password]);
      assert.equal(r.code, 0, r.err);
      fetched.push(r.err);
    }
    const told = fetched.join('').split('\n').filter(Boolean);
    assert.equal(told.length, 2, fetched.join(''));
    assert.ok(told.every((l) => l.startsWith('предупреждение: отклонено — ')), fetched.join(''));
    assert.deepEqual(end.err.split('\n').filter(Boolean).sort(), told.sort());
  });
