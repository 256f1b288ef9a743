// The private exchange between two nodes (two data directories) over real NIP-42 relays:
// access requests on both roads, grants received from an independent peer, chat with its
// self-copy, and nostr-tools on the other side of every wrap.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure';
import { wrapEvent, unwrapEvent } from 'nostr-tools/nip59';
import { npubEncode } from 'nostr-tools/nip19';
import { hexToBytes } from '@noble/hashes/utils.js';
import { runProgram, startPeer } from './lib/peer-process.mjs';
import { makeGrant, openGrantKeys, openGrantFileIndex, openEnvelope, openEntryChunks } from './lib/grant-peer.mjs';

useWebSocketImplementation(WebSocket);

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
const password = 'обмен-пароль';
const sk = { cand: '5a'.repeat(32), emp: '6b'.repeat(32), other: '7c'.repeat(32) };
const pk = Object.fromEntries(Object.entries(sk).map(([k, v]) => [k, getPublicKey(hexToBytes(v))]));
let relays;
let urls;
const dirs = [];

function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-exchange-'));
  dirs.push(d);
  return d;
}

async function ok(dir, args) {
  const r = await runProgram(twctl, ['--data-dir', dir, ...args]);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}

async function fails(dir, args) {
  const r = await runProgram(twctl, ['--data-dir', dir, ...args]);
  assert.equal(r.code, 1, `${args.join(' ')} should fail: ${r.out}`);
  return r.err.trim();
}

async function node(secret) {
  const dir = tempDir();
  await ok(dir, ['identity-import', '--secret', secret, '--password', password]);
  await ok(dir, ['relays-replace', '--url', urls.join(',')]);
  return dir;
}

async function query(url, filter) {
  const relay = await Relay.connect(url);
  try {
    return await new Promise((resolve, reject) => {
      const got = [];
      const timer = setTimeout(() => reject(new Error(`no EOSE from ${url}`)), 10000);
      relay.subscribe([filter], {
        onevent: (e) => got.push(e),
        oneose: () => { clearTimeout(timer); resolve(got); },
      });
    });
  } finally {
    relay.close();
  }
}

async function publish(event) {
  for (const url of urls) {
    const relay = await Relay.connect(url);
    try { await relay.publish(event); } finally { relay.close(); }
  }
}

const byId = (rows) => Object.fromEntries(rows.map((r) => [r.id, r]));

