// Shared by the pack tests: twctl on fresh data directories, and the peer's own opening of
// sections and chunks with @noble/ciphers and @noble/hashes.
import { after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { schnorr } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { runProgram } from './peer-process.mjs';

export const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
export const secretHex = '5d'.repeat(32);
export const password = 'пароль-для-пакета';
const dirs = [];
after(() => dirs.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

export function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-pack-'));
  dirs.push(d);
  return d;
}
export const run = (dir, args) => runProgram(twctl, ['--data-dir', dir, ...args]);
export async function ok(dir, args) {
  const r = await run(dir, args);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}
export async function fails(dir, args) {
  const r = await run(dir, args);
  assert.equal(r.code, 1, `${args.join(' ')} should fail: ${r.out}`);
  return r.err;
}
export async function node() {
  const dir = tempDir();
  await ok(dir, ['identity-import', '--secret', secretHex, '--password', password]);
  return dir;
}

export const pubkeyHex = bytesToHex(schnorr.getPublicKey(hexToBytes(secretHex)));

// The signed text of a pack file as docs/ARCHITECTURE.md defines it, from the file's text alone:
// "tarnwick-pack-sig:v1:" and the top-level object without its "sig" member, compact, every
// object's members in the order they stand in the file, strings escaped as JSON.stringify
// escapes them, numbers as their digits. Null for a file no writer of it makes: not an object,
// a member twice in one object, a number other than an integer from 0 to 2^53 - 1 written in
// digits, a string that is not Unicode text, more than 128 nested levels. Read from the text:
// JSON.parse puts members named like array indices ("7") first, out of the file's order.
export function packSignedText(text) {
  text = text.replace(/^\uFEFF/, '');
  try {
    JSON.parse(text);  // the syntax; below, every token is well formed
  } catch {
    return null;
  }
  let at = 0;
  const notGenuine = new Error('not a genuine pack file');
  const space = () => {
    while (at < text.length && ' \t\n\r'.includes(text[at])) at++;
  };
  const string = () => {
    const start = at++;
    while (text[at] !== '"') at += text[at] === '\\' ? 2 : 1;
    const s = JSON.parse(text.slice(start, ++at));
    if (!s.isWellFormed()) throw notGenuine;
    return s;
  };
  const literal = /true|false|null|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
  const value = (depth) => {
    space();
    const c = text[at];
    if (c === '{' || c === '[') {
      if (depth === 128) throw notGenuine;
      at++;
      const names = new Set();
      const parts = [];
      space();
      if (text[at] === (c === '{' ? '}' : ']')) {
        at++;
      } else {
        for (;;) {
          if (c === '{') {
            space();
            const name = string();
            space();
            at++;  // ':'
            const v = value(depth + 1);
            if (names.has(name)) throw notGenuine;
            names.add(name);
            if (depth > 0 || name !== 'sig') parts.push(JSON.stringify(name) + ':' + v);
          } else {
            parts.push(value(depth + 1));
          }
          space();
          if (text[at++] !== ',') break;
        }
      }
      return c === '{' ? `{${parts.join(',')}}` : `[${parts.join(',')}]`;
    }
    if (c === '"') return JSON.stringify(string());
    literal.lastIndex = at;
    const token = literal.exec(text)[0];
    at += token.length;
    if (/^[-\d]/.test(token) && !(/^\d+$/.test(token) && Number(token) <= Number.MAX_SAFE_INTEGER)) throw notGenuine;
    return token;
  };
  space();
  if (text[at] !== '{') return null;
  try {
    return 'tarnwick-pack-sig:v1:' + value(0);
  } catch (e) {
    if (e === notGenuine) return null;
    throw e;
  }
}

// Whether a pack file carries the key's BIP-340 signature over SHA-256 of its signed text.
export function packSignedBy(file, pubkey = pubkeyHex) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(fs.readFileSync(file));
  } catch {
    return false;  // not UTF-8
  }
  const signed = packSignedText(text);
  if (signed === null) return false;
  const { sig } = JSON.parse(text.replace(/^\uFEFF/, ''));
  if (typeof sig !== 'string' || !/^[0-9a-fA-F]{128}$/.test(sig)) return false;
  return schnorr.verify(hexToBytes(sig), sha256(utf8ToBytes(signed)), hexToBytes(pubkey));
}

export const b64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));
export const enc = (u8) => Buffer.from(u8).toString('base64');
export const keysKey = () => sha256(concatBytes(hexToBytes(secretHex), utf8ToBytes('tarnwick-pack-keys-v1')));
export const readJson = (p) => JSON.parse(fs.readFileSync(p, 'utf8'));

// The peer's own opening of the node's files.
export function openKeys(dir) {
  const kf = readJson(path.join(dir, 'pack.keys.json'));
  const inner = xchacha20poly1305(keysKey(), b64(kf.nonce), utf8ToBytes(`pack-keys:v1:${kf.packId}`)).decrypt(b64(kf.ciphertext));
  return { packId: kf.packId, keys: JSON.parse(Buffer.from(inner).toString('utf8')).keys };
}
export function openSection(dir, id) {
  const pack = readJson(path.join(dir, 'pack.enc.json'));
  const { packId, keys } = openKeys(dir);
  assert.equal(packId, pack.id);
  const env = pack.envelopes.find((e) => e.id === id);
  const plain = xchacha20poly1305(b64(keys[id]), b64(env.nonce), utf8ToBytes(`pack:v1:${pack.id}:${id}`)).decrypt(b64(env.ciphertext));
  assert.equal(bytesToHex(sha256(plain)), env.hash);
  assert.equal(env.size, plain.length);
  return Buffer.from(plain).toString('utf8');
}
export function openFile(dir, entry) {
  const pack = readJson(path.join(dir, 'pack.enc.json'));
  const parts = entry.chunks.map((id, i) => {
    const sealed = new Uint8Array(fs.readFileSync(path.join(dir, 'pack-files', id)));
    assert.equal(bytesToHex(sha256(sealed)), id);
    const aad = utf8ToBytes(`pack:v1:${pack.id}:file:${entry.id}:chunk:${i}`);
    return xchacha20poly1305(b64(entry.key), sealed.subarray(0, 24), aad).decrypt(sealed.subarray(24));
  });
  const whole = Buffer.concat(parts);
  assert.equal(bytesToHex(sha256(whole)), entry.sha256);
  return whole;
}

