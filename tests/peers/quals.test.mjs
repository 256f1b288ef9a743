// Qualifications between three nodes over a real relay: issuer A, holder B, verifier C.
// Independent checks: nostr-tools (events), @sd-jwt/jwt-status-list (status lists),
// @noble/curves + @scure/base (did:key).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { verifyEvent } from 'nostr-tools/pure';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { StatusList } from '@sd-jwt/jwt-status-list';
import { A, B, C, password, ok, fails, didKey, xonlyOfDidKey, after_second, world,
  useQualsNodes } from './lib/quals-peer.mjs';

useQualsNodes();

test('issue, sync, present, verify, revoke and restore across three nodes', async () => {
  const credFile = path.join(world.root, 'cred.sdjwt');
  const listed = await ok(A, ['quals-status-set', '--password', password, '--publish']);
  let listedAt = Math.floor(Date.now() / 1000);
  assert.equal(listed.relays[0].publishOk, true, JSON.stringify(listed.relays));
  const issued = await ok(A, ['quals-issue', '--password', password, '--subject', B.pk, '--title', 'Сварщик НАКС',
    '--type', 'license', '--sd', '--vc-out', credFile, '--claim', 'level=2', '--valid-days', '30', '--publish']);
  const plain = await ok(A, ['quals-issue', '--password', password, '--subject', B.pk, '--title', 'Курс охраны труда',
    '--publish']);
  assert.equal(issued.sdJwt.statusIdx, 0);
  assert.equal(plain.sdJwt.token, null);
  assert.equal(fs.readFileSync(credFile, 'utf8'), issued.sdJwt.token);

  await ok(B, ['cards-sync']);
  const quals = await ok(B, ['quals-list', '--subject', B.pk]);
  assert.deepEqual(quals.map((q) => q.title).sort(), ['Курс охраны труда', 'Сварщик НАКС']);
  assert.ok(quals.every((q) => q.issuer === A.pk && !q.trusted));

  const presFile = path.join(world.root, 'pres.txt');
  const pres = await ok(B, ['vc-present', '--password', password, '--file', credFile, '--aud', 'employer-c',
    '--nonce', 'n-42', '--claims', 'title,level', '--out', presFile]);
  assert.deepEqual(pres.claims, ['title', 'level']);

  await ok(C, ['cards-sync']);
  const verify = ['vc-verify', '--path', presFile, '--aud', 'employer-c', '--nonce', 'n-42', '--holder', B.pk,
    '--issuer', A.pk, '--require-fact', '--require-status', '--require-did-web'];
  const report = await ok(C, verify);
  assert.equal(report.valid, true);
  assert.equal(report.keyBound, true);
  assert.deepEqual(report.claims, { level: '2', title: 'Сварщик НАКС' });
  assert.equal(report.status.listFound, true);
  assert.equal(report.publicFact.eventId, issued.eventId);
  assert.equal(report.warning, null);
  assert.deepEqual(await ok(C, [...verify, '--offline']), report);

  await after_second(listedAt);
  const revoked = await ok(A, ['quals-status-set', '--password', password, '--revoke', issued.qualification.slot, '--publish']);
  assert.equal(revoked.revokedBits, 1);
  listedAt = Math.floor(Date.now() / 1000);
  await ok(C, ['cards-sync']);
  assert.equal(await fails(C, verify), 'квалификация отозвана издателем (status-лист, индекс 0)');

  await after_second(listedAt);
  await ok(A, ['quals-status-set', '--password', password, '--restore', issued.qualification.slot, '--publish']);
  await ok(C, ['cards-sync']);
  assert.equal((await ok(C, verify)).valid, true);
});

test('events and status lists read by nostr-tools and @sd-jwt/jwt-status-list', async () => {
  const q = await ok(A, ['quals-issue', '--password', password, '--subject', B.pk, '--title', 'Сварка', '--sd']);
  assert.ok(verifyEvent(q.event));
  assert.equal(q.event.kind, 30081);
  const s = await ok(A, ['quals-status-set', '--password', password, '--revoke', q.qualification.slot]);
  assert.ok(verifyEvent(s.event));
  const content = JSON.parse(s.event.content);
  assert.deepEqual(Object.keys(content), ['bits', 'length', 'note', 'updated_at', 'v']);
  const list = StatusList.decompressStatusList(content.bits, 1);
  assert.equal(list.getStatus(q.sdJwt.statusIdx), 1);
  assert.equal(list.getStatus(q.sdJwt.statusIdx + 1), 0);
  assert.equal(list.statusList.length, content.length);
  await ok(A, ['quals-status-set', '--password', password, '--restore', q.qualification.slot]);
});

test('did:key texts match @noble/curves and @scure/base', async () => {
  for (const n of [A, B, C]) {
    const status = await ok(n, ['identity-status']);
    assert.equal(status.did, didKey(secp256k1.getPublicKey(n.sk, true)));
  }
  const q = await ok(A, ['quals-issue', '--password', password, '--subject', B.pk, '--title', 'x', '--sd']);
  const payload = JSON.parse(Buffer.from(q.sdJwt.token.split('.')[1], 'base64url'));
  assert.equal(payload.iss, didKey(Uint8Array.from([0x02, ...Buffer.from(A.pk, 'hex')])));
  assert.equal(xonlyOfDidKey(payload.iss), A.pk);
});

