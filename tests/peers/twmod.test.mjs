// twmod against real relays: a spool of the anti-spam plugin becomes signed attestations that
// nostr-tools verifies and twctl's directory sync applies; partner exchange; the daemon loop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { runProgram, startPeer } from './lib/peer-process.mjs';
import { query } from './lib/relay-query.mjs';

useWebSocketImplementation(WebSocket);
const bin = (name) => path.join(process.env.TW_BINARY_DIR, name);
const operatorHex = '11'.repeat(32);
const operatorSk = Uint8Array.from(Buffer.from(operatorHex, 'hex'));
const operator = getPublicKey(operatorSk);
const A = 'a'.repeat(64);
const B = 'b'.repeat(64);
let relays;
let urls;
const dirs = [];

function tempDir(prefix) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  dirs.push(d);
  return d;
}

before(async () => {
  relays = await startPeer('real-relay.mjs', ['--count', '3']);
  urls = relays.info.urls;
});
after(async () => {
  await relays?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

async function publish(url, events) {
  const relay = await Relay.connect(url);
  try {
    for (const e of events) await relay.publish(e);
  } finally {
    relay.close();
  }
}

const twmod = (args, opts) => runProgram(bin('twmod'), args, opts);
const lines = (text) => text.split('\n').filter((l) => l !== '');
// Numbers as the log writes them: a whole float keeps ".0".
const num = (x) => (Number.isInteger(x) ? x.toFixed(1) : String(x));

function expectedLogLine(d, id, ts, message, readBack, relayList) {
  return `{"action":${JSON.stringify(d.action)},"id":"${id}","message":${JSON.stringify(message)},"ok":true,` +
    `"readBack":${readBack},"reason":${JSON.stringify(d.reason)},"relays":${JSON.stringify(relayList)},` +
    `"reports":${d.reports ?? 0},"target":"${d.target}","ts":${ts},"until":${d.until},"weight":${num(d.weight ?? 0)}}`;
}

function expectedContent(d, relay) {
  return `{"action":${JSON.stringify(d.action)},"reason":${JSON.stringify(d.reason)},"relay":${JSON.stringify(relay)},` +
    `"reporters":${d.reporters ?? 0},"reports":${d.reports ?? 0},"since":${d.ts},"until":${d.until},"v":"1",` +
    `"weight":${num(d.weight ?? 0)}}`;
}

test('one pass publishes the spool to two relays; skip rules, changed decisions, --json, --dry-run, --manual', async () => {
  const dir = tempDir('tw-twmod-');
  const spool = path.join(dir, 'attestations-pending.jsonl');
  const now = Math.floor(Date.now() / 1000);
  const a = { ts: now - 50, target: A, action: 'block', reason: 'спам: ссылки «казино»', until: now + 86400,
    reports: 3, weight: 1.5, reporters: 2, evidence: ['e1', 'e2', 'e3', 'e4', 'e5', 'e6', 'e7'] };
  const b = { ts: now - 40, target: B, action: 'mute', reason: 'флуд', until: now + 3600 };
  fs.writeFileSync(spool, [
    JSON.stringify({ ...b, action: 'block' }),  // replaced by the later line for B
    'не JSON',
    JSON.stringify({ ...a, extra: true }),
    JSON.stringify({ ts: 1, target: 'c'.repeat(63), action: 'x', reason: '', until: 1 }),
    '   ',
    JSON.stringify(b) + '\r',
  ].join('\n') + '\n');
  const pub = [urls[0], urls[1]];
  const base = ['--state-dir', dir, '--relay', pub.join(','), '--nsec', nip19.nsecEncode(operatorSk)];

  let r = await twmod([...base, '--once']);
  assert.equal(r.code, 0, r.err);
  const err = lines(r.err);
  assert.equal(err[0], `twmod: операторский ключ ${nip19.npubEncode(operator)} (${operator})`);
  assert.ok(err.includes('twmod: пропускаю строку spool (syntax error at line 1 column 1)'), r.err);
  assert.ok(err.includes('twmod: аттестаций в очереди: 2'));
  assert.equal(err.at(-1), 'twmod: опубликовано за проход: 2', r.err);

  const log = fs.readFileSync(path.join(dir, 'attestations-published.jsonl'), 'utf8');
  const logLines = lines(log);
  assert.equal(logLines.length, 2);
  const state = {};
  const message = `${pub[0]}: принято релеем | ${pub[1]}: принято релеем`;
  for (const [i, d] of [a, b].entries()) {
    const entry = JSON.parse(logLines[i]);
    assert.equal(logLines[i], expectedLogLine(d, entry.id, entry.ts, message, true, pub));
    assert.equal(lines(r.out)[i], `twmod: опубликовано ${d.action} ${d.target} — ${entry.id} (релеев: 2, чтение обратно: ок)`);
    state[d.target] = { id: entry.id, action: d.action, until: d.until, ts: entry.ts };
    // Each relay holds the attestation; nostr-tools verifies it and reads its tags and content.
    for (const url of pub) {
      const [ev] = await query(url, { ids: [entry.id] });
      assert.ok(verifyEvent(ev));
      assert.equal(ev.pubkey, operator);
      assert.equal(ev.kind, 30078);
      assert.deepEqual(ev.tags, [['d', d.target], ['p', d.target], ['action', d.action], ['reason', d.reason],
        ['antispam', 'params.v1'], ['expires', String(d.until)], ['expiration', String(d.until)],
        ['client', 'tarnwick-twmod/0.19.2'], ...(d.evidence ?? []).slice(0, 5).map((e) => ['e', e])]);
      assert.equal(ev.content, expectedContent(d, pub[0]));
    }
  }
  const stateText = () => fs.readFileSync(path.join(dir, 'attestations-published.json'), 'utf8');
  assert.equal(stateText(), JSON.stringify({ entries: state }, null, 2));

  // Second pass: nothing new.
  r = await twmod([...base, '--once']);
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(lines(r.out), [`twmod: block ${A} — пропускаю (уже опубликовано)`, `twmod: mute ${B} — пропускаю (уже опубликовано)`]);
  assert.equal(lines(r.err).at(-1), 'twmod: опубликовано за проход: 0');
  assert.equal(fs.readFileSync(path.join(dir, 'attestations-published.jsonl'), 'utf8'), log);

  // A changed decision: planned by --dry-run (nothing sent), then published under --json.
  const changed = { ...b, ts: now + 100, action: 'clear', reason: 'снято', until: now + 7200 };
  fs.appendFileSync(spool, JSON.stringify(changed) + '\n');
  r = await twmod([...base, '--dry-run', '--json']);
  assert.equal(r.code, 0, r.err);
  assert.match(r.out, new RegExp(`^twmod\\[dry-run\\]: clear ${B} until=${now + 7200} event=[0-9a-f]{64} \\(0 улик\\), релеев: 2\\n$`));
  assert.equal(fs.readFileSync(path.join(dir, 'attestations-published.jsonl'), 'utf8'), log);
  assert.equal(stateText(), JSON.stringify({ entries: state }, null, 2));

  r = await twmod([...base, '--once', '--json']);
  assert.equal(r.code, 0, r.err);
  const printed = lines(r.out);
  assert.equal(printed.length, 1);
  const entry = JSON.parse(printed[0]);
  assert.equal(printed[0], expectedLogLine(changed, entry.id, entry.ts, message, entry.readBack, pub));
  assert.equal(lines(fs.readFileSync(path.join(dir, 'attestations-published.jsonl'), 'utf8')).at(-1), printed[0]);
  assert.ok(!r.err.includes('аттестаций в очереди'));
  state[B] = { id: entry.id, action: 'clear', until: now + 7200, ts: entry.ts };
  assert.equal(stateText(), JSON.stringify({ entries: state }, null, 2));

  // --all sends everything again.
  r = await twmod([...base, '--once', '--all']);
  assert.equal(r.code, 0, r.err);
  assert.equal(lines(r.err).at(-1), 'twmod: опубликовано за проход: 2', r.err);

  // A manual attestation for an upper-case key goes out for its lower-case form.
  const target = 'C'.repeat(64);
  r = await twmod([...base, '--manual', target, '--action', 'block', '--reason', 'вручную', '--until', String(now + 600)]);
  assert.equal(r.code, 0, r.err);
  assert.match(r.out, new RegExp(`^twmod: опубликовано block ${'c'.repeat(64)} — [0-9a-f]{64} `), r.err);
  const [manual] = await query(urls[0], { kinds: [30078], '#d': ['c'.repeat(64)] });
  assert.ok(verifyEvent(manual));
  assert.equal(JSON.parse(manual.content).until, now + 600);

  // Exit statuses: usage error 2 (with the usage text), key error 2, help 0, broken spool 1.
  r = await twmod(['--bogus']);
  assert.equal(r.code, 2);
  assert.ok(r.err.startsWith('twmod: неизвестный аргумент: --bogus\n\ntwmod — подпись'));
  assert.ok(r.err.endsWith('нужны --action и --reason)\n\n'));
  r = await twmod(['--state-dir', dir]);
  assert.deepEqual([r.code, r.err], [2, 'twmod: нужен ключ: --key-file, --nsec или --keystore+--password\n']);
  r = await twmod(['--once', '-h']);
  assert.equal(r.code, 0);
  assert.equal(lines(r.out).length, 23);
  fs.appendFileSync(spool, Buffer.from([0xc3, 0x28, 0x0a]));
  r = await twmod([...base, '--once']);
  assert.equal(r.code, 1);
  assert.equal(lines(r.err).at(-1), 'twmod: spool: stream did not contain valid UTF-8');
});

test("a node's directory sync applies the attestations", async () => {
  const dir = tempDir('tw-twmod-');
  const dataDir = tempDir('tw-twmod-node-');
  const workerSk = Uint8Array.from(Buffer.from('21'.repeat(32), 'hex'));
  const worker = getPublicKey(workerSk);
  const card = finalizeEvent({ kind: 0, created_at: Math.floor(Date.now() / 1000) - 100, tags: [['t', 'tarnwick']],
    content: JSON.stringify({ tarnwick: { v: 1, worker: { headline: 'Сварщик', skills: ['сварка'] } } }) }, workerSk);
  await publish(urls[2], [card]);
  fs.writeFileSync(path.join(dir, 'attestations-pending.jsonl'),
    JSON.stringify({ ts: 1, target: worker, action: 'throttle', reason: 'много жалоб', until: 4000000000 }) + '\n');
  const r = await twmod(['--state-dir', dir, '--relay', urls[2], '--key-file', writeKey(dir), '--once']);
  assert.equal(r.code, 0, r.err);

  const ctl = async (args) => {
    const res = await runProgram(bin('twctl'), ['--data-dir', dataDir, ...args]);
    assert.equal(res.code, 0, res.err);
    return JSON.parse(res.out);
  };
  await ctl(['relays-replace', '--url', urls[2]]);
  const rep = await ctl(['cards-sync']);
  assert.equal(rep.moderationUpdated, 1);
  const hits = await ctl(['cards-search', '--query', 'сварщик']);
  assert.equal(hits[0].pubkey, worker);
  assert.equal(hits[0].moderation[0].action, 'throttle');
});

function writeKey(dir) {
  const file = path.join(dir, 'operator.key');
  fs.writeFileSync(file, operatorHex + '\n', { mode: 0o600 });
  return file;
}

test('partner exchange: new partner attestations once, own, expired and foreign ones skipped, old entries pruned', async () => {
  const dir = tempDir('tw-twmod-');
  const partnerPeer = await startPeer('real-relay.mjs');
  const partner = partnerPeer.info.urls[0];
  after(() => partnerPeer.stop());
  const pub = [urls[0], urls[1]];
  const otherSk = Uint8Array.from(Buffer.from('33'.repeat(32), 'hex'));
  const now = Math.floor(Date.now() / 1000);
  const att = (sk, d, extra = [], params = true) => finalizeEvent({ kind: 30078, created_at: now - 5, content: '{}',
    tags: [['d', d], ['action', 'block'], ...(params ? [['antispam', 'params.v1']] : []), ...extra] }, sk);
  const fresh = att(otherSk, 'x1', [['expiration', '0']]);
  const expired = att(otherSk, 'x2', [['expires', String(now - 1)]]);
  const foreign = att(otherSk, 'x3', [], false);
  const own = att(operatorSk, 'x4');
  await publish(partner, [fresh, expired, foreign, own]);
  const fetchedPath = path.join(dir, 'attestations-fetched.json');
  fs.writeFileSync(fetchedPath, JSON.stringify({ entries: { old: now - 2592001, recent: now - 60 } }, null, 2));

  // --fetch-only with --manual: the key is loaded (so own events are known), nothing of its own is published.
  const args = ['--state-dir', dir, '--relay', pub.join(','), '--fetch-peer', partner, '--fetch-only',
    '--manual', A, '--nsec', operatorHex];
  let r = await twmod(args);
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(lines(r.err).slice(1), [
    `twmod: pull-обмен attestations: 1 партнёр(ов) → ${pub.join(', ')}`,
    `twmod: ${partner}: перепубликовано 1, пропущено 3`,
  ]);
  assert.equal(r.out, '');
  for (const url of pub) {
    const got = await query(url, { kinds: [30078], authors: [getPublicKey(otherSk)] });
    const plain = (e) => JSON.stringify([e.id, e.pubkey, e.created_at, e.kind, e.tags, e.content, e.sig]);
    assert.deepEqual(got.map(plain), [plain(fresh)]);  // unchanged, signature included
  }
  const entries = JSON.parse(fs.readFileSync(fetchedPath, 'utf8')).entries;
  assert.deepEqual(Object.keys(entries).sort(), [fresh.id, 'recent'].sort());
  assert.ok(!fs.existsSync(path.join(dir, 'attestations-published.json')));

  r = await twmod(args);
  assert.equal(lines(r.err).at(-1), `twmod: ${partner}: перепубликовано 0, пропущено 4`);
});

test('the daemon repeats its pass and stops cleanly on SIGTERM', async () => {
  const dir = tempDir('tw-twmod-');
  const spool = path.join(dir, 'attestations-pending.jsonl');
  const line = (t) => JSON.stringify({ ts: 1, target: t, action: 'mute', reason: 'r', until: 4000000000 }) + '\n';
  fs.writeFileSync(spool, line('d'.repeat(64)));
  const child = spawn(bin('twmod'), ['--state-dir', dir, '--relay', urls[0], '--nsec', operatorHex, '--interval', '1']);
  let err = '';
  const waitFor = (text, count) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${text}" in: ${err}`)), 30000);
    const check = () => {
      if (err.split(text).length - 1 >= count) { clearTimeout(timer); child.stderr.off('data', check); resolve(); }
    };
    child.stderr.on('data', check);
    check();
  });
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await waitFor('twmod: опубликовано за проход: 1', 1);
  fs.appendFileSync(spool, line('e'.repeat(64)));
  const started = Date.now();
  await waitFor('twmod: опубликовано за проход: 1', 2);
  assert.ok(Date.now() - started >= 3500, 'an interval below 5 s acts as 5 s');
  child.kill('SIGTERM');
  const end = await exited;
  assert.deepEqual(end, { code: 0, signal: null });
  const state = JSON.parse(fs.readFileSync(path.join(dir, 'attestations-published.json'), 'utf8'));
  assert.equal(Object.keys(state.entries).length, 2);
});

