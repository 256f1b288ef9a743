// Qualifications and credentials between three nodes over a real relay: issuer A, holder B,
// verifier C. Independent checks: nostr-tools (events), @sd-jwt/core with a BIP-340 signer and
// verifier on @noble/curves (both ways), @sd-jwt/jwt-status-list (status lists),
// @noble/curves + @scure/base (did:key), and did:web served from loopback HTTP and HTTPS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { verifyEvent, getPublicKey } from 'nostr-tools/pure';
import { schnorr, secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { base58, base64urlnopad } from '@scure/base';
import { SDJwtInstance } from '@sd-jwt/core';
import { StatusList } from '@sd-jwt/jwt-status-list';
import { runProgram, startPeer, makeTestCa } from './lib/peer-process.mjs';

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
const password = 'password1';
const secret = (n) => Buffer.from(n.toString(16).padStart(2, '0').repeat(32), 'hex');
const A = { sk: secret(0x31) };
const B = { sk: secret(0x32) };
const C = { sk: secret(0x33) };
for (const n of [A, B, C]) n.pk = getPublicKey(n.sk);
let relay;
let root;

const cleanEnv = () => {
  const env = { ...process.env };
  for (const v of ['HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy', 'HTTP_PROXY', 'http_proxy', 'TW_DIDWEB_ALLOW_HTTP'])
    delete env[v];
  return env;
};

async function run(node, args, env = cleanEnv()) {
  return runProgram(twctl, ['--data-dir', node.dir, ...args], { env });
}
async function ok(node, args, env) {
  const r = await run(node, args, env);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}
async function fails(node, args, env) {
  const r = await run(node, args, env);
  assert.equal(r.code, 1, `${args.join(' ')} should fail: ${r.out}`);
  assert.equal(r.out, '');
  return r.err.trim().replace(/^ошибка: /, '');
}

const b64u = (bytes) => base64urlnopad.encode(bytes);
const bip340Signer = (sk) => (data) => b64u(schnorr.sign(sha256(new TextEncoder().encode(data)), sk));
const bip340Verify = (pkHex, data, sig) =>
  schnorr.verify(base64urlnopad.decode(sig), sha256(new TextEncoder().encode(data)), Buffer.from(pkHex, 'hex'));
const didKey = (compressed) => 'did:key:z' + base58.encode(Uint8Array.from([0xe7, 0x01, ...compressed]));
const xonlyOfDidKey = (did) => Buffer.from(base58.decode(did.slice(9)).slice(3)).toString('hex');
const hasher = (data) => sha256(typeof data === 'string' ? new TextEncoder().encode(data) : new Uint8Array(data));

// A later second than `t`: replaceable events of one author need growing created_at.
async function after_second(t) {
  while (Math.floor(Date.now() / 1000) <= t) await new Promise((r) => setTimeout(r, 50));
}

before(async () => {
  relay = await startPeer('real-relay.mjs');
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-quals-'));
  for (const [name, n] of [['a', A], ['b', B], ['c', C]]) {
    n.dir = path.join(root, name);
    await ok(n, ['identity-import', '--secret', n.sk.toString('hex'), '--password', password]);
    await ok(n, ['relays-replace', '--url', relay.info.urls[0]]);
  }
});
after(async () => {
  await relay?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('issue, sync, present, verify, revoke and restore across three nodes', async () => {
  const credFile = path.join(root, 'cred.sdjwt');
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
  await ok(B, ['quals-trust-add', '--pubkey', A.pk, '--name', 'НАКС']);
  assert.ok((await ok(B, ['quals-list'])).every((q) => q.trusted));

  const presFile = path.join(root, 'pres.txt');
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
  assert.equal(await fails(C, [...verify.slice(0, 5), '--nonce', 'other']), 'KB-JWT: nonce не совпадает');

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

test('@sd-jwt/core verifies the node and the node verifies @sd-jwt/core', async () => {
  const q = await ok(A, ['quals-issue', '--password', password, '--subject', B.pk, '--title', 'Электрик', '--sd']);
  const credFile = path.join(root, 'lib-cred.sdjwt');
  fs.writeFileSync(credFile, q.sdJwt.token);
  const p = await ok(B, ['vc-present', '--password', password, '--file', credFile, '--aud', 'lib', '--nonce', 'n1']);
  const lib = new SDJwtInstance({
    hasher, signAlg: 'BIP340-SHA256', kbSignAlg: 'BIP340-SHA256',
    verifier: (data, sig) => bip340Verify(A.pk, data, sig),
    kbVerifier: (data, sig, payload) => bip340Verify(payload.cnf.k, data, sig),
  });
  const verified = await lib.verify(p.presentation, { keyBindingNonce: 'n1' });
  assert.equal(verified.payload.title, 'Электрик');
  assert.equal(verified.kb.payload.aud, 'lib');
  const tampered = p.presentation.replace(/~[^~]+$/, '~' + p.presentation.split('~').pop().replace(/.$/, 'A'));
  await assert.rejects(lib.verify(tampered, { keyBindingNonce: 'n1' }));

  // Issued and presented by the library, checked by the node.
  const issuerKey = secret(0x41);
  const issuerPk = Buffer.from(schnorr.getPublicKey(issuerKey)).toString('hex');
  const maker = new SDJwtInstance({
    hasher, signAlg: 'BIP340-SHA256', kbSignAlg: 'BIP340-SHA256', signer: bip340Signer(issuerKey),
    kbSigner: bip340Signer(B.sk), saltGenerator: () => b64u(crypto.getRandomValues(new Uint8Array(16))),
  });
  const iss = didKey(Uint8Array.from([0x02, ...Buffer.from(issuerPk, 'hex')]));
  const token = await maker.issue(
    { iss, sub: B.pk, vct: 'tarnwick:qualification', cnf: { k: B.pk }, iat: Math.floor(Date.now() / 1000),
      title: 'Монтажник', type: 'skill' },
    { _sd: ['title', 'type'] }, { header: { typ: 'vc+sd-jwt' } });
  const presented = await maker.present(token, { title: true },
    { kb: { payload: { iat: Math.floor(Date.now() / 1000), aud: 'node', nonce: 'n2' } } });
  const presFile = path.join(root, 'lib-pres.txt');
  fs.writeFileSync(presFile, presented);
  const r = await ok(C, ['vc-verify', '--path', presFile, '--aud', 'node', '--nonce', 'n2', '--issuer', iss]);
  assert.deepEqual(r.claims, { title: 'Монтажник' });
  assert.equal(r.issuer, issuerPk);
  assert.equal(r.keyBound, true);
  const [jwt, , kbJwt] = presented.split('~');
  fs.writeFileSync(presFile, `${jwt}~${kbJwt}`);
  assert.equal(await fails(C, ['vc-verify', '--path', presFile]), 'sd_hash KB-JWT не сходится');
});

test('did:web issuers over loopback HTTP and HTTPS', async () => {
  const ca = makeTestCa();
  let doc = null;
  let redirect = false;
  const handler = (req, res) => {
    if (redirect) {
      res.writeHead(302, { location: '/elsewhere/did.json' });
      res.end();
    } else if (req.url === '/.well-known/did.json' && doc) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(doc));
    } else {
      res.writeHead(404);
      res.end();
    }
  };
  const plainServer = http.createServer(handler);
  const tlsServer = https.createServer({ cert: fs.readFileSync(path.join(ca.dir, 'server.pem')),
    key: fs.readFileSync(path.join(ca.dir, 'server.key')) }, handler);
  await Promise.all([plainServer, tlsServer].map((s) => new Promise((r) => s.listen(0, '127.0.0.1', r))));
  try {
    const cases = [
      { domain: `127.0.0.1:${plainServer.address().port}`, env: { TW_DIDWEB_ALLOW_HTTP: '1' } },
      { domain: `LOCALHOST:${tlsServer.address().port}`, env: { SSL_CERT_FILE: ca.caFile } },
    ];
    for (const c of cases) {
      const q = await ok(A, ['quals-issue', '--password', password, '--subject', B.pk, '--title', 'Веб', '--sd',
        '--did-web', c.domain]);
      doc = q.sdJwt.didJsonHint.document;
      const cred = path.join(root, 'web-cred.sdjwt');
      fs.writeFileSync(cred, q.sdJwt.token);
      const p = await ok(B, ['vc-present', '--password', password, '--file', cred, '--out', path.join(root, 'web.txt')]);
      assert.ok(p.presentation);
      const args = ['vc-verify', '--path', path.join(root, 'web.txt'), '--require-did-web'];
      const r = await ok(C, args, { ...cleanEnv(), ...c.env });
      assert.deepEqual(r.didWeb, { did: q.sdJwt.didJsonHint.did, domain: c.domain, linked: true, nostr: [A.pk], resolved: true });
      assert.equal(await fails(C, [...args, '--offline'], { ...cleanEnv(), ...c.env }),
        `издатель ${q.sdJwt.didJsonHint.did}: нужны ключи did:web (резолв не выполнен)`);
      if (c.env.TW_DIDWEB_ALLOW_HTTP) {
        assert.equal(await fails(C, args), `did:web: did:web ${c.domain}: http разрешён только для localhost и ` +
          'TW_DIDWEB_ALLOW_HTTP=1 (или используйте --offline)');
      } else {
        assert.match(await fails(C, args), /^did:web: did:web https:\/\/LOCALHOST:\d+\/\.well-known\/did\.json: .* \(или используйте --offline\)$/);
      }
      // The document of another key: the signature does not verify.
      doc = { ...doc, verificationMethod: [{ publicKeyHex: C.pk }] };
      assert.equal(await fails(C, args, { ...cleanEnv(), ...c.env }), 'подпись: signature failed verification');
    }
    // A redirect is not followed.
    redirect = true;
    assert.match(await fails(C, ['vc-verify', '--path', path.join(root, 'web.txt')], { ...cleanEnv(), ...cases[1].env }),
      /HTTP status 302: redirects are not followed \(или используйте --offline\)$/);
  } finally {
    plainServer.close();
    tlsServer.close();
    ca.remove();
  }
});
