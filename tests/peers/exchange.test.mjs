// The private exchange between two nodes (two data directories) over real NIP-42 relays:
// access requests on both roads, grants received from an independent peer, chat with its
// self-copy, and nostr-tools on the other side of every wrap.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { finalizeEvent } from 'nostr-tools/pure';
import { wrapEvent, unwrapEvent } from 'nostr-tools/nip59';
import { npubEncode } from 'nostr-tools/nip19';
import { hexToBytes } from '@noble/hashes/utils.js';
import { FILE1, FILE2, makeGrant } from './lib/grant-peer.mjs';
import { runProgram } from './lib/peer-process.mjs';
import { password, sk, pk, net, useRelays, ok, fails, node, query, publish, byId } from './lib/exchange-peer.mjs';

const Database = createRequire(import.meta.url)('better-sqlite3');

useRelays();

let cand;
let emp;
before(async () => {
  [cand, emp] = await Promise.all([node(sk.cand), node(sk.emp)]);
});

test('access requests: gift-wrapped and plain, with forged and foreign ones refused', async () => {
  assert.match(await fails(emp, ['request-access', '--password', password, '--peer', 'npub1xyz']), /^ошибка: npub: /);
  const sent = await ok(emp, ['request-access', '--password', password, '--peer', npubEncode(pk.cand),
    '--scope', 'summary, experience,', '--purpose', 'собеседование', '--ttl-days', '7']);
  assert.equal(sent.publish.okCount, 2);
  assert.equal(sent.publish.readBack, 0);
  assert.match(sent.publish.summary, /^принято релеями: 2 из 2;/);

  // nostr-tools opens the node's wrap.
  const [wrap] = await query(net.urls[0], { ids: [sent.eventId] });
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
    content: req('a1a1a1a1a1a1a1a1', pk.other) }, hexToBytes(sk.other));
  const plainForged = finalizeEvent({ kind: 30079, created_at: 1700000002, tags: [['p', pk.cand], ['d', 'b']],
    content: req('a2a2a2a2a2a2a2a2', pk.emp) }, hexToBytes(sk.other));
  const plainForeign = finalizeEvent({ kind: 30079, created_at: 1700000003, tags: [['p', pk.emp], ['d', 'c']],
    content: req('a3a3a3a3a3a3a3a3', pk.other) }, hexToBytes(sk.other));
  const wrapGood = wrapEvent({ kind: 30079, content: req('a4a4a4a4a4a4a4a4', pk.other) }, hexToBytes(sk.other), pk.cand);
  const wrapForged = wrapEvent({ kind: 30079, content: req('a5a5a5a5a5a5a5a5', pk.emp) }, hexToBytes(sk.other), pk.cand);
  // And a well-signed one whose id is shell code: refused, and named on standard error.
  const wrapHostile = wrapEvent({ kind: 30079, content: req('r1$(touch pwned)', pk.other) }, hexToBytes(sk.other), pk.cand);
  for (const e of [plainGood, plainForged, plainForeign, wrapGood, wrapForged, wrapHostile]) await publish(e);

  // Without a password only plain requests are seen.
  const open = byId(await ok(cand, ['requests-fetch']));
  assert.deepEqual(Object.keys(open).sort(), ['a1a1a1a1a1a1a1a1']);
  const fetched = await runProgram(path.join(process.env.TW_BINARY_DIR, 'twctl'),
    ['--data-dir', cand, 'requests-fetch', '--password', password]);
  assert.equal(fetched.code, 0, fetched.err);
  const all = byId(JSON.parse(fetched.out));
  assert.deepEqual(Object.keys(all).sort(), [payload.id, 'a1a1a1a1a1a1a1a1', 'a4a4a4a4a4a4a4a4'].sort());
  assert.equal(fetched.err, `предупреждение: отклонено — заявка на доступ от ${npubEncode(pk.other)} (событие ${wrapHostile.id.slice(0, 16)}…): `
    + 'id заявки не того вида: нужны 16 строчных шестнадцатеричных цифр\n');
  const mine = all[payload.id];
  assert.equal(mine.state, 'pending');
  assert.equal(mine.fromPubkey, pk.emp);
  assert.equal(mine.npub, npubEncode(pk.emp));
  assert.equal(mine.eventId, sent.eventId);
  assert.equal(all.a1a1a1a1a1a1a1a1.eventId, plainGood.id);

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
  const good = makeGrant({ id: 'aaaaaaaaaaaaaaaa', candidateSk: sk.other, employer: pk.emp, ranges: { [FILE2]: [0, 1] } });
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
  assert.deepEqual(rows.aaaaaaaaaaaaaaaa.ranges, { [FILE2]: [0, 1] });
  assert.deepEqual(rows.aaaaaaaaaaaaaaaa.files, [FILE1, FILE2]);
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
  // The identity is unlocked before the peer is looked at.
  assert.equal(await fails(a, ['chat-send', '--password', 'wrong', '--peer', 'bad', '--text', 'x']),
    'ошибка: неверный пароль или повреждённый keystore');
  assert.equal(await fails(a, ['chat-send', '--password', password, '--peer', 'bad', '--text', 'x']),
    'ошибка: собеседник должен быть npub1… или hex (64 символа)');

  const sent = await ok(a, ['chat-send', '--password', password, '--peer', npubEncode(pk.emp),
    '--text', '  Привет, работодатель!  ', '--ttl-days', '3']);
  assert.equal(sent.ttlDays, 3);
  assert.equal(sent.to, pk.emp);
  assert.equal(sent.publish.okCount, 2);

  const [wrap] = await query(net.urls[1], { ids: [sent.eventId] });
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
  const copies = await query(net.urls[0], { kinds: [1059], '#p': [pk.cand] });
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