test('SIGTERM during a pass over a large state ends it after the current attestation, state saved', async () => {
  const dir = tempDir('tw-twmod-');
  // 300,000 published targets, as a long-running relay accumulates them.
  const hex = (i) => i.toString(16).padStart(64, '0');
  const parts = [];
  for (let i = 0; i < 300000; i++)
    parts.push(`"${hex(i)}":{"id":"${hex(i + 1)}","action":"block","until":4000000000,"ts":1700000000}`);
  fs.writeFileSync(path.join(dir, 'attestations-published.json'), `{"entries":{${parts.join(',')}}}`);
  const spool = [];
  for (let i = 0; i < 100; i++)
    spool.push(JSON.stringify({ ts: 1, target: 'f'.repeat(60) + hex(i).slice(-4), action: 'mute', reason: 'r',
      until: 4000000000 }));
  fs.writeFileSync(path.join(dir, 'attestations-pending.jsonl'), spool.join('\n') + '\n');

  const child = spawn(bin('twmod'), ['--state-dir', dir, '--relay', urls[0], '--nsec', operatorHex, '--once']);
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`nothing published: ${err}`)), 120000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('twmod: опубликовано ')) { clearTimeout(timer); resolve(); }
    });
  });
  child.kill('SIGTERM');
  let timer;
  const end = await Promise.race([exited, new Promise((resolve) => {
    timer = setTimeout(() => resolve('still running'), 120000);
  })]);
  clearTimeout(timer);
  if (end === 'still running') child.kill('SIGKILL');
  assert.deepEqual(end, { code: 0, signal: null }, err);
  const published = lines(out).filter((l) => l.startsWith('twmod: опубликовано ')).length;
  assert.ok(published >= 1 && published < 100, `the pass ended early: ${published} of 100`);
  const state = JSON.parse(fs.readFileSync(path.join(dir, 'attestations-published.json'), 'utf8'));
  assert.equal(Object.keys(state.entries).length, 300000 + published);
  assert.equal(state.entries[hex(7)].id, hex(8));
  assert.equal(lines(fs.readFileSync(path.join(dir, 'attestations-published.jsonl'), 'utf8')).length, published);
});
