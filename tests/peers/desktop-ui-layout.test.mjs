// The frame's layout in Chromium at the window's default and minimum sizes: the header on one line,
// no sideways scrolling, each screen opened at its top, long values inside their card, readiness
// items and the wizard's key form in shape, and icons drawn without a colour-emoji font.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { node, skip, startUi } from './lib/ui-stub-market.mjs';

let ui;
before(async () => { if (!skip) ui = await startUi(); });
after(async () => { await ui?.close(); });

const DEFAULT = { width: 1200, height: 780 };
const MINIMUM = { width: 920, height: 620 };

const item = (id, title, done, view, action) => ({ id, title, hint: 'Подсказка к шагу, в одну-две строки текста.', done, optional: false, view, action });
const readiness = {
  role: 'both', roleLabel: 'две стороны', done: 1, total: 4, requiredDone: 1, requiredTotal: 4, percent: 25, next: 'company',
  nextHint: '', counts: {}, profile: { filled: 0, total: 6, missing: [] }, company: { filled: 0, total: 6, missing: [] },
  items: [
    item('identity', 'Ключ узла создан', true, 'settings', 'Ключ и keystore'),
    item('company', 'Карточка компании заполнена', false, 'company', 'Заполнить карточку компании'),
    item('card', 'Карточка соискателя заполнена', false, 'profile', 'Заполнить карточку'),
    item('relays', 'Релеи настроены', false, 'relays', 'Открыть релеи'),
  ],
};
const both = (answers = {}) => node({ role: 'both', answers: { node_readiness: readiness, ...answers } });

// What the layout facts are, read from the page.
function facts(page) {
  return page.evaluate(() => {
    const main = document.querySelector('main');
    const header = document.querySelector('header');
    const kids = [header.querySelector('h1'), ...header.querySelectorAll('.tools > *')].map((e) => e.getBoundingClientRect());
    const box = header.getBoundingClientRect();
    return {
      sideways: main.scrollWidth - main.clientWidth + Math.max(0, document.documentElement.scrollWidth - window.innerWidth),
      oneLine: Math.max(...kids.map((r) => r.top)) < Math.min(...kids.map((r) => r.bottom)),
      inside: kids.every((r) => r.left >= box.left && r.right <= box.right + 0.5),
      scrollTop: main.scrollTop,
    };
  });
}

test('header on one line and no sideways scroll, from the minimum size up, in every role and side', { skip }, async () => {
  for (const viewport of [DEFAULT, MINIMUM]) {
    for (const [role, side] of [['both', 'worker'], ['both', 'employer'], ['worker'], ['employer']]) {
      const state = role === 'both' ? both() : node({ role, answers: { node_readiness: { ...readiness, role } } });
      const page = await ui.open(state, { viewport, side });
      await page.locator('.readiness li').first().waitFor();
      const where = `${role}/${side ?? role} at ${viewport.width}×${viewport.height}`;
      for (const view of ['overview', 'relays', 'settings']) {
        if (view !== 'overview') await page.locator(`.nav-item[data-view="${view}"]`).click();
        const f = await facts(page);
        assert.equal(f.sideways, 0, `${where}, ${view}: sideways scroll`);
        assert.ok(f.oneLine && f.inside, `${where}, ${view}: the header wraps or overflows`);
      }
      // The two sides of «две стороны» say which is which in words at every size.
      for (const word of await page.locator('header .mode-switch .label').all())
        assert.ok((await word.boundingBox()).width > 40, `${where}: a side switch without its word`);
      if (role === 'both' && viewport === DEFAULT) {
        const word = page.locator('header').getByRole('button', { name: '🔒 Заблокировать', exact: true }).locator('.label');
        assert.ok((await word.boundingBox()).width > 50, 'at the default size the lock button keeps its word');
        await ui.shot(page, `layout-header-${side}`);
      }
      await page.close();
    }
  }
});

test('every navigation opens the new screen at its top', { skip }, async () => {
  const page = await ui.open(both({ settings_get: { node_name: 'мой узел' } }), { viewport: DEFAULT, view: 'settings' });
  await page.getByText('Параметры').waitFor();
  const toBottom = () => page.evaluate(() => { const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; return m.scrollTop; });
  assert.ok(await toBottom() > 300, 'the settings screen is taller than the window');
  await page.locator('.nav-item[data-view="overview"]').click();
  assert.equal((await facts(page)).scrollTop, 0);
  assert.ok(await page.getByRole('button', { name: 'Заполнить карточку компании' }).isVisible());
  assert.ok(await page.locator('header h1').isVisible());

  // The mode switch is a navigation too.
  await page.locator('.nav-item[data-view="settings"]').click();
  await toBottom();
  await page.getByRole('button', { name: '🏢 работодатель' }).click();
  assert.equal((await facts(page)).scrollTop, 0);
  await page.close();
});

