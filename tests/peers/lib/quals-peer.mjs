// Shared by the qualification and credential tests: issuer A, holder B and verifier C as twctl
// data directories on one real relay, twctl runners with a clean proxy environment, and (from
// sdjwt-peer.mjs) the BIP-340 signer and verifier for @sd-jwt/core.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { getPublicKey } from 'nostr-tools/pure';
import { runProgram, startPeer } from './peer-process.mjs';

export const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
export const password = 'password1';
export const secret = (n) => Buffer.from(n.toString(16).padStart(2, '0').repeat(32), 'hex');
export const A = { sk: secret(0x31) };
export const B = { sk: secret(0x32) };
export const C = { sk: secret(0x33) };
for (const n of [A, B, C]) n.pk = getPublicKey(n.sk);

export const cleanEnv = () => {
  const env = { ...process.env };
  for (const v of ['HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy', 'HTTP_PROXY', 'http_proxy', 'TW_DIDWEB_ALLOW_HTTP'])
    delete env[v];
  return env;
};

export async function run(node, args, env = cleanEnv()) {
  return runProgram(twctl, ['--data-dir', node.dir, ...args], { env });
}
export async function ok(node, args, env) {
  const r = await run(node, args, env);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}
export async function fails(node, args, env) {
  const r = await run(node, args, env);
  assert.equal(r.code, 1, `${args.join(' ')} should fail: ${r.out}`);
  assert.equal(r.out, '');
  return r.err.trim().replace(/^ошибка: /, '');
}

export { b64u, bip340Signer, bip340Verify, didKey, xonlyOfDidKey, hasher } from './sdjwt-peer.mjs';

// A later second than `t`: replaceable events of one author need growing created_at.
export async function after_second(t) {
  while (Math.floor(Date.now() / 1000) <= t) await new Promise((r) => setTimeout(r, 50));
}

// The three data directories on one real relay, made before the file's tests and removed after
// them; `world.root` is their parent folder.
export const world = { relay: null, root: null };
export function useQualsNodes() {
  before(async () => {
    world.relay = await startPeer('real-relay.mjs');
    world.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-quals-'));
    for (const [name, n] of [['a', A], ['b', B], ['c', C]]) {
      n.dir = path.join(world.root, name);
      await ok(n, ['identity-import', '--secret', n.sk.toString('hex'), '--password', password]);
      await ok(n, ['relays-replace', '--url', world.relay.info.urls[0]]);
    }
  });
  after(async () => {
    await world.relay?.stop();
    if (world.root) fs.rmSync(world.root, { recursive: true, force: true });
  });
}
