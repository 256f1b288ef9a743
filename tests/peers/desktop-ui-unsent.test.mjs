// The web UI in Chromium against the real desktop command layer (tests/tools/tw_bridge_serve):
// an employer whose only private relay does not answer finds a candidate on a real relay and asks
// for access. The request no relay took is said as a warning naming the relay's answer, with
// «Повторить» beside it; a retry is counted as the same request on «Мои заявки»; a relay address
// that does not parse is refused when added, on the Relays screen and by twctl.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { fails, ok, password, pk, sk } from './lib/exchange-peer.mjs';
import { liveSuite, skip, unlocked } from './lib/ui-live.mjs';

const suite = liveSuite({ prefix: 'tw-ui-unsent-' });

// A loopback port that nobody listens on.
async function deadPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

test('a request no relay took is a warning with the relay named and «Повторить»; the retry is the same request', { skip, timeout: 240_000 }, async () => {
  const [a] = suite.urls;
  const cand = await suite.nodeDir(sk.cand, a);
  await ok(cand, ['profile-set', '--headline', 'Инженер по качеству', '--skills', 'qa', '--roles', 'qa']);
  await ok(cand, ['profile-publish', '--password', password]);
  const emp = await suite.nodeDir(sk.emp, a);
  const dead = `ws://127.0.0.1:${await deadPort()}`;
  await ok(emp, ['relays-replace', '--url', dead, '--lane', 'private']);
  const node = await unlocked(emp, 'employer');
  try {
    const page = await suite.ui.open(null, { view: 'search', bridge: (p) => node.install(p), viewport: { width: 920, height: 620 } });
    await page.locator(`.mk-hit[data-pubkey="${pk.cand}"]`).click();
    await page.locator('.mk-request').getByRole('button', { name: 'Отправить заявку' }).click();
    const warning = page.locator('.mk-request .mk-unsent');
    await warning.waitFor();
    const said = await warning.textContent();
    assert.match(said, /Заявку не принял ни один релей \(принято релеями: 0 из 1\)/);
    assert.ok(said.includes(dead + ':'), `the relay's answer is named: ${said}`);
    assert.equal(await page.locator('.mk-request .ok.note').count(), 0, 'no success is said');
    assert.doesNotMatch(await page.locator('.mk-request').textContent(), /Заявка отправлена/);
    // The request stays stored as sent, as the node keeps it.
    assert.deepEqual((await node.call('requests_outgoing')).map((r) => r.state), ['sent']);

    await warning.getByRole('button', { name: 'Повторить' }).click();
    // The node answers one command at a time, so the list is read after the retry's send.
    while ((await node.call('requests_outgoing')).length < 2);
    await page.waitForFunction(() => document.querySelector('.mk-request .mk-unsent button')?.disabled === false);

    // «Мои заявки»: two sends of one request count once; its «Повторить» warns the same way.
    await page.getByRole('button', { name: 'Мои заявки и статусы →' }).click();
    await page.locator('.mk-requests tbody tr').first().waitFor();
    assert.equal(await page.locator('.mk-counters div').first().textContent(), '1Отправлено');
    assert.equal(await page.locator('.mk-requests tbody tr').count(), 1);
    await page.locator('.mk-requests tbody tr').getByRole('button', { name: 'Повторить' }).first().click();
    const again = page.locator('.mk-requests .mk-unsent');
    await again.waitFor();
    assert.ok((await again.textContent()).includes(dead + ':'));
    assert.equal(await page.getByText(/Заявка отправлена заново/).count(), 0);
    assert.equal(await page.locator('.mk-counters div').first().textContent(), '1Отправлено');
    await suite.ui.shot(page, 'unsent-request');

    // A relay address whose port does not parse is refused when added.
    await page.locator('.nav-item[data-view="relays"]').click();
    await page.getByPlaceholder('wss://relay.example').fill('wss://relay.example:355933');
    await page.getByRole('button', { name: 'Добавить' }).click();
    await page.getByText('адрес релея «wss://relay.example:355933» не разобран: порт 355933 вне диапазона 1–65535').waitFor();
    assert.ok(!(await node.call('relays_list')).some((r) => r.url.includes('355933')));
    await page.close();
  } finally {
    await node.stop();
  }
  const refused = await fails(emp, ['relays-replace', '--url', 'wss://relay.example:355933']);
  assert.match(refused, /порт 355933 вне диапазона 1–65535/);
  assert.ok(!(await ok(emp, ['relays-list'])).relays.some((r) => r.url.includes('355933')));
});

test('no relay answers: readiness does not tick the relays, the check and the index sync are warnings with the reason', { skip, timeout: 240_000 }, async () => {
  const dir = await suite.nodeDir(sk.cand, `ws://127.0.0.1:${await deadPort()}`);
  const node = await unlocked(dir, 'worker');  // the watcher starts and finds nobody
  try {
    const page = await suite.ui.open(null, { bridge: (p) => node.install(p), viewport: { width: 920, height: 620 } });
    const relays = page.locator('.readiness li[data-item="relays"]:not(.done)');
    await relays.waitFor();
    assert.match(await relays.textContent(), /ни один не отвечает: нет сети или релеи недоступны/);

    await page.locator('.nav-item[data-view="relays"]').click();
    await page.getByRole('button', { name: 'Проверить доступность' }).click();
    const checked = page.locator('[data-note="check"]');
    await checked.waitFor();
    assert.equal(await checked.getAttribute('class'), 'warn note');
    assert.match(await checked.textContent(), /^Проверено релеев: 1, онлайн: 0\. Ни один релей не ответил: нет сети или релеи недоступны/);

    await page.locator('.nav-item[data-view="search"]').click();
    await page.getByRole('button', { name: 'Обновить индекс' }).click();
    const synced = page.locator('[data-sync-warn]');
    await synced.waitFor();
    assert.match(await synced.textContent(), /^Не синхронизировано: ни один релей не ответил \(релеев: 0 из 1\)/);
    assert.equal(await page.getByText('синхронизировано', { exact: true }).count(), 0, 'no success badge');
    await page.close();
  } finally {
    await node.stop();
  }
});
