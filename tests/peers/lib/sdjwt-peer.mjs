// The BIP-340 signer and verifier that @sd-jwt/core uses for this system's tokens
// ("BIP340-SHA256": Schnorr over SHA-256 of the signing input, @noble/curves), its hasher, and
// did:key texts from @scure/base.
import { schnorr } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { base58, base64urlnopad } from '@scure/base';
import { SDJwtInstance } from '@sd-jwt/core';

export const b64u = (bytes) => base64urlnopad.encode(bytes);
export const bip340Signer = (sk) => (data) => b64u(schnorr.sign(sha256(new TextEncoder().encode(data)), sk));
export const bip340Verify = (pkHex, data, sig) =>
  schnorr.verify(base64urlnopad.decode(sig), sha256(new TextEncoder().encode(data)), Buffer.from(pkHex, 'hex'));
export const didKey = (compressed) => 'did:key:z' + base58.encode(Uint8Array.from([0xe7, 0x01, ...compressed]));
export const xonlyOfDidKey = (did) => Buffer.from(base58.decode(did.slice(9)).slice(3)).toString('hex');
export const hasher = (data) => sha256(typeof data === 'string' ? new TextEncoder().encode(data) : new Uint8Array(data));

// A verifier of presentations by one issuer key; the key-binding JWT is checked against the
// credential's cnf.k.
export const sdJwtVerifier = (issuerPk) => new SDJwtInstance({
  hasher, signAlg: 'BIP340-SHA256', kbSignAlg: 'BIP340-SHA256',
  verifier: (data, sig) => bip340Verify(issuerPk, data, sig),
  kbVerifier: (data, sig, payload) => bip340Verify(payload.cnf.k, data, sig),
});
