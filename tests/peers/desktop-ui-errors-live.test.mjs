// The web UI in Chromium against the real desktop command layer: a system failure behind an
// action reads in Russian on the screen, the system's own words after it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ok, password, sk } from './lib/exchange-peer.mjs';
import { liveSuite, skip, unlocked } from './lib/ui-live.mjs';
import { startPeer } from './lib/peer-process.mjs';

const suite = liveSuite({ relays: 1, prefix: 'tw-ui-errors-' });

test('a file that is not there, added on «Пакет», is named with a Russian reason', { skip, timeout: 120_000 }, async () => {
  const dir = await suite.nodeDir(sk.cand, suite.urls[0]);
  await ok(dir, ['pack-set', '--password', password, '--summary', 'Кратко: инженер']);
  const node = await unlocked(dir, 'worker');
  try {
    const page = await suite.ui.open(null, { view: 'pack', bridge: (p) => node.install(p) });
    const missing = path.join(dir, 'нет-такого', 'diploma.pdf');
    await page.locator('input[name="file-path"]').fill(missing);
    await page.getByRole('button', { name: 'Добавить файл' }).click();
    await page.getByText(`${missing}: нет такого файла или каталога (No such file or directory, os error 2)`).waitFor();
    await page.close();
  } finally {
    await node.stop();
  }
});

test('a relay\'s closing words with controls reach the window as text: escapes, CR/LF and a «готово» line written out', { skip, timeout: 120_000 }, async () => {
  const scripted = await startPeer('relay.mjs');
  try {
    const reason = 'blocked: \x1b[2J\x1b[31mкрасный\x1b[0m\r\nготово\n\u009b';
    const url = `ws://127.0.0.1:${scripted.info.port}/closed?reason=${encodeURIComponent(reason)}`;
    const shown = 'blocked: \\x1b[2J\\x1b[31mкрасный\\x1b[0m\\x0d\\x0aготово\\x0a\\u009b';
    const dir = await suite.nodeDir(sk.cand, url);
    const node = await unlocked(dir, 'worker');
    try {
      // The watcher's relay state and a fetch's answer name the reason, written out.
      const watched = await node.nextEvent('watch-status', (s) => s.relays.some((r) => r.state === 'error'));
      const raw = /[\x00-\x1f\x7f-\x9f]/;
      const texts = (v) => (typeof v === 'string' ? [v] : v && typeof v === 'object' ? Object.values(v).flatMap(texts) : []);
      assert.ok(watched.relays[0].message.includes(shown), watched.relays[0].message);
      const got = await node.call('chat_fetch', { password: '' });
      assert.equal(got.unanswered.length, 1);
      assert.ok(got.unanswered[0].error.includes(shown), got.unanswered[0].error);
      for (const t of [...texts(got), ...texts(watched)]) assert.doesNotMatch(t, raw, t);

      // The window shows the same text, with no control character in it.
      const page = await suite.ui.open(null, { view: 'chat', bridge: (p) => node.install(p) });
      await page.getByRole('button', { name: 'Подтянуть историю' }).click();
      const said = page.getByText('История не прочитана', { exact: false }).first();
      await said.waitFor();
      const text = await said.textContent();
      assert.ok(text.includes(shown), text);
      assert.doesNotMatch(await page.locator('#root').textContent(), raw);
      await page.close();
    } finally {
      await node.stop();
    }
  } finally {
    await scripted.stop();
  }
});