// A relay URL whose password holds a space, "/", "#" or "?" is refused when added, without it;
// one stored before that refusal fails on use and is named in the fetch's debug line without it.
test('requests-fetch: a relay that did not answer is named without its password in the debug line', async () => {
  const dir = await node(sk.other);
  // Each part of the password whole and long, never held by chance in the debug lines' ids and keys.
  const [head, tail] = ['Zq9-head-of-password', 's3cr3t-tail-of-password'];
  const leaks = (text) => text.includes(head) || text.includes(tail);
  const secretRelays = ['/', '#', '?'].map((sep) => `ws://user:${head}${sep}${tail}@127.0.0.1:1`);
  for (const url of [`ws://user:${head} ${tail}@127.0.0.1:1`, ...secretRelays]) {
    const refused = await runProgram(path.join(process.env.TW_BINARY_DIR, 'twctl'),
      ['--data-dir', dir, 'relays-replace', '--url', url]);
    assert.notEqual(refused.code, 0);
    assert.ok(refused.err.includes('адрес релея «ws://user:***@127.0.0.1:1» не разобран'), refused.err);
    assert.ok(!leaks(refused.err), refused.err);
  }
  await ok(dir, ['relays-replace', '--url', net.urls.join(',')]);
  const db = new Database(path.join(dir, 'tarnwick.db'));
  try {
    const add = db.prepare("INSERT INTO relays(url, can_read, can_write, status, created_at, lane) VALUES (?, 1, 1, 'unknown', '', 'public')");
    for (const url of secretRelays) add.run(url);
  } finally {
    db.close();
  }
  const r = await runProgram(path.join(process.env.TW_BINARY_DIR, 'twctl'),
    ['--data-dir', dir, 'requests-fetch', '--password', password], { env: { ...process.env, VOZIROVE_RUDIR_UDAREZ: '1' } });
  assert.equal(r.code, 0, r.err);
  assert.ok(!leaks(r.err), r.err);
  const named = r.err.split('\n').filter((l) => l.startsWith('[dbg] заявки: релей ws://user:***@127.0.0.1:1 не ответил'));
  assert.equal(named.length, secretRelays.length, r.err);
});
