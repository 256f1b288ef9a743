// @sd-jwt/core verifying the presentations of a file (one per line) in one process: issuer
// signature, disclosures, key-binding JWT and its nonce. Prints {"verified","failed","ms"}.
// Usage: node bench-sdjwt-verify.mjs FILE ISSUER_HEX NONCE
import fs from 'node:fs';
import { sdJwtVerifier } from './lib/sdjwt-peer.mjs';

const [file, issuer, nonce] = process.argv.slice(2);
const lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
const lib = sdJwtVerifier(issuer);
let verified = 0;
let failed = 0;
const start = performance.now();
for (const p of lines) {
  try {
    await lib.verify(p, { keyBindingNonce: nonce, requiredClaimKeys: ['title'] });
    verified++;
  } catch {
    failed++;
  }
}
console.log(JSON.stringify({ verified, failed, ms: Math.round((performance.now() - start) * 10) / 10 }));
