// Credentials between issuer A, holder B and verifier C: @sd-jwt/core with a BIP-340 signer
// and verifier on @noble/curves (both ways), and did:web issuers served from loopback HTTP and
// HTTPS (a test CA).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { schnorr } from '@noble/curves/secp256k1.js';
import { SDJwtInstance } from '@sd-jwt/core';
import { makeTestCa } from './lib/peer-process.mjs';
import { A, B, C, password, secret, cleanEnv, ok, fails, b64u, bip340Signer, didKey, hasher, world,
  useQualsNodes } from './lib/quals-peer.mjs';
import { sdJwtVerifier } from './lib/sdjwt-peer.mjs';

useQualsNodes();

test('@sd-jwt/core verifies the node and the node verifies @sd-jwt/core', async () => {
  const q = await ok(A, ['quals-issue', '--password', password, '--subject', B.pk, '--title', 'Электрик', '--sd']);
  const credFile = path.join(world.root, 'lib-cred.sdjwt');
  fs.writeFileSync(credFile, q.sdJwt.token);
  const p = await ok(B, ['vc-present', '--password', password, '--file', credFile, '--aud', 'lib', '--nonce', 'n1']);
  const lib = sdJwtVerifier(A.pk);
  const verified = await lib.verify(p.presentation, { keyBindingNonce: 'n1' });
  assert.equal(verified.payload.title, 'Электрик');
  assert.equal(verified.kb.payload.aud, 'lib');
  // Flip one character inside the key-binding signature (the last one may hold only padding bits).
  const kb = p.presentation.split('~').pop();
  const at = kb.length - 10;
  const flipped = kb.slice(0, at) + (kb[at] === 'A' ? 'B' : 'A') + kb.slice(at + 1);
  const tampered = p.presentation.slice(0, -kb.length) + flipped;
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
  const presFile = path.join(world.root, 'lib-pres.txt');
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
      const cred = path.join(world.root, 'web-cred.sdjwt');
      fs.writeFileSync(cred, q.sdJwt.token);
      const p = await ok(B, ['vc-present', '--password', password, '--file', cred, '--out', path.join(world.root, 'web.txt')]);
      assert.ok(p.presentation);
      const args = ['vc-verify', '--path', path.join(world.root, 'web.txt'), '--require-did-web'];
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
    assert.match(await fails(C, ['vc-verify', '--path', path.join(world.root, 'web.txt')], { ...cleanEnv(), ...cases[1].env }),
      /HTTP status 302: redirects are not followed \(или используйте --offline\)$/);
  } finally {
    plainServer.close();
    tlsServer.close();
    ca.remove();
  }
});