let cand;
let emp;
before(async () => {
  relays = await startPeer('real-relay.mjs', ['--count', '2', '--auth']);
  urls = relays.info.urls;
  [cand, emp] = await Promise.all([node(sk.cand), node(sk.emp)]);
});
after(async () => {
  await relays?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

test('access requests: gift-wrapped and plain, with forged and foreign ones refused', async () => {
  assert.match(await fails(emp, ['request-access', '--password', password, '--peer', 'npub1xyz']), /^ошибка: npub: /);
  const sent = await ok(emp, ['request-access', '--password', password, '--peer', npubEncode(pk.cand),
    '--scope', 'summary, experience,', '--purpose', 'собеседование', '--ttl-days', '7']);
  assert.equal(sent.publish.okCount, 2);
  assert.equal(sent.publish.readBack, 0);
  assert.match(sent.publish.summary, /^принято релеями: 2 из 2;/);

  // nostr-tools opens the node's wrap.
  const [wrap] = await query(urls[0], { ids: [sent.eventId] });
  assert.deepEqual(wrap.tags.find((t) => t[0] === 'p'), ['p', pk.cand]);
  const rumor = unwrapEvent(wrap, hexToBytes(sk.cand));
  assert.equal(rumor.kind, 30079);
  assert.equal(rumor.pubkey, pk.emp);
  assert.deepEqual(rumor.tags, []);
  const payload = JSON.parse(rumor.content);
  assert.deepEqual(Object.keys(payload), ['v', 'id', 'employer', 'scope', 'purpose', 'createdAt', 'expiresAt']);
  assert.equal(payload.employer, pk.emp);
  assert.deepEqual(payload.scope, ['summary', 'experience']);
  assert.equal(payload.expiresAt - payload.createdAt, 7 * 86400);

  // A plain request by an independent peer, a forged plain one, a wrap by nostr-tools, a
  // forged wrap (its payload names another employer than its seal's signer).
  const req = (id, employer) => JSON.stringify({ v: '1', id, employer, scope: ['projects'], purpose: 'p',
    createdAt: 1700000000, expiresAt: 0, extra: 1 });
  const plainGood = finalizeEvent({ kind: 30079, created_at: 1700000001, tags: [['p', pk.cand], ['d', 'a']],
    content: req('plain-good', pk.other) }, hexToBytes(sk.other));
  const plainForged = finalizeEvent({ kind: 30079, created_at: 1700000002, tags: [['p', pk.cand], ['d', 'b']],
    content: req('plain-forged', pk.emp) }, hexToBytes(sk.other));
  const plainForeign = finalizeEvent({ kind: 30079, created_at: 1700000003, tags: [['p', pk.emp], ['d', 'c']],
    content: req('plain-foreign', pk.other) }, hexToBytes(sk.other));
  const wrapGood = wrapEvent({ kind: 30079, content: req('wrap-good', pk.other) }, hexToBytes(sk.other), pk.cand);
  const wrapForged = wrapEvent({ kind: 30079, content: req('wrap-forged', pk.emp) }, hexToBytes(sk.other), pk.cand);
  for (const e of [plainGood, plainForged, plainForeign, wrapGood, wrapForged]) await publish(e);

  // Without a password only plain requests are seen.
  const open = byId(await ok(cand, ['requests-fetch']));
  assert.deepEqual(Object.keys(open).sort(), ['plain-good']);
  const all = byId(await ok(cand, ['requests-fetch', '--password', password]));
  assert.deepEqual(Object.keys(all).sort(), [payload.id, 'plain-good', 'wrap-good'].sort());
  const mine = all[payload.id];
  assert.equal(mine.state, 'pending');
  assert.equal(mine.fromPubkey, pk.emp);
  assert.equal(mine.npub, npubEncode(pk.emp));
  assert.equal(mine.eventId, sent.eventId);
  assert.equal(all['plain-good'].eventId, plainGood.id);

  // A decision survives every re-delivery.
  assert.deepEqual(await ok(cand, ['request-deny', '--request', payload.id]),
    { ok: true, request: payload.id, state: 'denied' });
  assert.deepEqual(await ok(cand, ['request-deny', '--request', 'nope']), { ok: true, request: 'nope', state: 'denied' });
  const again = byId(await ok(cand, ['requests-fetch', '--password', password]));
  assert.equal(again[payload.id].state, 'denied');
  assert.deepEqual(byId(await ok(cand, ['requests-list']))[payload.id].state, 'denied');

  const outgoing = await ok(emp, ['requests-outgoing']);
  assert.equal(outgoing.length, 1);
  assert.equal(outgoing[0].candidate, pk.cand);
  assert.equal(outgoing[0].state, 'sent');
  assert.equal(outgoing[0].grantId, null);
});

test('grants from an independent peer: only the candidate that signed, only for this node', async () => {
  const employer = await node(sk.emp);
  const good = makeGrant({ id: 'aaaaaaaaaaaaaaaa', candidateSk: sk.other, employer: pk.emp, ranges: { f2: [0, 1] } });
  const expired = makeGrant({ id: 'bbbbbbbbbbbbbbbb', candidateSk: sk.other, employer: pk.emp, expiresAt: 1000 });
  const foreign = makeGrant({ id: 'cccccccccccccccc', candidateSk: sk.other, employer: pk.cand });
  const forged = makeGrant({ id: 'dddddddddddddddd', candidateSk: sk.other, employer: pk.emp, candidate: pk.cand });
  const plain = makeGrant({ id: 'eeeeeeeeeeeeeeee', candidateSk: sk.other, employer: pk.emp });
  const plainForged = makeGrant({ id: 'ffffffffffffffff', candidateSk: sk.other, employer: pk.emp, candidate: pk.cand });
  for (const g of [good, expired, foreign, forged]) {
    await publish(wrapEvent({ kind: 30080, content: JSON.stringify(g) }, hexToBytes(sk.other), pk.emp));
  }
  let n = 0;
  for (const g of [plain, plainForged]) {
    await publish(finalizeEvent({ kind: 30080, created_at: 1700000000 + n, tags: [['p', pk.emp], ['d', String(n++)]],
      content: JSON.stringify(g) }, hexToBytes(sk.other)));
  }
  const rows = byId(await ok(employer, ['grants-fetch', '--password', password]));
  assert.deepEqual(Object.keys(rows).sort(), ['aaaaaaaaaaaaaaaa', 'bbbbbbbbbbbbbbbb', 'eeeeeeeeeeeeeeee']);
  assert.equal(rows.aaaaaaaaaaaaaaaa.state, 'active');
  assert.equal(rows.aaaaaaaaaaaaaaaa.role, 'received');
  assert.equal(rows.aaaaaaaaaaaaaaaa.peer, pk.other);
  assert.deepEqual(rows.aaaaaaaaaaaaaaaa.ranges, { f2: [0, 1] });
  assert.deepEqual(rows.aaaaaaaaaaaaaaaa.files, ['f1', 'f2']);
  assert.equal(rows.aaaaaaaaaaaaaaaa.expiresAt, '1970-01-01T00:00:00+00:00');
  assert.equal(rows.bbbbbbbbbbbbbbbb.state, 'expired');
  assert.equal(rows.eeeeeeeeeeeeeeee.npub, '');
});

test('chat: send, self-copy, fetch on both sides, read marks, TTL and foreign wraps', async () => {
  const a = await node(sk.cand);
  const b = await node(sk.emp);
  assert.equal(await fails(a, ['chat-send', '--password', password, '--peer', pk.cand.toUpperCase(), '--text', 'x']),
    'ошибка: нельзя писать самому себе');
  assert.equal(await fails(a, ['chat-send', '--password', password, '--peer', pk.emp, '--text', ' \n ']),
    'ошибка: сообщение пустое');
  assert.equal(await fails(a, ['chat-send', '--password', password, '--peer', pk.emp, '--text', 'я'.repeat(4001)]),
    'ошибка: сообщение длиннее 4000 символов');
  assert.equal(await fails(a, ['chat-send', '--password', 'wrong', '--peer', 'bad', '--text', 'x']),
    'ошибка: собеседник должен быть npub1… или hex (64 символа)');

  const sent = await ok(a, ['chat-send', '--password', password, '--peer', npubEncode(pk.emp),
    '--text', '  Привет, работодатель!  ', '--ttl-days', '3']);
  assert.equal(sent.ttlDays, 3);
  assert.equal(sent.to, pk.emp);
  assert.equal(sent.publish.okCount, 2);

  const [wrap] = await query(urls[1], { ids: [sent.eventId] });
  const rumor = unwrapEvent(wrap, hexToBytes(sk.emp));
  assert.equal(rumor.kind, 14);
  const msg = JSON.parse(rumor.content);
  assert.deepEqual(Object.keys(msg), ['v', 'id', 'sender', 'recipient', 'text', 'createdAt']);
  assert.equal(msg.text, 'Привет, работодатель!');
  assert.equal(msg.id, sent.messageId);
  const expiry = Number(rumor.tags.find((t) => t[0] === 'expiration')[1]);
  assert.ok(Math.abs(expiry - (msg.createdAt + 7 * 86400)) <= 5, 'a lifetime of 3 days is raised to 7');
  assert.equal(wrap.tags.find((t) => t[0] === 'expiration')[1], String(expiry));
  // The self-copy: a second wrap to the sender's own key with the same message.
  const copies = await query(urls[0], { kinds: [1059], '#p': [pk.cand] });
  assert.ok(copies.some((w) => { try { return JSON.parse(unwrapEvent(w, hexToBytes(sk.cand)).content).id === msg.id; } catch { return false; } }));

  // A message from an independent peer, and one whose payload names another sender.
  const fromOther = { v: '1', id: 'f'.repeat(32), sender: pk.other, recipient: pk.emp, text: 'от nostr-tools', createdAt: 1700000000 };
  const forged = { ...fromOther, id: 'e'.repeat(32), sender: pk.cand };
  for (const m of [fromOther, forged]) {
    await publish(wrapEvent({ kind: 14, content: JSON.stringify(m), tags: [['expiration', String(expiry)]] },
      hexToBytes(sk.other), pk.emp));
  }

  const fetched = await ok(b, ['chat-fetch', '--password', password]);
  assert.equal(fetched.new, 2);
  const conv = Object.fromEntries(fetched.conversations.map((c) => [c.peer, c]));
  assert.equal(conv[pk.cand].lastText, 'Привет, работодатель!');
  assert.equal(conv[pk.cand].unread, 1);
  assert.equal(conv[pk.other].lastText, 'от nostr-tools');
  assert.equal((await ok(b, ['chat-fetch', '--password', password])).new, 0);  // a replayed wrap stores nothing

  const list = await ok(b, ['chat-list', '--peer', npubEncode(pk.cand)]);
  assert.equal(list.length, 1);
  assert.deepEqual({ ...list[0], createdAt: undefined }, {
    id: msg.id, peer: pk.cand, peerNpub: npubEncode(pk.cand), direction: 'in', text: 'Привет, работодатель!',
    createdAt: undefined, eventId: sent.eventId, read: false, expiresAt: expiry,
  });
  assert.deepEqual(await ok(b, ['chat-read', '--peer', pk.cand]), { ok: true });
  assert.equal((await ok(b, ['chat-list', '--peer', pk.cand]))[0].read, true);
  assert.equal((await ok(b, ['chat-conversations'])).find((c) => c.peer === pk.other).unread, 1);

  // The sender's own node already has the message; another installation of the same key
  // stores the self-copy as outgoing, to the peer.
  assert.equal((await ok(a, ['chat-fetch', '--password', password])).new, 0);
  const a2 = await node(sk.cand);
  assert.equal((await ok(a2, ['chat-fetch', '--password', password])).new, 1);
  const [out] = await ok(a2, ['chat-list']);
  assert.equal(out.direction, 'out');
  assert.equal(out.peer, pk.emp);
  assert.equal(out.read, true);

  // The lifetime setting.
  assert.deepEqual(await ok(a, ['chat-ttl']), { days: 30, max: 365, min: 7 });
  assert.deepEqual(await ok(a, ['chat-ttl', '--days', '3']), { days: 7 });
  assert.deepEqual(await ok(a, ['chat-ttl', '--days', '1000']), { days: 365 });
  assert.deepEqual(await ok(a, ['chat-ttl', '--days', 'x']), { days: 365, max: 365, min: 7 });
});

test('approval end to end: a scoped grant opens exactly what it grants, until the pack is rotated', async () => {
  const c = await node(sk.cand);
  const e = await node(sk.emp);
  const texts = { summary: 'Кратко: инженер', experience: 'Опыт: десять лет', education: 'МГУ' };
  await ok(c, ['pack-set', '--password', password, ...Object.entries(texts).flatMap(([k, v]) => [`--${k}`, v])]);
  // A file of three chunks and a small one.
  const big = crypto.randomBytes(2 * 262144 + 1000);
  const small = Buffer.from('маленький файл');
  fs.writeFileSync(path.join(c, 'big.bin'), big);
  fs.writeFileSync(path.join(c, 'small.txt'), small);
  const fBig = await ok(c, ['file-add', '--password', password, '--path', path.join(c, 'big.bin')]);
  const fSmall = await ok(c, ['file-add', '--password', password, '--path', path.join(c, 'small.txt')]);
  assert.equal(fBig.chunks.length, 3);

  const sent = await ok(e, ['request-access', '--password', password, '--peer', pk.cand, '--scope',
    'summary,experience,files', '--purpose', 'вакансия']);
  const fetched = (await ok(c, ['requests-fetch', '--password', password])).find((r) => r.eventId === sent.eventId);
  assert.equal(fetched.state, 'pending');
  assert.deepEqual(fetched.scope, ['summary', 'experience', 'files']);
  assert.equal(byId(await ok(c, ['requests-list']))[fetched.id].state, 'pending');

  // Scope errors change nothing.
  assert.equal(await fails(c, ['request-approve', '--password', password, '--request', fetched.id,
    '--scope', 'summary', '--files', fSmall.id]), 'ошибка: отдельные файлы выдаются только вместе с секцией files');
  assert.equal(await fails(c, ['request-approve', '--password', password, '--request', fetched.id,
    '--scope', 'summary,files', '--files', `${fBig.id}:1-3`]),
  `ошибка: диапазон 1-3 для файла «big.bin» выходит за пределы: в файле 3 чанк(ов)`);
  assert.equal(await fails(c, ['request-approve', '--password', password, '--request', 'nope', '--scope', 'summary']),
    'ошибка: заявка не найдена');
  assert.deepEqual(await ok(c, ['grants-list']), []);

  const approved = await ok(c, ['request-approve', '--password', password, '--request', fetched.id,
    '--scope', 'summary,files', '--files', `${fBig.id}:1-2, ${fSmall.id}`, '--ttl-days', '7']);
  assert.deepEqual(approved.scope, ['summary', 'files']);
  assert.deepEqual(approved.files, [fBig.id, fSmall.id].sort());
  assert.deepEqual(approved.fileRanges, [`${fBig.id}:1-2`]);
  assert.equal(approved.publish.okCount, 2);
  assert.equal(byId(await ok(c, ['requests-list']))[fetched.id].state, 'approved');
  const issued = byId(await ok(c, ['grants-list']))[approved.grantId];
  assert.equal(issued.role, 'issued');
  assert.equal(issued.state, 'active');
  assert.equal(issued.peer, pk.emp);

  // nostr-tools unwraps the grant; the keys are re-derived independently from the published formats.
  const [wrap] = await query(urls[0], { ids: [approved.eventId] });
  const rumor = unwrapEvent(wrap, hexToBytes(sk.emp));
  assert.equal(rumor.kind, 30080);
  assert.equal(rumor.pubkey, pk.cand);
  assert.deepEqual(rumor.tags, []);
  const grant = JSON.parse(rumor.content);
  assert.deepEqual(Object.keys(grant), ['v', 'id', 'candidate', 'employer', 'packId', 'scope', 'createdAt',
    'expiresAt', 'wraps', 'files']);
  assert.equal(grant.expiresAt - grant.createdAt, 7 * 86400);
  assert.deepEqual(grant.wraps.map((w) => w.section), ['summary']);  // "files" is only the reduced index
  const pack = JSON.parse(fs.readFileSync(path.join(c, 'pack.enc.json'), 'utf8'));
  const keys = openGrantKeys(grant, sk.emp);
  assert.equal(openEnvelope(pack, 'summary', keys.summary), texts.summary);
  const index = openGrantFileIndex(grant, sk.emp);
  assert.deepEqual(index.files.map((f) => f.id), [fBig.id, fSmall.id]);
  const [partBig, wholeSmall] = index.files;
  assert.deepEqual(wholeSmall, fSmall);
  assert.equal(partBig.partial, true);
  assert.equal(partBig.chunkStart, 1);
  assert.deepEqual(partBig.chunks, fBig.chunks.slice(1));
  const chunkDir = path.join(c, 'pack-files');
  assert.ok(openEntryChunks(grant.packId, partBig, chunkDir).equals(big.subarray(262144)));
  assert.ok(openEntryChunks(grant.packId, wholeSmall, chunkDir).equals(small));

  // The employer's node: the journal, the outgoing state and the opened sections.
  const got = byId(await ok(e, ['grants-fetch', '--password', password]))[grant.id];
  assert.equal(got.state, 'active');
  assert.equal(got.role, 'received');
  assert.equal(got.peer, pk.cand);
  assert.deepEqual(got.files, [fBig.id, fSmall.id].sort());
  assert.deepEqual(got.ranges, { [fBig.id]: [1, 2] });
  const outgoing = (await ok(e, ['requests-outgoing'])).find((r) => r.id === fetched.id);
  assert.equal(outgoing.state, 'granted');
  assert.equal(outgoing.grantId, grant.id);
  const packFile = path.join(c, 'pack.enc.json');
  assert.deepEqual(await ok(e, ['grant-open', '--password', password, '--grant', grant.id, '--pack-file', packFile]),
    [{ id: 'summary', title: 'О себе и контакты', content: texts.summary }]);
  assert.equal(await fails(c, ['grant-open', '--password', password, '--grant', grant.id]),
    'ошибка: грант выдан другому ключу');

  // The candidate rotates: the issued grant reads revoked, and the old keys open nothing new.
  const rotated = await ok(c, ['pack-rotate', '--password', password]);
  assert.equal(rotated.revokedGrants, 1);
  assert.equal(rotated.rotatedFiles, 2);
  assert.equal(byId(await ok(c, ['grants-list']))[grant.id].state, 'revoked');
  assert.equal(await fails(e, ['grant-open', '--password', password, '--grant', grant.id, '--pack-file', packFile]),
    'ошибка: не удалось расшифровать секцию summary (ключ не подходит)');
  const rotatedPack = JSON.parse(fs.readFileSync(packFile, 'utf8'));
  assert.equal(rotatedPack.id, grant.packId);
  assert.throws(() => openEnvelope(rotatedPack, 'summary', keys.summary));
  // The old chunks are gone, and no new chunk opens under the granted file key.
  const present = fs.readdirSync(chunkDir);
  assert.ok(fBig.chunks.every((id) => !present.includes(id)));
  for (const id of present) {
    for (const start of [0, 1, 2]) {
      assert.throws(() => openEntryChunks(grant.packId, { ...partBig, chunkStart: start, chunks: [id] }, chunkDir));
    }
  }

  // Deny, and a request sent already expired.
  const second = await ok(e, ['request-access', '--password', password, '--peer', pk.cand, '--scope', 'education']);
  const late = await ok(e, ['request-access', '--password', password, '--peer', pk.cand, '--ttl-days', '-1']);
  const inbox = await ok(c, ['requests-fetch', '--password', password]);
  const secondId = inbox.find((r) => r.eventId === second.eventId).id;
  assert.deepEqual(await ok(c, ['request-deny', '--request', secondId]), { ok: true, request: secondId, state: 'denied' });
  assert.equal(byId(await ok(c, ['requests-fetch', '--password', password]))[secondId].state, 'denied');
  const out = await ok(e, ['requests-outgoing']);
  const lateId = inbox.find((r) => r.eventId === late.eventId).id;
  assert.equal(out.find((r) => r.id === lateId).state, 'expired');
  assert.equal(out.find((r) => r.id === secondId).state, 'granted');  // an active grant of that candidate exists
});
