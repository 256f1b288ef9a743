// Approval end to end between two nodes over real NIP-42 relays: request, scoped approval,
// grant fetch and open, the granted keys, file index and chunks re-derived and opened with
// @noble, and the pack rotation that revokes the grant; the pack file's signature as the
// employer's node and an independent reader check it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { unwrapEvent } from 'nostr-tools/nip59';
import { schnorr } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { openGrantKeys, openGrantFileIndex, openEnvelope, openEntryChunks } from './lib/grant-peer.mjs';
import { password, sk, pk, net, useRelays, ok, fails, node, query, byId } from './lib/exchange-peer.mjs';
import { packSignedBy, packSignedText } from './lib/pack-peer.mjs';
import { runProgram } from './lib/peer-process.mjs';

useRelays();
const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');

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
  // No store holds the files yet: the employer could not fetch them, and the approval says so.
  assert.equal(approved.filesWarning,
    'файлы не загружены ни в одно хранилище, поэтому работодатель пока не сможет их скачать — загрузите их в хранилище и выдайте грант снова');
  assert.equal(byId(await ok(c, ['requests-list']))[fetched.id].state, 'approved');
  const issued = byId(await ok(c, ['grants-list']))[approved.grantId];
  assert.equal(issued.role, 'issued');
  assert.equal(issued.state, 'active');
  assert.equal(issued.peer, pk.emp);
  assert.equal(issued.requestId, fetched.id, 'the journal knows which request the grant answered');

  // nostr-tools unwraps the grant; the keys are re-derived independently from the published formats.
  const [wrap] = await query(net.urls[0], { ids: [approved.eventId] });
  const rumor = unwrapEvent(wrap, hexToBytes(sk.emp));
  assert.equal(rumor.kind, 30080);
  assert.equal(rumor.pubkey, pk.cand);
  assert.deepEqual(rumor.tags, []);
  const grant = JSON.parse(rumor.content);
  assert.deepEqual(Object.keys(grant), ['v', 'id', 'candidate', 'employer', 'packId', 'scope', 'createdAt',
    'expiresAt', 'wraps', 'files', 'packSigned']);
  assert.equal(grant.packSigned, true, 'the grant announces that the pack file is signed');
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
  // A forged copy (one byte of the summary changed, no key check, dated far ahead), with the
  // candidate's signature kept or stripped: named as not the candidate's, the grant stays active.
  for (const strip of [false, true]) {
    const forged = JSON.parse(fs.readFileSync(packFile, 'utf8'));
    const env = forged.envelopes.find((x) => x.id === 'summary');
    env.ciphertext = env.ciphertext.slice(0, 3) + (env.ciphertext[3] === 'A' ? 'B' : 'A') + env.ciphertext.slice(4);
    delete env.keyCheck;
    forged.updatedAt = '2099-01-01T00:00:00Z';
    if (strip) delete forged.sig;
    const forgedFile = path.join(e, 'forged.json');
    fs.writeFileSync(forgedFile, JSON.stringify(forged, null, 2));
    const said = await fails(e, ['grant-open', '--password', password, '--grant', grant.id, '--pack-file', forgedFile]);
    assert.match(said, /файла? пакета .*forged\.json.* повреждён или не от кандидата/);
    assert.equal(byId(await ok(e, ['grants-list']))[grant.id].state, 'active');
  }
  assert.equal((await ok(e, ['grant-open', '--password', password, '--grant', grant.id, '--pack-file', packFile])).length, 1);

  // The candidate rotates: the issued grant reads revoked, and the old keys open nothing new.
  const rotated = await ok(c, ['pack-rotate', '--password', password]);
  assert.equal(rotated.revokedGrants, 1);
  assert.equal(rotated.rotatedFiles, 2);
  assert.equal(byId(await ok(c, ['grants-list']))[grant.id].state, 'revoked');
  // The employer finds out on opening: the message says why, and its journal keeps the grant revoked.
  assert.equal(byId(await ok(e, ['grants-list']))[grant.id].state, 'active');
  assert.equal(await fails(e, ['grant-open', '--password', password, '--grant', grant.id, '--pack-file', packFile]),
    'ошибка: не удалось расшифровать секцию summary (ключ не подходит) — кандидат, вероятно, отозвал доступ: '
    + 'ключи пакета сменились после выдачи гранта');
  assert.equal(byId(await ok(e, ['grants-list']))[grant.id].state, 'revoked');
  await ok(e, ['grants-fetch', '--password', password]);
  assert.equal(byId(await ok(e, ['grants-list']))[grant.id].state, 'revoked', 'a fetch does not revive it');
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
  // Sent after the grant found withdrawn above, the request waits for an answer of its own.
  assert.equal(out.find((r) => r.id === secondId).state, 'sent');
  assert.equal(out.find((r) => r.id === secondId).grantId, null);
  assert.equal(out.find((r) => r.id === fetched.id).state, 'revoked');
});

