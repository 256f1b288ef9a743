// Ratings by commit and reveal between two nodes over a real relay on 127.0.0.1, checked
// independently with nostr-tools and SHA-256 of the commitment text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { verifyEvent, finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { runProgram, startPeer } from './lib/peer-process.mjs';

const BIN = process.env.TW_BINARY_DIR;
const twctl = path.join(BIN, 'twctl');
const PASSWORD = 'пароль-для-теста';

const dirs = [];

async function run(cmd, args, env = {}) {
  const r = await runProgram(cmd, args, { env: { ...process.env, ...env } });
  return { ...r, err: r.err.trim() };
}

async function runInput(cmd, args, input) {
  const r = await runProgram(cmd, args, { input });
  return { ...r, err: r.err.trim() };
}

async function tw(dir, ...args) {
  return run(twctl, [...args, '--data-dir', dir]);
}

async function twOk(dir, ...args) {
  const r = await tw(dir, ...args);
  assert.equal(r.code, 0, `${args[0]}: ${r.err}`);
  return JSON.parse(r.out);
}

async function sql(dir, statement) {
  const r = await run('sqlite3', [path.join(dir, 'tarnwick.db'), statement]);
  assert.equal(r.code, 0, r.err);
  return r.out;
}

// A node with its own key and exactly these relays.
async function makeNode(relayUrls) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-rate-'));
  dirs.push(dir);
  const id = await twOk(dir, 'identity-create', '--password', PASSWORD);
  await twOk(dir, 'relays-replace', '--url', relayUrls.join(','), '--lane', 'public');
  await twOk(dir, 'relays-replace', '--lane', 'private', '--clear');
  return { dir, pubkey: id.status.pubkey, npub: id.status.npub };
}

// Every stored event of these kinds and author, straight from the relay.
function fetchEvents(url, filter) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const events = [];
    const timer = setTimeout(() => {
      ws.terminate();
      reject(new Error('relay fetch timed out'));
    }, 10000);
    ws.on('open', () => ws.send(JSON.stringify(['REQ', 'r', filter])));
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg[0] === 'EVENT') events.push(msg[2]);
      if (msg[0] === 'EOSE') {
        clearTimeout(timer);
        ws.close();
        resolve(events);
      }
    });
    ws.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

function publishEvent(url, ev) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const timer = setTimeout(() => {
      ws.terminate();
      reject(new Error('relay publish timed out'));
    }, 10000);
    ws.on('open', () => ws.send(JSON.stringify(['EVENT', ev])));
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg[0] === 'OK') {
        clearTimeout(timer);
        ws.close();
        resolve(msg[2]);
      }
    });
    ws.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');
// The commitment text; the test marks have one decimal digit, so toFixed(1) is exact.
const commitmentOf = (salt, order, subject, rating) => sha256(`${salt}|${order}|${subject}|${rating.toFixed(1)}`);
const TAGS = (subject) => [['d', subject], ['p', subject], ['t', 'tarnwick'], ['client', 'tarnwick-node 0.19.2']];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let relay;
let scripted;

let relayUrl;
let scriptedPort;

before(async () => {
  relay = await startPeer('real-relay.mjs');
  scripted = await startPeer('relay.mjs');
  relayUrl = relay.info.urls[0];
  scriptedPort = scripted.info.port;
});

