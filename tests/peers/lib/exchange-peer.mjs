// Shared by the exchange tests: two NIP-42 relays from real-relay.mjs (started before a file's
// tests, stopped after them), twctl data directories on them, and nostr-tools on the relays.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { getPublicKey } from 'nostr-tools/pure';
import { hexToBytes } from '@noble/hashes/utils.js';
import { runProgram, startPeer } from './peer-process.mjs';
import { query } from './relay-query.mjs';

export { query };

useWebSocketImplementation(WebSocket);

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
export const password = 'обмен-пароль';
export const sk = { cand: '5a'.repeat(32), emp: '6b'.repeat(32), other: '7c'.repeat(32) };
export const pk = Object.fromEntries(Object.entries(sk).map(([k, v]) => [k, getPublicKey(hexToBytes(v))]));
// The relay URLs once the relays run.
export const net = { urls: [] };
const dirs = [];

// Root-level before hooks may run side by side: node() waits for the relays itself.
let relaysStarted = Promise.resolve();

export function useRelays() {
  let relays;
  before(async () => {
    relaysStarted = startPeer('real-relay.mjs', ['--count', '2', '--auth']);
    relays = await relaysStarted;
    net.urls = relays.info.urls;
  });
  after(async () => {
    await relays?.stop();
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  });
}

function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-exchange-'));
  dirs.push(d);
  return d;
}

export async function ok(dir, args) {
  const r = await runProgram(twctl, ['--data-dir', dir, ...args]);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}

export async function fails(dir, args) {
  const r = await runProgram(twctl, ['--data-dir', dir, ...args]);
  assert.equal(r.code, 1, `${args.join(' ')} should fail: ${r.out}`);
  return r.err.trim();
}

// A data directory with the identity of `secret` and both relays.
export async function node(secret) {
  const dir = tempDir();
  await ok(dir, ['identity-import', '--secret', secret, '--password', password]);
  net.urls = (await relaysStarted).info.urls;
  await ok(dir, ['relays-replace', '--url', net.urls.join(',')]);
  return dir;
}

export async function publish(event) {
  for (const url of net.urls) {
    const relay = await Relay.connect(url);
    try { await relay.publish(event); } finally { relay.close(); }
  }
}

export const byId = (rows) => Object.fromEntries(rows.map((r) => [r.id, r]));
