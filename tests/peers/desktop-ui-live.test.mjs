// The web UI in Chromium against the real desktop command layer (tests/tools/tw_bridge_serve)
// and two real relays: a relay added on the Relays screen is watched at once, and a request
// that arrives over it shows in the header's "✉" pill until the inbox screen shows it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ok, password, pk, sk } from './lib/exchange-peer.mjs';
import { startPeer } from './lib/peer-process.mjs';
import { startBridge } from './lib/ui-real-bridge.mjs';
import { skip as noUi, startUi } from './lib/ui-stub-market.mjs';

const bin = process.env.TW_BINARY_DIR;
const skip = noUi || (!bin || !fs.existsSync(path.join(bin, 'tw_bridge_serve')) ? 'tw_bridge_serve missing' : false);

let ui, relays;
const dirs = [];
before(async () => {
  if (skip) return;
  ui = await startUi();
  relays = await startPeer('real-relay.mjs', ['--count', '2', '--auth']);
});
after(async () => {
  await ui?.close();
  await relays?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

async function nodeDir(secret, url) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ui-live-'));
  dirs.push(dir);
  await ok(dir, ['identity-import', '--secret', secret, '--password', password]);
  await ok(dir, ['relays-replace', '--url', url]);
  return dir;
}

test('a relay added while the watcher runs is watched at once; its request lights the pill until the inbox shows it', { skip, timeout: 240_000 }, async () => {
  const [a, b] = relays.info.urls;
  const cand = await nodeDir(sk.cand, a);
  const emp = await nodeDir(sk.emp, b);
  const node = startBridge(cand);
  try {
    await node.call('ui_prefs_set', { role: 'worker', wizardDone: true });
    await node.call('unlock_session', { password });  // starts the watcher on the first relay only
    const page = await ui.open(null, { view: 'relays', bridge: (p) => node.install(p) });
    const pill = page.locator('.pill[title="непрочитанные заявки"]');
    await pill.getByText('✉ 0').waitFor();

    const watched = node.nextEvent('watch-status', (s) => s.running && s.relays.some((r) => r.url === b && r.state === 'online'));
    await page.getByPlaceholder('wss://relay.example').fill(b);
    await page.getByRole('button', { name: 'Добавить' }).click();
    await page.locator('.mk-relays td', { hasText: b }).waitFor();
    const status = await watched;
    assert.deepEqual(status.relays.map((r) => r.url), [a, b]);

    await ok(emp, ['request-access', '--password', password, '--peer', pk.cand, '--scope', 'summary', '--purpose', 'Вакансия']);
    await pill.getByText('✉ 1').waitFor();
    assert.equal(await page.locator('.nav-item[data-view="inbox"] .count').textContent(), '1');

    await page.locator('.nav-item[data-view="inbox"]').click();
    await page.getByText('Вакансия').first().waitFor();
    await pill.getByText('✉ 0').waitFor();
    assert.equal((await node.call('inbox_list'))[0].read, true);
    await page.close();
  } finally {
    await node.stop();
  }
});
