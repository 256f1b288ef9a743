// twctl event-publish against two real relays at once (ws and wss), checked with nostr-tools.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { useWebSocketImplementation } from 'nostr-tools/relay';
import { verifyEvent, getPublicKey } from 'nostr-tools/pure';
import { runProgram, startPeer, makeTestCa } from './lib/peer-process.mjs';
import { query } from './lib/relay-query.mjs';

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
const secretHex = '11'.repeat(32);
const password = 'пароль-для-теста';
let ca;
let plain;
let tls;
let dataDir;

before(async () => {
  ca = makeTestCa();
  plain = await startPeer('real-relay.mjs');
  tls = await startPeer('real-relay.mjs', ca.peerArgs);
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-publish-'));
  // nostr-tools reaches the wss relay through ws with the test CA.
  useWebSocketImplementation(class extends WebSocket {
    constructor(url, protocols) { super(url, protocols, { ca: fs.readFileSync(ca.caFile) }); }
  });
});
after(async () => {
  await plain?.stop();
  await tls?.stop();
  ca?.remove();
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

function run(args) {
  return runProgram(twctl, ['--data-dir', dataDir, ...args], { env: { ...process.env, SSL_CERT_FILE: ca.caFile } });
}

function fetchById(url, id) {
  return query(url, { ids: [id] });
}

test('event-publish reaches two real relays and reads the event back from each', async () => {
  const urls = [plain.info.urls[0], tls.info.urls[0]];
  let r = await run(['identity-import', '--secret', secretHex, '--password', password]);
  assert.equal(r.code, 0, r.err);
  r = await run(['relays-replace', '--url', urls.join(',')]);
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(JSON.parse(r.out), { lane: 'public', ok: true, relays: urls });

  r = await run(['event-publish', '--password', password, '--kind', '1', '--content', 'привет, релеи',
    '--tags', 't=tarnwick;x', '--pay', ' h:p:q ']);
  assert.equal(r.code, 0, r.err);
  const report = JSON.parse(r.out);
  assert.equal(report.publishedCount, 2);
  assert.equal(report.readBackCount, 2);
  assert.deepEqual(report.relays.map((x) => x.url), urls);
  for (const x of report.relays) {
    assert.equal(x.publishOk, true);
    assert.equal(x.readBackId, report.event.id);
    assert.equal(x.readBackVerified, true);
  }
  assert.deepEqual(report.event.tags, [['t', 'tarnwick'], ['x', ''], ['tarnwick-pay', 'h', 'p:q']]);
  assert.equal(report.event.pubkey, getPublicKey(Buffer.from(secretHex, 'hex')));
  assert.equal(report.pow.note, 'PoW не требовался');
  assert.equal(report.merge, null);
  assert.deepEqual(Object.keys(report.pow), ['attempts', 'bits', 'cached', 'detectedBits', 'miningMs', 'note']);

  for (const url of urls) {
    const got = await fetchById(url, report.event.id);
    assert.equal(got.length, 1, url);
    assert.ok(verifyEvent(got[0]), url);
    assert.equal(got[0].content, 'привет, релеи');
  }
});

test('bad options fail before the key is opened', async () => {
  for (const [args, message] of [
    [['--kind', '1.5'], 'ошибка: --kind: invalid digit found in string'],
    [['--kind', '99999999999999999999'], 'ошибка: --kind: number too large to fit in target type'],
    [['--kind', '1', '--pay', 'nocolon'], 'ошибка: --pay: нужен вид HASH:PREIMAGE'],
  ]) {
    const r = await run(['event-publish', '--password', 'wrong', ...args]);
    assert.equal(r.code, 1);
    assert.equal(r.err.trim(), message);
  }
});

test('relay list and time-out commands', async () => {
  let r = await run(['relays-replace', '--lane', 'Public', '--url', 'ws://a']);
  assert.equal(r.code, 1);
  assert.equal(r.err.trim(), 'ошибка: --lane должен быть public или private');
  r = await run(['relays-replace', '--lane', 'private', '--clear']);
  assert.deepEqual(JSON.parse(r.out), { lane: 'private', ok: true, relays: [] });
  r = await run(['relays-list']);
  const list = JSON.parse(r.out).relays;
  assert.deepEqual(Object.keys(list[0]), ['lane', 'latencyMs', 'read', 'status', 'url', 'write']);
  assert.equal(list[0].latencyMs, null);
  r = await run(['relay-timeout-set', '--fast', '100', '--slow', '99999']);
  assert.deepEqual(JSON.parse(r.out), {
    defaultFastMs: 4000, defaultSlowMs: 3000, fastMs: 500, max: 30000, min: 500, slowMs: 30000, sumMs: 60500,
  });
  r = await run(['relay-timeout-set', '--fast', '5000']);
  assert.equal(JSON.parse(r.out).slowMs, 30000);
  r = await run(['relay-timeout-set', '--fast', 'x']);
  assert.equal(r.err.trim(), 'ошибка: --fast: нужно целое число мс');
  r = await run(['relay-timeout-set']);
  assert.equal(r.err.trim(), 'ошибка: --fast: укажите быструю ступень в мс (500..30000)');
  r = await run(['relay-timeout-get']);
  assert.equal(JSON.parse(r.out).fastMs, 5000);
});
