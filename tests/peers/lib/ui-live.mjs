// The shared set-up of the Chromium tests against real nodes: the built UI, real relays, node
// data directories made with twctl and removed at the end, and bridges unlocked in a role.
import { before, after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ok, password } from './exchange-peer.mjs';
import { startPeer } from './peer-process.mjs';
import { startBridge } from './ui-real-bridge.mjs';
import { skip as noUi, startUi } from './ui-stub-market.mjs';

const bin = process.env.TW_BINARY_DIR;
export const skip = noUi || (!bin || !fs.existsSync(path.join(bin, 'tw_bridge_serve')) ? 'tw_bridge_serve missing' : false);

// Registers the suite's before/after: `relays` real relays (with NIP-42), the UI, and the
// removal of every directory made. The returned object's `ui` and `urls` are set once started.
export function liveSuite({ relays = 1, prefix = 'tw-ui-live-' } = {}) {
  const suite = { ui: null, urls: [] };
  let relay;
  const dirs = [];
  before(async () => {
    if (skip) return;
    suite.ui = await startUi();
    relay = await startPeer('real-relay.mjs', ['--count', String(relays), '--auth']);
    suite.urls = relay.info.urls;
  });
  after(async () => {
    await suite.ui?.close();
    await relay?.stop();
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  });
  // A node directory reading and writing `url`, with the key `secret` imported when given.
  suite.nodeDir = async (secret, url) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    dirs.push(dir);
    if (secret) await ok(dir, ['identity-import', '--secret', secret, '--password', password]);
    await ok(dir, ['relays-replace', '--url', url]);
    return dir;
  };
  return suite;
}

// The desktop command layer on `dir`, past the wizard in `role` and unlocked (which starts the
// watcher).
export async function unlocked(dir, role) {
  const node = startBridge(dir);
  try {
    await node.call('ui_prefs_set', { role, wizardDone: true });
    await node.call('unlock_session', { password });
  } catch (e) {
    await node.stop();
    throw e;
  }
  return node;
}

// Whether the element is whole inside the window and inside every ancestor that clips it.
export const wholeInView = (loc) => loc.evaluate((e) => {
  const r = e.getBoundingClientRect();
  if (r.height === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5) return false;
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowY === 'visible' && s.overflowX === 'visible') continue;
    const b = a.getBoundingClientRect();
    if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5 || r.left < b.left - 0.5 || r.right > b.right + 0.5) return false;
  }
  return true;
});