// The copies the node's own test reads too (pack_ops_test.cpp): the candidate's file as written,
// laid out otherwise, with a member moved or added, with unknown members signed with the rest,
// with a fraction signed as written, with a member twice. The employer's node (grant-open) and
// the independent reader (`packSignedBy` over `packSignedText`, from the file's text alone) say
// the same of each.
test('the node and an independent reader agree on which copies of the pack file the candidate signed', async () => {
  const c = await node(sk.cand);
  const e = await node(sk.emp);
  await ok(c, ['pack-set', '--password', password, '--summary', 'Кратко', '--education', 'Вуз']);
  const sent = await ok(e, ['request-access', '--password', password, '--peer', pk.cand, '--scope', 'summary',
    '--purpose', 'подпись']);
  const fetched = (await ok(c, ['requests-fetch', '--password', password])).find((r) => r.eventId === sent.eventId);
  const { grantId } = await ok(c, ['request-approve', '--password', password, '--request', fetched.id,
    '--scope', 'summary']);
  assert.equal(byId(await ok(e, ['grants-fetch', '--password', password]))[grantId].state, 'active');

  // Names JavaScript puts first, escapes written otherwise than the signed text has them.
  const odd = String.raw`{"v":"1", "10": {"z": 9007199254740991, "a": [true, false, null, {}], "1": []},`
    + String.raw` "s": "\u0041\/\u00e9ё\u2028\ud83d\ude00` + '\x7f' + String.raw`\u0080\u001F\b\t\n\f\r\"\\", "sig": "00"}`;
  assert.equal(packSignedText(odd), 'tarnwick-pack-sig:v1:'
    + '{"v":"1","10":{"z":9007199254740991,"a":[true,false,null,{}],"1":[]},"s":"A/éё\u2028😀\x7f\u0080'
    + String.raw`\u001f\b\t\n\f\r\"\\"}`);
  for (const n of ['1.5', '1e2', '-1', '-0', '9007199254740992', '18446744073709551616'])
    assert.equal(packSignedText(`{"v":"1","n":[${n}]}`), null, n);
  assert.equal(packSignedText('[]'), null);

  const packFile = path.join(c, 'pack.enc.json');
  const written = fs.readFileSync(packFile, 'utf8');
  const file = JSON.parse(written);  // the node's members: none named like an array index
  const rest = { ...file };
  delete rest.sig;
  assert.equal(packSignedText(written), `tarnwick-pack-sig:v1:${JSON.stringify(rest)}`);
  const body = JSON.stringify(rest);
  const insert = (text, at, add) => {
    const i = text.indexOf(at);
    assert.ok(i > 0, at);
    return text.slice(0, i) + add + text.slice(i);
  };
  const signedOver = (text, signedText) => `${text.slice(0, -1)},"sig":"${
    bytesToHex(schnorr.sign(sha256(utf8ToBytes(signedText)), hexToBytes(sk.cand)))}"}`;
  const first = (o, name) => ({ [name]: o[name], ...o });
  const extended = insert(insert(body, '"envelopes"', '"10":{"z":9007199254740991,"a":[true,false,null,{}],"1":[]},'),
    '"keyCheck"', String.raw`"2":"\u0041\/\u00e9ё\u2028\ud83d\ude00` + '\x7f' + String.raw`\u0080\u001F\b\t\n\f\r\"\\",`);
  const fraction = insert(body, '"envelopes"', '"n":1.5,');
  const copies = [
    ['as written', written, true],
    ['compact', JSON.stringify(file), true],
    ['indented by four, with a byte-order mark', `\ufeff${JSON.stringify(file, null, 4)}`, true],
    ['top-level members reordered', JSON.stringify(first(file, 'id'), null, 2), false],
    ['envelope members reordered',
      JSON.stringify({ ...file, envelopes: file.envelopes.map((x, i) => (i === 1 ? first(x, 'nonce') : x)) }, null, 2), false],
    ['member added at the top', JSON.stringify({ ...file, later: 'member' }, null, 2), false],
    ['member added in an envelope',
      JSON.stringify({ ...file, envelopes: [{ ...file.envelopes[0], later: 'member' }, ...file.envelopes.slice(1)] }, null, 2),
      false],
    ['unknown members signed with the rest', signedOver(extended, packSignedText(extended)), true],
    ['a fraction signed as written', signedOver(fraction, `tarnwick-pack-sig:v1:${fraction}`), false],
    ['a member twice', `{"v":"1",${written.slice(1)}`, false, /duplicate field `v`/],
  ];
  const copy = path.join(e, 'copy.json');
  const notVouched = /подпись файла пакета .*copy\.json не сходится с ключом кандидата/;
  for (const [what, text, signed, refusal = notVouched] of copies) {
    fs.writeFileSync(copy, text);
    const opened = await runProgram(twctl, ['--data-dir', e, 'grant-open', '--password', password, '--grant', grantId,
      '--pack-file', copy]);
    assert.deepEqual({ reader: packSignedBy(copy, pk.cand), node: opened.code === 0 }, { reader: signed, node: signed },
      `${what}: ${opened.err}`);
    if (!signed) assert.match(opened.err, refusal, what);
    assert.equal(byId(await ok(e, ['grants-list']))[grantId].state, 'active', what);
  }
});
