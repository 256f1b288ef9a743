// Grants made and opened the way an independent peer would: ECDH x with @noble/curves, the
// wrap key as SHA-256 over (x ‖ "tarnwick-grant-v1" ‖ pack id ‖ ":" ‖ section) with
// @noble/hashes, XChaCha20-Poly1305 from @noble/ciphers.
import fs from 'node:fs';
import path from 'node:path';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hexToBytes, randomBytes, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { getPublicKey } from 'nostr-tools/pure';

const b64 = (u8) => Buffer.from(u8).toString('base64');
const unb64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));

export function sharedX(secretHex, peerHex) {
  return secp256k1.getSharedSecret(hexToBytes(secretHex), hexToBytes('02' + peerHex)).subarray(1, 33);
}

export function wrapKey(shared, packId, section) {
  return sha256(concatBytes(shared, utf8ToBytes('tarnwick-grant-v1'), utf8ToBytes(packId), utf8ToBytes(':'),
    utf8ToBytes(section)));
}

const aad = (packId, section) => utf8ToBytes(`grant:v1:${packId}:${section}`);

export function seal(key, plain, packId, section) {
  const nonce = randomBytes(24);
  return { nonce: b64(nonce), ciphertext: b64(xchacha20poly1305(key, nonce, aad(packId, section)).encrypt(plain)) };
}

export function open(key, nonce, ciphertext, packId, section) {
  return xchacha20poly1305(key, unb64(nonce), aad(packId, section)).decrypt(unb64(ciphertext));
}

// The section keys a grant wraps, opened by the employer's secret.
export function openGrantKeys(grant, employerSk) {
  const shared = sharedX(employerSk, grant.candidate);
  const out = {};
  for (const w of grant.wraps) {
    out[w.section] = open(wrapKey(shared, grant.packId, w.section), w.nonce, w.ciphertext, grant.packId, w.section);
  }
  return out;
}

// A grant of one wrapped section and a sealed two-file index.
// File ids of the grants made here, in the shape nodes make.
export const FILE1 = 'f' + '1'.repeat(16);
export const FILE2 = 'f' + '2'.repeat(16);

export function makeGrant({ id, candidateSk, employer, candidate, expiresAt = 0, ranges }) {
  const packId = 'a5a5a5a5a5a5a5a5';
  const shared = sharedX(candidateSk, employer);
  const sectionKey = randomBytes(32);
  const indexKey = randomBytes(32);
  const wrap = seal(wrapKey(shared, packId, 'summary'), sectionKey, packId, 'summary');
  const keyWrap = seal(wrapKey(shared, packId, 'files:index'), indexKey, packId, 'files:index');
  const index = seal(indexKey, utf8ToBytes('{"v":"1","files":[]}'), packId, 'files:index');
  const files = { ids: [FILE1, FILE2], keyNonce: keyWrap.nonce, keyCiphertext: keyWrap.ciphertext,
    nonce: index.nonce, ciphertext: index.ciphertext };
  if (ranges) files.ranges = ranges;
  return {
    v: '1', id, candidate: candidate ?? getPublicKey(hexToBytes(candidateSk)), employer, packId,
    scope: ['summary', 'files'], createdAt: 1700000000, expiresAt,
    wraps: [{ section: 'summary', ...wrap }], files,
  };
}

// The granted file index of a grant, opened by the employer's secret: the index key from its
// "files:index" wrap, then the index under the same associated data.
export function openGrantFileIndex(grant, employerSk) {
  const shared = sharedX(employerSk, grant.candidate);
  const f = grant.files;
  const indexKey = open(wrapKey(shared, grant.packId, 'files:index'), f.keyNonce, f.keyCiphertext, grant.packId,
    'files:index');
  return JSON.parse(Buffer.from(open(indexKey, f.nonce, f.ciphertext, grant.packId, 'files:index')).toString('utf8'));
}

// A section of a pack file ("pack.enc.json" as parsed JSON) opened with a section key.
export function openEnvelope(pack, section, key) {
  const env = pack.envelopes.find((e) => e.id === section);
  return Buffer.from(xchacha20poly1305(key, unb64(env.nonce), utf8ToBytes(`pack:v1:${pack.id}:${section}`))
    .decrypt(unb64(env.ciphertext))).toString('utf8');
}

// The chunks an index entry lists, read from a chunk folder and opened with the entry's key;
// chunk i of the list is chunk chunkStart + i of the file.
export function openEntryChunks(packId, entry, chunkDir) {
  const start = entry.chunkStart ?? 0;
  return Buffer.concat(entry.chunks.map((id, i) => {
    const sealed = new Uint8Array(fs.readFileSync(path.join(chunkDir, id)));
    const aad = utf8ToBytes(`pack:v1:${packId}:file:${entry.id}:chunk:${start + i}`);
    return xchacha20poly1305(unb64(entry.key), sealed.subarray(0, 24), aad).decrypt(sealed.subarray(24));
  }));
}
