// The web UI in Chromium against the real desktop command layer (tests/tools/tw_bridge_serve)
// and two real relays: a relay added on the Relays screen is watched at once, and a request
// that arrives over it shows in the header's "✉" pill until the inbox screen shows it; the
// watcher runs once the first-run wizard ends; own requests stay off the incoming list, and a
// grant received live is opened and cleared on «Резюме».
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ok, password, pk, sk } from './lib/exchange-peer.mjs';
import { startBridge } from './lib/ui-real-bridge.mjs';
import { liveSuite, skip, unlocked } from './lib/ui-live.mjs';

const suite = liveSuite({ relays: 2, prefix: 'tw-ui-live-' });
const live = (url) => (s) => s.running && s.relays.some((r) => r.url === url && r.state === 'online');

test('a relay added while the watcher runs is watched at once; its request lights the pill until the inbox shows it', { skip, timeout: 240_000 }, async () => {
  const [a, b] = suite.urls;
  const cand = await suite.nodeDir(sk.cand, a);
  const emp = await suite.nodeDir(sk.emp, b);
  const node = await unlocked(cand, 'worker');  // the watcher starts on the first relay only
  try {
    const page = await suite.ui.open(null, { view: 'relays', bridge: (p) => node.install(p) });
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

test('after the first-run wizard imports the key, the watcher runs and a request arrives live', { skip, timeout: 240_000 }, async () => {
  const [a] = suite.urls;
  const cand = await suite.nodeDir(null, a);
  const emp = await suite.nodeDir(sk.emp, a);
  const node = startBridge(cand);
  try {
    const page = await suite.ui.open(null, { bridge: (p) => node.install(p), ready: '.rail' });
    await page.locator('[data-rail="identity"]').click();
    await page.getByRole('button', { name: 'Восстановить из nsec' }).click();
    await page.locator('input[name="secret"]').fill(sk.cand);
    await page.locator('input[name="password"]').fill(password);
    await page.locator('input[name="password2"]').fill(password);
    await page.getByRole('button', { name: 'Восстановить ключ' }).click();
    await page.getByText(/^Ключ восстановлен/).waitFor();
    assert.equal((await node.call('watch_status')).running, false, 'the import itself starts no watcher');

    const watched = node.nextEvent('watch-status', live(a));
    await page.locator('[data-rail="ready"]').click();
    await page.getByRole('button', { name: 'Открыть рабочий стол' }).click();
    await page.locator('nav').waitFor();
    await watched;
    await ok(emp, ['request-access', '--password', password, '--peer', pk.cand, '--scope', 'summary', '--purpose', 'Сразу после мастера']);
    await page.locator('.toast', { hasText: 'Новая заявка на доступ' }).waitFor();
    await page.locator('.pill[title="непрочитанные заявки"]').getByText('✉ 1').waitFor();
    await page.close();
  } finally {
    await node.stop();
  }
});

test('role both: an own request stays off «Заявки»; a grant received live opens «Резюме» from its toast and is cleared there', { skip, timeout: 240_000 }, async () => {
  const [a] = suite.urls;
  const emp = await suite.nodeDir(sk.emp, a);
  const cand = await suite.nodeDir(sk.cand, a);
  await ok(cand, ['pack-set', '--password', password, '--summary', 'Кратко: инженер']);
  const node = startBridge(emp);
  try {
    await node.call('ui_prefs_set', { role: 'both', wizardDone: true });
    const watched = node.nextEvent('watch-status', live(a));
    await node.call('unlock_session', { password });
    await watched;
    await node.call('request_send', { password: '', candidate: pk.cand, scope: ['summary'], purpose: 'Своя заявка', ttlSeconds: null });
    const page = await suite.ui.open(null, { bridge: (p) => node.install(p) });
    const pill = page.locator('.pill[title="непрочитанные заявки"]');
    await pill.getByText('✉ 0').waitFor();

    // The candidate asks this node back: only that request is incoming.
    await ok(cand, ['request-access', '--password', password, '--peer', pk.emp, '--scope', 'experience', '--purpose', 'Встречная заявка']);
    await pill.getByText('✉ 1').waitFor();
    await page.locator('.nav-item[data-view="inbox"]').click();
    await page.getByText('Встречная заявка').waitFor();
    assert.equal(await page.locator('.mk-incoming').count(), 1);
    assert.equal(await page.getByText('Своя заявка').count(), 0);
    await pill.getByText('✉ 0').waitFor();

    // The candidate grants this node's request: the toast opens «Резюме», which clears the count.
    const mine = (await ok(cand, ['requests-fetch', '--password', password])).find((r) => r.purpose === 'Своя заявка');
    await ok(cand, ['request-approve', '--password', password, '--request', mine.id, '--scope', 'summary']);
    await page.locator('.nav-item[data-view="trust"]').click();
    await page.locator('.toast', { hasText: 'Получен грант доступа' }).click();
    assert.equal(await page.locator('.view').getAttribute('data-view'), 'resumes');
    await page.locator('.mk-grant').waitFor();
    await pill.getByText('✉ 0').waitFor();
    await page.locator('.nav-item[data-view="resumes"] .count').waitFor({ state: 'detached' });
    assert.deepEqual((await node.call('inbox_list')).filter((r) => !r.read), []);
    await page.close();
  } finally {
    await node.stop();
  }
});
