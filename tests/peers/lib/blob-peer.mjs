// Shared by the blob store tests: a node with a pack of several files, its sealed chunks as the
// cache holds them, the meta table read past twctl, and twctl runs that must never print a secret.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { password, tempDir, node, twctl as twctlPath } from './pack-peer.mjs';
import { runProgram } from './peer-process.mjs';

const require = createRequire(import.meta.url);
const Database = require('better-sqlite3');

export { password, tempDir, node };

export const run = (dir, args, env) => runProgram(twctlPath, ['--data-dir', dir, ...args], env ? { env: { ...process.env, ...env } } : {});

// Runs twctl and checks that none of `secrets` shows in its output.
export async function twctl(dir, args, { env, secrets = [] } = {}) {
  const r = await run(dir, args, env);
  for (const s of secrets) {
    assert.ok(!r.out.includes(s) && !r.err.includes(s), `${args[0]} printed a secret`);
  }
  return r;
}
export async function ok(dir, args, opts) {
  const r = await twctl(dir, args, opts);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}
export async function fails(dir, args, opts) {
  const r = await twctl(dir, args, opts);
  assert.equal(r.code, 1, `${args.join(' ')} should fail: ${r.out}`);
  return r.err;
}

// A node whose pack holds files of 2, 1 and 0 chunks plus one of 3 chunks.
export async function nodeWithPack() {
  const dir = await node();
  // No rate limit: the default 250 kbit/s would make every upload here take many seconds.
  await ok(dir, ['rate-set', '--kbps', '0']);
  await ok(dir, ['pack-set', '--password', password, '--summary', 'пакет']);
  const src = tempDir();
  const files = [];
  for (const [name, size] of [['два.bin', 262145], ['один.txt', 5000], ['пустой', 0], ['три.bin', 600000]]) {
    const p = path.join(src, name);
    fs.writeFileSync(p, crypto.randomBytes(size));
    files.push(await ok(dir, ['file-add', '--password', password, '--path', p]));
  }
  const chunkIds = files.flatMap((f) => f.chunks);
  assert.equal(chunkIds.length, 6);
  const sealed = new Map(chunkIds.map((id) => [id, fs.readFileSync(path.join(dir, 'pack-files', id))]));
  for (const [id, bytes] of sealed) assert.equal(crypto.createHash('sha256').update(bytes).digest('hex'), id);
  return { dir, files, chunkIds, sealed, bytes: [...sealed.values()].reduce((n, b) => n + b.length, 0) };
}

export function meta(dir, key) {
  const db = new Database(path.join(dir, 'tarnwick.db'), { readonly: true, fileMustExist: true });
  try {
    const row = db.prepare('SELECT value FROM meta WHERE key = ?').get(key);
    return row ? row.value : null;
  } finally {
    db.close();
  }
}

// The database file and its journal hold no secret in clear.
export function assertNotStored(dir, secret) {
  for (const name of fs.readdirSync(dir)) {
    if (!name.startsWith('tarnwick.db')) continue;
    assert.ok(!fs.readFileSync(path.join(dir, name)).includes(Buffer.from(secret)), `${name} holds a secret in clear`);
  }
}

export function fileRows(dir) {
  const db = new Database(path.join(dir, 'tarnwick.db'), { readonly: true, fileMustExist: true });
  try {
    return db.prepare('SELECT state FROM pack_files').all().map((r) => r.state);
  } finally {
    db.close();
  }
}

export { refusedPort } from './refused-port.mjs';

// A loopback HTTP server that answers every request with `handler(req, res, body)`.
export async function fakeServer(handler) {
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => handler(req, res, Buffer.concat(parts)));
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((r) => { sockets.forEach((s) => s.destroy()); server.close(() => r()); }),
  };
}
