// The web UI in Chromium against the real desktop command layer: a system failure behind an
// action reads in Russian on the screen, the system's own words after it.
import { test } from 'node:test';
import path from 'node:path';
import { ok, password, sk } from './lib/exchange-peer.mjs';
import { liveSuite, skip, unlocked } from './lib/ui-live.mjs';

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
