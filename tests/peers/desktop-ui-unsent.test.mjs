// The web UI in Chromium against the real desktop command layer (tests/tools/tw_bridge_serve):
// an employer whose only private relay does not answer finds a candidate on a real relay and asks
// for access. The request no relay took is said as a warning naming the relay's answer, with
// «Повторить» beside it; a retry is counted as the same request on «Мои заявки»; a relay address
// that does not parse is refused when added, on the Relays screen and by twctl. With no relay
// answering, every action that talks to relays says so as a warning with the reason, and long
// relay addresses keep the relay table inside its box at the minimum size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fails, ok, password, pk, sk } from './lib/exchange-peer.mjs';
import { refusedPort } from './lib/refused-port.mjs';
import { startBridge } from './lib/ui-real-bridge.mjs';
import { liveSuite, skip, unlocked, wholeInView } from './lib/ui-live.mjs';

const suite = liveSuite({ prefix: 'tw-ui-unsent-' });

test('a request no relay took is a warning with the relay named and «Повторить»; the retry is the same request', { skip, timeout: 240_000 }, async () => {
  const [a] = suite.urls;
  const cand = await suite.nodeDir(sk.cand, a);
  await ok(cand, ['profile-set', '--headline', 'Инженер по качеству', '--skills', 'qa', '--roles', 'qa']);
  await ok(cand, ['profile-publish', '--password', password]);
  const emp = await suite.nodeDir(sk.emp, a);
  const dead = `ws://127.0.0.1:${(await refusedPort()).port}`;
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

test('no relay answers: readiness, the check, the sync, publishing and reading are warnings with the reason; long addresses fit the relay table', { skip, timeout: 240_000 }, async () => {
  const dead = `ws://127.0.0.1:${(await refusedPort()).port}`;
  const dir = await suite.nodeDir(sk.cand, dead);
  await ok(dir, ['profile-set', '--headline', 'Инженер по качеству', '--skills', 'qa', '--roles', 'qa']);
  // Two addresses with long names, neither read nor written, so that nothing asks for them.
  const node = startBridge(dir);
  const long = ['wss://relay.community-example-long.org', 'ws://u:Zq9secret@no-such-host.invalid:7777'];
  try {
    for (const url of long) {
      const { id } = (await node.call('relay_add', { url, lane: 'public' })).at(-1);
      for (const field of ['read', 'write']) await node.call('relay_toggle', { id, field });
    }
    await node.call('ui_prefs_set', { role: 'worker', wizardDone: true });
    await node.call('unlock_session', { password });  // the watcher starts and finds nobody
  } catch (e) {
    await node.stop();
    throw e;
  }
  try {
    const page = await suite.ui.open(null, { bridge: (p) => node.install(p), viewport: { width: 920, height: 620 } });
    const relays = page.locator('.readiness li[data-item="relays"]:not(.done)');
    await relays.waitFor();
    assert.match(await relays.textContent(), /ни один не отвечает: нет сети или релеи недоступны/);

    // The overview's quick actions: each a warning naming the relay and its answer.
    const quick = async (label, key, lead) => {
      await page.getByRole('button', { name: label }).click();
      const msg = page.locator(`[data-msg="${key}"]`);
      await msg.waitFor();
      assert.equal(await msg.getAttribute('class'), 'warn-msg', `${label}: ${await msg.textContent()}`);
      const text = await msg.textContent();
      assert.ok(text.startsWith(lead), `${label}: ${text}`);
      assert.ok(text.includes(`${dead}: `), `${label} names the relay: ${text}`);
      assert.equal(await wholeInView(msg), true, `${label}: the warning out of sight`);
    };
    await quick('Прочитать заявки', 'requests', 'Заявки не прочитаны: ни один релей не ответил (релеев: 0 из 1) — нет сети или релеи недоступны.');
    await quick('Опубликовать карточку', 'publish', 'Карточка не опубликована: ни один релей не принял (принято релеями: 0 из 1)');
    await quick('Обновить гранты', 'grants', 'Гранты не прочитаны: ни один релей не ответил (релеев: 0 из 1)');
    assert.equal(await page.locator('.ok-msg').count(), 0, 'no success is said');

    // The inbox and the chat read the same way.
    const note = async (view, label, lead) => {
      await page.locator(`.nav-item[data-view="${view}"]`).click();
      await page.getByRole('button', { name: label }).click();
      const n = page.locator('[data-note="fetch"]');
      await n.waitFor();
      assert.equal(await n.getAttribute('class'), 'warn note', `${label}: ${await n.textContent()}`);
      assert.ok((await n.textContent()).startsWith(lead), await n.textContent());
      assert.ok((await n.textContent()).includes(`${dead}: `));
    };
    await note('inbox', 'Прочитать заявки из релеев', 'Заявки не прочитаны: ни один релей не ответил (релеев: 0 из 1)');
    await note('chat', 'Подтянуть историю', 'История не прочитана: ни один релей не ответил (релеев: 0 из 1)');

    // The relay table fits its box at 920×620 whatever the address: «удалить» whole on every row.
    await page.locator('.nav-item[data-view="relays"]').click();
    await page.locator('.mk-relays tbody tr[data-id]').nth(2).waitFor();
    const fit = await page.evaluate(() => {
      const box = document.querySelector('.mk-relay-list');
      return { table: document.querySelector('.mk-relays .mk-table').getBoundingClientRect().width, box: box.clientWidth, sideways: box.scrollWidth - box.clientWidth };
    });
    assert.ok(fit.table <= fit.box + 0.5 && fit.sideways <= 0, `the table ${fit.table} px wide in a ${fit.box} px box`);
    const removes = page.locator('.mk-relays tbody tr[data-id]').getByRole('button', { name: 'удалить' });
    assert.equal(await removes.count(), 3);
    for (let i = 0; i < 3; i++) assert.equal(await wholeInView(removes.nth(i)), true, `«удалить» of row ${i + 1} is cut`);
    assert.deepEqual(await page.locator('.mk-relays tbody tr[data-id] td:first-child').allTextContents(),
      [dead, long[0], 'ws://u:***@no-such-host.invalid:7777']);
    // Both go again before anything would ask for them.
    for (let i = 0; i < 2; i++) {
      await page.locator('.mk-relays tbody tr[data-id]').nth(1).getByRole('button', { name: 'удалить' }).click();
      await page.getByRole('button', { name: 'Да, удалить' }).click();
      await page.waitForFunction((n) => document.querySelectorAll('.mk-relays tbody tr[data-id]').length === n && !document.querySelector('.mk-relays button:disabled'), 2 - i);
    }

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

    // The wizard's last step publishes the same way.
    await node.call('ui_prefs_set', { wizardDone: false, wizardStep: 6, wizardRole: 'worker' });
    const wizard = await suite.ui.open(null, { bridge: (p) => node.install(p), viewport: { width: 920, height: 620 }, ready: '.wizard-frame' });
    await wizard.getByRole('button', { name: 'Опубликовать карточку' }).click();
    const published = wizard.locator('[data-msg="publish"]');
    await published.waitFor();
    assert.equal(await published.getAttribute('class'), 'warn-msg');
    assert.ok((await published.textContent()).startsWith('Карточка не опубликована: ни один релей не принял (принято релеями: 0 из 1)'));
    assert.equal(await wholeInView(published), true);
    await wizard.close();
  } finally {
    await node.stop();
  }
});
