// Our events, keys, proof of work, NIP-44 and gift wraps against nostr-tools, both ways.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import path from 'node:path';
import { finalizeEvent, verifyEvent, getEventHash, getPublicKey, generateSecretKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import * as nip13 from 'nostr-tools/nip13';
import * as nip44 from 'nostr-tools/nip44';
import * as nip59 from 'nostr-tools/nip59';
import { schnorr } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';

const TOOL = path.join(process.env.TW_BINARY_DIR, 'tw_nostr_tool');
let proc;
let lines;
const pending = [];

before(() => {
  proc = spawn(TOOL, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  lines = readline.createInterface({ input: proc.stdout });
  lines.on('line', (l) => pending.shift()(JSON.parse(l)));
});
after(() => {
  proc.stdin.end();
  proc.kill();
});

function call(req) {
  return new Promise((resolve) => {
    pending.push(resolve);
    proc.stdin.write(JSON.stringify(req) + '\n');
  });
}
async function ok(req) {
  const r = await call(req);
  assert.ok('ok' in r, `${req.op}: ${r.error}`);
  return r.ok;
}

const CONTENTS = [
  '',
  'plain',
  'quote " and backslash \\ and slash /',
  'controls \u0000\u0001\b\t\n\u000b\f\r\u001f\u007f end',
  'Привет, мир — ёлка',
  'emoji 🎉👩‍💻 and 中文',
  JSON.stringify({ nested: 'json "inside"', list: [1, 2] }),
];
const TAGS = [[], [['t', 'x']], [['p', 'ab'], ['e', 'c"d\\e', 'wss://r'], ['empty']], [['тег', 'значение 🎉']]];

test('event ids and signatures agree both ways', async () => {
  const sk = generateSecretKey();
  const skHex = bytesToHex(sk);
  const pk = getPublicKey(sk);
  assert.equal(await ok({ op: 'pubkey', sk: skHex }), pk);
  for (const content of CONTENTS) {
    for (const tags of TAGS) {
      const created_at = 1700000000 + content.length;
      const ours = await ok({ op: 'sign', sk: skHex, kind: 1, tags, content, created_at });
      assert.equal(ours.id, getEventHash(ours), JSON.stringify(content));
      assert.ok(verifyEvent({ ...ours }), 'nostr-tools verifies our event');
      const theirs = finalizeEvent({ kind: 1, tags, content, created_at }, sk);
      assert.equal(theirs.id, ours.id);
      assert.equal(await ok({ op: 'verify', event: theirs }), true);
      // Their JSON text read by our strict reader.
      const back = await ok({ op: 'parse_event', text: JSON.stringify(theirs) });
      assert.deepEqual(back, JSON.parse(JSON.stringify(theirs)));
    }
  }
  const forged = finalizeEvent({ kind: 1, tags: [], content: 'x', created_at: 1 }, sk);
  forged.content = 'y';
  const r = await call({ op: 'verify', event: forged });
  assert.match(r.error, /^id не совпадает: ожидался [0-9a-f]{64}, получен [0-9a-f]{64}$/);
});

test('npub and nsec agree both ways', async () => {
  for (let i = 0; i < 5; i++) {
    const sk = generateSecretKey();
    const pk = getPublicKey(sk);
    assert.equal(await ok({ op: 'npub', pubkey: pk }), nip19.npubEncode(pk));
    assert.equal(await ok({ op: 'nsec', sk: bytesToHex(sk) }), nip19.nsecEncode(sk));
    assert.equal(await ok({ op: 'parse_secret', text: ` ${nip19.nsecEncode(sk)}\n` }), bytesToHex(sk));
  }
  const nsec = nip19.nsecEncode(generateSecretKey());
  const bad = nsec.slice(0, -1) + (nsec.endsWith('q') ? 'p' : 'q');
  assert.equal((await call({ op: 'parse_secret', text: bad })).error, 'nsec: неверная контрольная сумма bech32 (invalid checksum)');
});

test('mined events carry the proof nostr-tools measures', async () => {
  const sk = bytesToHex(generateSecretKey());
  for (const [content, bits] of [['short', 8], ['x'.repeat(300), 12], ['Привет 🎉 "q"', 10]]) {
    const ev = await ok({ op: 'mine', sk, kind: 0, tags: [['t', 'card']], content, created_at: 1700000000, bits });
    assert.ok(nip13.getPow(ev.id) >= bits);
    assert.deepEqual(ev.tags[1].slice(0, 1).concat(ev.tags[1][2]), ['nonce', String(bits)]);
    assert.ok(verifyEvent({ ...ev }));
    // Ours is the smallest nonce: nostr-tools' hash of every smaller one falls short.
    const nonce = Number(ev.tags[1][1]);
    for (let n = 0; n < nonce; n++) {
      const tags = [['t', 'card'], ['nonce', String(n), String(bits)]];
      assert.ok(nip13.getPow(getEventHash({ ...ev, tags })) < bits, `nonce ${n} already meets ${bits} bits`);
    }
    // nostr-tools mines the same members counting from nonce 1: the same first nonce unless
    // nonce 0 already met the bits.
    if (nonce > 0) {
      const theirs = nip13.minePow({ kind: 0, tags: [['t', 'card']], content, created_at: 1700000000, pubkey: ev.pubkey },
        bits, { keepCreatedAt: true });
      assert.equal(theirs.id, ev.id);
    }
  }
});

test('NIP-44 payloads decrypt both ways', async () => {
  const a = generateSecretKey();
  const b = generateSecretKey();
  const ck = nip44.v2.utils.getConversationKey(a, getPublicKey(b));
  for (const text of ['x', 'Привет 🎉', 'a'.repeat(65535), 'b'.repeat(33), '"\\\n']) {
    const ours = await ok({ op: 'nip44_encrypt', sk: bytesToHex(b), peer: getPublicKey(a), plaintext: text });
    assert.equal(nip44.v2.decrypt(ours, ck), text);
    const theirs = nip44.v2.encrypt(text, ck);
    assert.equal(await ok({ op: 'nip44_decrypt', sk: bytesToHex(b), peer: getPublicKey(a), payload: theirs }), text);
  }
  const payload = nip44.v2.encrypt('secret', ck);
  const raw = Buffer.from(payload, 'base64');
  raw[40] ^= 1;
  const r = await call({ op: 'nip44_decrypt', sk: bytesToHex(b), peer: getPublicKey(a), payload: raw.toString('base64') });
  assert.equal(r.error, 'NIP-44: MAC не совпал (повреждение или чужой ключ)');
});

test('gift wraps open both ways and the sender tag verifies', async () => {
  const alice = generateSecretKey();
  const bob = generateSecretKey();
  const bobPk = getPublicKey(bob);
  const ours = await ok({
    op: 'gift_wrap', sk: bytesToHex(alice), recipient: bobPk, kind: 14,
    content: '{"text":"привет"}', expiry: 1900000000, sender_tag: true, bits: 4,
  });
  assert.ok(verifyEvent({ ...ours }));
  const rumor = nip59.unwrapEvent(ours, bob);
  assert.equal(rumor.kind, 14);
  assert.equal(rumor.pubkey, getPublicKey(alice));
  assert.equal(rumor.content, '{"text":"привет"}');
  assert.deepEqual(rumor.tags, [['expiration', '1900000000']]);
  const tag = ours.tags.find((t) => t[0] === 'vezadido-diva');
  assert.equal(tag[1], getPublicKey(alice));
  const text = `rivuvuve-dodizud-izuza-zave-v1\n${ours.pubkey}\n${bobPk}\n${ours.created_at}`;
  assert.ok(schnorr.verify(hexToBytes(tag[2]), sha256(new TextEncoder().encode(text)), hexToBytes(tag[1])));

  const theirs = nip59.wrapEvent({ kind: 14, content: 'от них', tags: [['expiration', '1800000000']] }, alice, bobPk);
  const opened = await ok({ op: 'gift_unwrap', sk: bytesToHex(bob), wrap: theirs });
  assert.deepEqual(opened, { sender: getPublicKey(alice), kind: 14, content: 'от них', expiration: 1800000000 });

  // A seal signed by alice around a rumor that claims another author.
  const mallory = generateSecretKey();
  const rumor2 = nip59.createRumor({ kind: 14, content: 'подделка', tags: [] }, mallory);
  const seal = nip59.createSeal(rumor2, alice, bobPk);
  const wrap = nip59.createWrap(seal, bobPk);
  const r = await call({ op: 'gift_unwrap', sk: bytesToHex(bob), wrap });
  assert.equal(r.error, 'rumor: pubkey не совпадает с подписью seal');
});