test('long settings values stay inside the card and can be read whole', { skip }, async () => {
  const token = 'T'.repeat(1800);
  const blob = JSON.stringify({ kind: 's3', endpoint: 'http://127.0.0.1:9000', bucket: 'b'.repeat(300), prefix: 'p/'.repeat(200) }).replace(/ /g, '');
  const chunks = JSON.stringify({ packId: 'f'.repeat(64), chunks: Array.from({ length: 80 }, (_, i) => String(i).padStart(64, 'a')) });
  const page = await ui.open(both({ settings_get: { blob_store: blob, node_name: 'мой узел', pack_chunks: chunks, photo_public_token: token } }),
    { viewport: DEFAULT, view: 'settings' });
  const params = page.locator('[data-params]');
  await params.waitFor();
  await params.scrollIntoViewIfNeeded();
  const overflow = () => params.evaluate((dl) => {
    const card = dl.closest('.card');
    return { card: card.scrollWidth - card.clientWidth, width: card.getBoundingClientRect().width };
  });
  let o = await overflow();
  assert.equal(o.card, 0);
  assert.ok(o.width < DEFAULT.width, `card ${o.width} px wide`);
  assert.equal((await facts(page)).sideways, 0);
  assert.equal(await page.locator('[data-param="node_name"]').textContent(), 'мой узел', 'short values as they are');
  const dd = page.locator('[data-param="photo_public_token"]');
  assert.equal(await dd.locator('span').first().textContent(), 'T'.repeat(160) + '…');
  await ui.shot(page, 'layout-settings-params');

  await dd.getByRole('button', { name: 'показать целиком (1800 симв.)' }).click();
  assert.equal(await dd.locator('span').first().textContent(), token);
  o = await overflow();
  assert.equal(o.card, 0, 'the whole value wraps inside the card');
  assert.equal((await facts(page)).sideways, 0);
  await dd.getByRole('button', { name: 'свернуть' }).click();
  assert.equal(await dd.locator('span').first().textContent(), 'T'.repeat(160) + '…');
  await page.close();
});

test('a readiness item with a long button keeps room for its text; the wizard key form is compact', { skip }, async () => {
  for (const viewport of [DEFAULT, MINIMUM]) {
    const page = await ui.open(both(), { viewport });
    await page.locator('.readiness li[data-item="company"]').waitFor();
    const widths = await page.locator('.readiness li:not(.done) .item-text').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
    assert.ok(Math.min(...widths) >= 180, `readiness text squeezed to ${Math.min(...widths)} px at ${viewport.width}`);
    await page.close();
  }

  const state = node({ role: null });
  state.prefs = { ...state.prefs, role: null, wizardDone: false, wizardStep: 2, wizardRole: 'worker' };
  state.lock = { keystore: false, npub: null, pubkey: null, unlocked: false };
  const page = await ui.open({ ...state, answers: { identity_status: { exists: false } } }, { viewport: DEFAULT, ready: '.wizard-frame' });
  await page.getByRole('heading', { name: 'Ключ узла' }).waitFor();
  const boxes = await page.locator('.wizard-body .field').evaluateAll((els) => els.map((e) => e.getBoundingClientRect()));
  assert.equal(boxes.length, 3);
  for (const b of boxes) assert.ok(b.height < 80, `a field ${b.height} px high`);
  for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i].top - boxes[i - 1].bottom < 30, 'a large gap between fields');
  await ui.shot(page, 'layout-wizard-key');
  await page.close();
});

test('icons are drawn in the page, not left to a colour-emoji font', { skip }, async () => {
  // Characters that a stock Debian without an emoji font shows as empty boxes.
  const boxed = /[\u{1F000}-\u{1FAFF}\u2728\uFE0F\uFF0B]/u;
  const shown = (page) => page.evaluate((src) => {
    const re = new RegExp(src, 'u');
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (n.parentElement.closest('.glyph') || !re.test(n.data)) continue;
      out.push(n.data);
    }
    const blank = [...document.querySelectorAll('.icon')].filter((i) => !i.querySelector('svg') && re.test(i.textContent)).length;
    return { out, blank };
  }, boxed.source);
  const page = await ui.open(both({ chat_conversations: [], watch_status: { running: false, relays: [], lastEventAt: null, startedAt: null } }), { viewport: DEFAULT });
  for (const view of ['overview', 'profile', 'pack', 'inbox', 'company', 'search', 'requests', 'resumes', 'chat', 'orders', 'trust', 'relays', 'ai', 'settings']) {
    await page.locator(`.nav-item[data-view="${view}"]`).click();
    await page.locator(`.view[data-view="${view}"]`).waitFor();
    const r = await shown(page);
    assert.deepEqual(r.out, [], `${view}: text left to an emoji font`);
    assert.equal(r.blank, 0);
  }
  // Every navigation icon is an SVG drawing; its character is still the item's text.
  assert.equal(await page.locator('.nav-item .icon svg').count(), 14);
  assert.match(await page.locator('.nav-item[data-view="search"]').textContent(), /^🔎 Поиск и рынок$/);
  assert.equal(await page.getByRole('button', { name: '👤 работник' }).count(), 1);
  await ui.shot(page, 'layout-icons');
  await page.close();
});