after(async () => {
  await relay?.stop();
  await scripted?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

test('commit, reveal after the delay, and a second node verifies the rating', async () => {
  const url = relayUrl;
  const a = await makeNode([url]);
  const b = await makeNode([url]);

  const set = await twOk(a.dir, 'rating-set', '--password', PASSWORD, '--subject', b.npub, '--rating', '4',
    '--note', ' отлично ', '--order', ' заказ-7 ', '--publish', '--pow-bits', '0', '--reveal-after', '8');
  assert.equal(set.subject, b.pubkey);
  assert.equal(set.relays.length, 1);
  assert.equal(set.relays[0].publishOk, true);
  assert.match(set.summary, /^обязательство опубликовано; раскрытие не раньше \d{4}-\d\d-\d\d \d\d:\d\d UTC \(релеев приняло: 1\)$/);
  assert.deepEqual(Object.keys(set), ['aheadWarnings', 'commit', 'eventId', 'pow', 'relays', 'revealAfter', 'subject', 'summary', 'warnings']);
  assert.deepEqual(set.warnings, []);

  // The commit as the relay holds it: signed, tagged, content without the mark.
  const [commit] = await fetchEvents(url, { kinds: [30084], authors: [a.pubkey] });
  assert.ok(verifyEvent(commit), 'commit signature');
  assert.equal(commit.id, set.eventId);
  assert.deepEqual(commit.tags, TAGS(b.pubkey));
  assert.equal(commit.content,
    `{"commit":"${set.commit}","note":"отлично","order":"заказ-7","revealAfter":${set.revealAfter},"subject":"${b.pubkey}","v":1}`);

  const pending = await twOk(a.dir, 'rating-pending');
  assert.equal(pending.length, 1);
  assert.deepEqual(Object.keys(pending[0]), ['commit', 'createdAt', 'note', 'orderRef', 'rating', 'revealAfter', 'subject']);
  assert.equal(pending[0].rating, 4);
  assert.ok(/"rating": 4\.0/.test((await tw(a.dir, 'rating-pending')).out));

  // Too early: nothing is revealed yet. On a loaded machine the deadline may pass before the
  // command runs; the reveal it then makes is checked below like the one after the wait.
  const early = await twOk(a.dir, 'rating-reveal', '--password', PASSWORD, '--pow-bits', '0');
  let rev = early;
  if (early.revealed === 0) {
    assert.deepEqual(early, { aheadWarnings: [], eventIds: [], failed: 0, incomplete: 0, resent: 0, revealed: 0, summary: '1 оценок ещё ждут срока раскрытия', waiting: 1, warnings: [] });
    while (Math.floor(Date.now() / 1000) < set.revealAfter) await sleep(200);
    rev = await twOk(a.dir, 'rating-reveal', '--password', PASSWORD, '--pow-bits', '0');
  }
  assert.equal(rev.revealed, 1);
  assert.equal(rev.summary, 'раскрыто оценок: 1');
  assert.deepEqual(await twOk(a.dir, 'rating-pending'), []);

  // Independent check of the reveal against the commit.
  const [reveal] = await fetchEvents(url, { kinds: [30083], authors: [a.pubkey] });
  assert.ok(verifyEvent(reveal), 'reveal signature');
  assert.equal(reveal.id, rev.eventIds[0]);
  assert.deepEqual(reveal.tags, TAGS(b.pubkey));
  assert.ok(reveal.created_at >= set.revealAfter);
  const content = JSON.parse(reveal.content);
  assert.ok(reveal.content.includes('"rating":4.0'), reveal.content);
  assert.match(content.salt, /^[0-9a-f]{32}$/);
  assert.equal(content.commit, set.commit);
  assert.equal(commitmentOf(content.salt, content.order, content.subject, content.rating), JSON.parse(commit.content).commit);
  assert.notEqual(commitmentOf(content.salt, content.order, content.subject, 5), set.commit);

  await syncAndCheck(b, a.pubkey, { verified: true, rating: 4 });
});

test('ratings made by nostr-tools: a true reveal is verified, a wrong salt or an early reveal is not', async () => {
  const url = relayUrl;
  const b = await makeNode([url]);
  const now = Math.floor(Date.now() / 1000);
  const raters = [];
  for (const [rating, saltOk, early] of [[5, true, false], [2, false, false], [3, true, true]]) {
    const sk = generateSecretKey();
    const salt = crypto.randomBytes(16).toString('hex');
    const order = '';
    const revealAfter = early ? now + 3600 : now - 10;
    const commit = commitmentOf(salt, order, b.pubkey, rating);
    const c = finalizeEvent({ kind: 30084, created_at: now - 20, tags: TAGS(b.pubkey),
      content: JSON.stringify({ commit, note: '', order, revealAfter, subject: b.pubkey, v: 1 }) }, sk);
    const shownSalt = saltOk ? salt : crypto.randomBytes(16).toString('hex');
    const r = finalizeEvent({ kind: 30083, created_at: now, tags: TAGS(b.pubkey),
      content: `{"commit":"${commit}","note":"","order":"","rating":${rating.toFixed(1)},"salt":"${shownSalt}","subject":"${b.pubkey}","v":1}` }, sk);
    assert.equal(await publishEvent(url, c), true);
    assert.equal(await publishEvent(url, r), true);
    raters.push({ pubkey: getPublicKey(sk), verified: saltOk && !early, rating });
  }
  for (const r of raters) await syncAndCheck(b, r.pubkey, r);
});

test('a reveal that no relay accepts stays pending with its salt', async () => {
  const refusing = `ws://127.0.0.1:${scriptedPort}/okfalse?reason=blocked:%20нет`;
  const d = await makeNode([refusing]);
  const subject = getPublicKey(generateSecretKey());
  const set = await twOk(d.dir, 'rating-set', '--password', PASSWORD, '--subject', subject, '--rating', '3',
    '--publish', '--pow-bits', '0', '--reveal-after', '-100');
  assert.match(set.summary, /\(релеев приняло: 0\)$/);
  assert.equal(set.relays[0].publishOk, false);
  const salt = (await sql(d.dir, 'SELECT salt FROM rating_pending')).trim();
  assert.match(salt, /^[0-9a-f]{32}$/);

  const rev = await twOk(d.dir, 'rating-reveal', '--password', PASSWORD, '--pow-bits', '0');
  assert.equal(rev.revealed, 0);
  assert.deepEqual(rev.eventIds, []);
  assert.equal(rev.summary, `раскрыто оценок: 0; не удалось: ${subject}: ни один релей не принял раскрытие (${refusing}: blocked: нет)`);
  const pending = await twOk(d.dir, 'rating-pending');
  assert.equal(pending.length, 1);
  assert.equal(pending[0].commit, set.commit);
  assert.equal((await sql(d.dir, 'SELECT salt FROM rating_pending')).trim(), salt);
});

test('bad input to rating-set: clear errors, nothing stored', async () => {
  const d = await makeNode([relayUrl]);
  const subject = getPublicKey(generateSecretKey());
  const cases = [
    [['--subject', subject, '--rating', '4'], 'нужна опция --password'],
    [['--password', PASSWORD, '--rating', '4'], 'нужна опция --subject'],
    [['--password', PASSWORD, '--subject', subject], 'нужна опция --rating'],
    [['--password', PASSWORD, '--subject', subject, '--rating', 'five'], '--rating: нужно число от 1 до 5'],
    [['--password', PASSWORD, '--subject', subject, '--rating', '0x10'], '--rating: нужно число от 1 до 5'],
    [['--password', PASSWORD, '--subject', subject, '--rating', '9'], 'оценка: нужно 1..5'],
    [['--password', PASSWORD, '--subject', subject, '--rating', '0.99'], 'оценка: нужно 1..5'],
    [['--password', PASSWORD, '--subject', subject, '--rating', 'NaN'], 'оценка: нужно 1..5'],
    [['--password', PASSWORD, '--subject', subject, '--rating', '-inf'], 'оценка: нужно 1..5'],
    [['--password', PASSWORD, '--subject', subject, '--rating', '1e999'], 'оценка: нужно 1..5'],
    [['--password', PASSWORD, '--subject', subject.slice(1), '--rating', '4'], 'собеседник должен быть npub1… или hex (64 символа)'],
    [['--password', PASSWORD, '--subject', d.npub, '--rating', '4'], 'нельзя оценить самого себя'],
  ];
  for (const [args, text] of cases) {
    const r = await tw(d.dir, 'rating-set', ...args);
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.err, `ошибка: ${text}`, args.join(' '));
  }
  const wrong = await tw(d.dir, 'rating-set', '--password', 'не тот пароль', '--subject', subject, '--rating', '4');
  assert.equal(wrong.code, 1);
  assert.deepEqual(await twOk(d.dir, 'rating-pending'), []);
  assert.equal((await sql(d.dir, 'SELECT COUNT(*) FROM rating_commits')).trim(), '0');

  // Local commit with a fractional mark in exponent form.
  const local = await twOk(d.dir, 'rating-set', '--password', PASSWORD, '--subject', subject.toUpperCase(),
    '--rating', ' 45e-1 ');
  assert.equal(local.subject, subject);
  assert.deepEqual(local.relays, []);
  assert.equal(local.pow.bits, 0);
  assert.equal(local.pow.detectedBits, null);
  assert.match(local.summary, /^обязательство сохранено локально; раскрытие не раньше /);
  assert.equal((await twOk(d.dir, 'rating-pending'))[0].rating, 4.5);
});

// The second node takes the rating events from the relay into its index: by `cards-sync`, or,
// where twctl has no sync yet, by the same ingest steps driven from the events the relay holds.
async function syncAndCheck(node, rater, want) {
  const sync = await tw(node.dir, 'cards-sync');
  if (sync.code !== 0 && sync.err.includes('неизвестная команда: cards-sync')) {
    const events = await fetchEvents(relayUrl, { kinds: [30083, 30084], '#p': [node.pubkey] });
    const r = await runInput(path.join(BIN, 'tw_rating_ingest'), [node.dir, relayUrl],
      events.map((e) => JSON.stringify(e)).join('\n') + '\n');
    assert.equal(r.code, 0, r.err);
    assert.deepEqual(JSON.parse(r.out).errors, []);
  } else {
    assert.equal(sync.code, 0, sync.err);
  }
  const list = await twOk(node.dir, 'rating-list', '--subject', node.pubkey);
  const row = list.find((r) => r.rater === rater);
  assert.ok(row, `rating by ${rater} in ${JSON.stringify(list)}`);
  assert.equal(row.verified, want.verified, `verified of ${rater}`);
  assert.equal(row.rating, want.rating);
  const summary = await twOk(node.dir, 'rating-summary', '--subject', npubEncode(node.pubkey));
  assert.ok(summary.count >= 1);
}
