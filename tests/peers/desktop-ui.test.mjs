// The web UI frame in Chromium against a stub bridge: start, lock screen, wizard or app,
// navigation by role, status upkeep, UI events, notifications and toasts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

const dist = process.env.TW_BINARY_DIR && join(process.env.TW_BINARY_DIR, 'ui-dist');
const shots = process.env.TW_BINARY_DIR && join(process.env.TW_BINARY_DIR, 'ui-shots');
const skip = !dist || !existsSync(join(dist, 'index.html')) || !existsSync('/usr/bin/chromium') ? 'UI build or chromium missing' : false;

const NPUB = 'npub1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sgkz0w';
let server, base, browser;

before(async () => {
  if (skip) return;
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '') || 'index.html';
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file)) { res.writeHead(404); res.end(); return; }
    const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }[extname(file)] ?? 'application/octet-stream';
    res.writeHead(200, { 'content-type': type });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// The stub bridge: answers from window.__stub, logs every call, lets the test emit events.
function stubBridge(initial) {
  const s = (window.__stub = initial);
  window.__calls = [];
  window.__notes = [];
  const listeners = new Map();
  const gates = {};
  window.__hold = (cmd) => { gates[cmd] = []; };
  window.__release = (cmd) => { const g = gates[cmd]; delete gates[cmd]; g.forEach((f) => f()); };
  const answer = (cmd, args) => {
    switch (cmd) {
      case 'lock_status': return structuredClone(s.lock);
      case 'ui_prefs_get': return structuredClone(s.prefs);
      case 'notify_settings_get': if (!s.notify) throw 'нет настроек'; return structuredClone(s.notify);
      case 'node_overview': if (!s.overview) throw 'Command node_overview not found'; return structuredClone(s.overview);
      case 'node_readiness': return structuredClone(s.readiness);
      case 'unlock_session':
        if (args.password !== s.password) throw 'неверный пароль или повреждённый keystore';
        s.lock.unlocked = true; return { pubkey: 'ab'.repeat(32), unlocked: true };
      case 'lock_session': s.lock.unlocked = false; return null;
      case 'identity_create':
        s.lock = { keystore: true, npub: 'npub1new', pubkey: 'ab'.repeat(32), unlocked: true };
        return { nsec: 'nsec1test', status: { keystore: true, npub: 'npub1new', pubkey: 'ab'.repeat(32) } };
      case 'watch_status': if (!s.watch) throw 'Command watch_status not found'; return structuredClone(s.watch);
      case 'watch_start': if (!s.watch) throw 'Command watch_start not found'; s.watch.running = true; return structuredClone(s.watch);
      case 'ui_prefs_set':
        if (args.wizardDone !== null && args.wizardDone !== undefined) s.prefs.wizardDone = args.wizardDone;
        if (args.role) s.prefs.role = args.role;
        return structuredClone(s.prefs);
      default: throw `Command ${cmd} not found`;
    }
  };
  window.__TW__ = {
    invoke(cmd, args) {
      window.__calls.push([cmd, args]);
      return new Promise((resolve, reject) => {
        const go = () => { try { resolve(answer(cmd, args)); } catch (e) { reject(e); } };
        if (gates[cmd]) gates[cmd].push(go); else queueMicrotask(go);
      });
    },
    listen(ev, cb) {
      if (!listeners.has(ev)) listeners.set(ev, new Set());
      listeners.get(ev).add(cb);
      return () => listeners.get(ev).delete(cb);
    },
  };
  window.__emit = (ev, payload) => (listeners.get(ev) ?? []).forEach((cb) => cb(payload));
  window.__listening = (ev) => (listeners.get(ev)?.size ?? 0);
  window.Notification = class {
    static permission = 'granted';
    static requestPermission() { return Promise.resolve('granted'); }
    constructor(title, opts) { window.__notes.push({ title, body: opts?.body }); }
  };
}

const prefs = (over = {}) => ({
  role: 'worker', roleLabel: 'работник', roleSetAt: '2026-01-05T10:00:00+00:00', wizardDone: true, wizardStep: 6,
  wizardSteps: 6, wizardRole: 'worker', existingNode: true, keystore: true, npub: NPUB, profileHeadline: '', ...over,
});
const overview = {
  info: { name: 'tarnwick Node', version: '0.19.2', schema: 16, dbPath: '/d/tarnwick.db' },
  relays: { total: 5, online: 3, read: 4, write: 5 },
  counts: { events: 1, inboxUnread: 2, chatUnread: 0, ordersActive: 0, ordersCompleted: 0, grantsActive: 0, trustEvents: 0, packFiles: 0 },
  trust: { score: 42, level: 'базовый', components: [], note: '' },
};
const readiness = {
  role: 'worker', roleLabel: 'работник', done: 1, total: 2, requiredDone: 1, requiredTotal: 2, percent: 50, next: 'card',
  nextHint: 'Пусто: <b>Навыки</b>', items: [
    { id: 'identity', title: 'Ключ узла создан', hint: 'Ключ есть', done: true, optional: false, view: 'settings', action: 'Ключ и keystore' },
    { id: 'card', title: 'Карточка <i>соискателя</i>', hint: '<script>window.__xss = 1</script>', done: false, optional: false, view: 'profile', action: 'Заполнить карточку' },
  ],
};
const unlockedNode = (over = {}) => ({
  lock: { keystore: true, npub: NPUB, pubkey: 'ab'.repeat(32), unlocked: true },
  prefs: prefs(), notify: { desktop: true, chat: true, requests: true, quals: true, sound: false },
  overview, readiness, password: 'пароль-узла', ...over,
});

async function newPage() {
  const page = await browser.newPage({ viewport: { width: 1200, height: 780 } });
  page.setDefaultTimeout(90_000);  // a loaded machine runs other suites beside this one
  return page;
}

// `hold`: toasts stay until clicked or replaced (the page's `__twHoldToasts`), so a step that
// clicks one never races its 8 s.
async function open(state, { clock = false, side, hold = false } = {}) {
  const page = await newPage();
  if (clock) await page.clock.install();
  if (hold) await page.addInitScript(() => { window.__twHoldToasts = true; });
  if (side) await page.addInitScript((v) => localStorage.setItem('tarnwick_side', v), side);
  await page.addInitScript(stubBridge, state);
  await page.goto(base);
  return page;
}
// An installed clock keeps running with real time: on a loaded machine that alone fires timers
// between steps. Tests that count time stop it once the page is up and move it by hand.
async function freeze(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}
const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter(([n]) => n === c).length, cmd);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

test('loading, lock screen and unlock', { skip }, async () => {
  const page = await newPage();
  await page.addInitScript(stubBridge, unlockedNode({ lock: { keystore: true, npub: NPUB, pubkey: 'ab'.repeat(32), unlocked: false } }));
  await page.addInitScript(() => window.__hold('lock_status'));
  await page.goto(base);
  await page.getByText('Загрузка узла…').waitFor();
  await shot(page, '1-loading');
  await page.evaluate(() => window.__release('lock_status'));

  await page.getByText('личный узел · разблокировка').waitFor();
  assert.equal(await page.locator('.npub').textContent(), NPUB.slice(0, 28) + '…');
  const button = page.getByRole('button', { name: 'Разблокировать' });
  assert.equal(await button.isDisabled(), true);
  assert.equal(await page.locator('nav').count(), 0, 'nothing but the lock screen');
  const field = page.getByPlaceholder('пароль от ключа');
  assert.equal(await field.evaluate((e) => e === document.activeElement), true);
  await field.fill('не тот');
  await field.press('Enter');
  await page.getByText('неверный пароль или повреждённый keystore').waitFor();
  assert.equal(await field.inputValue(), 'не тот');
  await shot(page, '2-lock-error');

  await field.fill('пароль-узла');
  await button.click();
  await page.locator('nav').waitFor();
  assert.equal(await page.locator('header h1').textContent(), 'Рабочий стол');
  assert.ok((await calls(page, 'node_overview')) >= 1, 'unlocking refreshes the overview');
  await shot(page, '3-app-worker');
  await page.close();
});

test('wizard or application by the stored preferences; no key means no lock screen', { skip }, async () => {
  const fresh = unlockedNode({ lock: { keystore: false, npub: null, pubkey: null, unlocked: false }, prefs: prefs({ wizardDone: false, keystore: false, role: null }) });
  let page = await open(fresh);
  await page.getByText('мастер первого запуска').waitFor();
  await shot(page, '4-wizard');
  await page.getByRole('button', { name: 'Пропустить мастер' }).click();
  await page.locator('nav').waitFor();
  assert.equal(await page.getByRole('button', { name: '🔒 Заблокировать' }).count(), 0);
  await page.close();

  page = await open(unlockedNode());
  await page.locator('nav').waitFor();
  assert.equal(await page.getByRole('button', { name: '🔒 Заблокировать' }).count(), 1);
  await page.close();
});

test('navigation, titles and the mode switch follow the role', { skip }, async () => {
  const items = (page) => page.locator('.nav-item').evaluateAll((els) => els.map((e) => e.dataset.view));
  let page = await open(unlockedNode());
  await page.locator('nav').waitFor();
  assert.deepEqual(await items(page), ['overview', 'profile', 'pack', 'inbox', 'chat', 'orders', 'trust', 'search', 'relays', 'ai', 'settings']);
  await page.locator('.nav-item[data-view="search"]').focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('header h1').textContent(), 'Рынок');
  assert.equal(await page.locator('.nav-item[data-view="inbox"] .count').textContent(), '2');
  assert.match(await page.locator('.foot').textContent(), /релеев онлайн: —.*с записью \(публикация\): 5 из 5.*SQLite · schema v16 · 0\.19\.2.*режим: работник · с 05\.01\.2026/);
  await page.getByRole('button', { name: '👤 работник' }).click();
  assert.equal(await page.locator('header h1').textContent(), 'Настройки');
  await page.close();

  page = await open(unlockedNode({ prefs: prefs({ role: 'employer', roleLabel: 'работодатель' }) }));
  await page.locator('nav').waitFor();
  assert.deepEqual(await items(page), ['overview', 'search', 'requests', 'resumes', 'chat', 'orders', 'trust', 'company', 'pack', 'relays', 'ai', 'settings']);
  await page.locator('.nav-item[data-view="trust"]').click();
  assert.equal(await page.locator('header h1').textContent(), 'Репутация контрагентов');
  await shot(page, '5-app-employer');
  await page.close();

  page = await open(unlockedNode({ prefs: prefs({ role: 'both', roleLabel: 'две стороны' }) }), { side: 'employer' });
  await page.locator('nav').waitFor();
  assert.equal(await page.locator('.view').getAttribute('data-side'), 'employer');
  assert.equal((await items(page)).length, 14);
  await page.locator('.nav-item[data-view="chat"]').click();
  await page.getByRole('button', { name: '👤 работник' }).click();
  assert.equal(await page.locator('.view').getAttribute('data-view'), 'overview');
  assert.equal(await page.locator('.view').getAttribute('data-side'), 'worker');
  assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick_side')), 'worker');
  await page.close();
});

test('status upkeep and the debounced refresh', { skip }, async () => {
  const page = await newPage();
  await page.clock.install();
  // Only the test's own focus and visibility events count: the browser's real ones are dropped.
  await page.addInitScript(() => {
    const drop = (e) => { if (e.isTrusted) e.stopImmediatePropagation(); };
    window.addEventListener('focus', drop, true);
    document.addEventListener('visibilitychange', drop, true);
  });
  await page.addInitScript(stubBridge, unlockedNode());
  await page.goto(base);
  await page.locator('nav').waitFor();
  await page.waitForFunction(() => window.__listening('app-event') === 1);
  await freeze(page);
  const status0 = await calls(page, 'lock_status');
  await page.clock.runFor(30_000);
  assert.equal(await calls(page, 'lock_status'), status0 + 1, 'one status call per 30 s');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await calls(page, 'lock_status'), status0 + 2, 'focus asks for the status');

  const overview0 = await calls(page, 'node_overview');
  for (let i = 0; i < 10; i++) {
    await page.evaluate(() => window.__emit('app-event', { kind: 'other', title: 't', body: 'b', peer: '', at: '' }));
    await page.clock.runFor(100);
  }
  await page.clock.runFor(400);  // 1.4 s after the first event
  assert.equal(await calls(page, 'node_overview'), overview0, 'nothing before 1.5 s');
  await page.clock.runFor(100);
  assert.equal(await calls(page, 'node_overview'), overview0 + 1, 'ten events, one refresh');

  // The guard ended the session: the next poll shows the lock screen and events stop.
  await page.evaluate(() => { window.__stub.lock.unlocked = false; });
  await page.clock.runFor(30_000);
  await page.getByText('личный узел · разблокировка').waitFor();
  await page.clock.resume();  // effect clean-ups wait for a frame
  await page.waitForFunction(() => window.__listening('app-event') === 0);
  await page.close();
});

test('notification rules by kind, toasts, and remote text shown as text', { skip }, async () => {
  const page = await open(unlockedNode({ notify: { desktop: true, chat: false, requests: true, quals: true, sound: false } }), { clock: true });
  await page.locator('nav').waitFor();
  await page.waitForFunction(() => window.__listening('app-event') === 1);
  await freeze(page);
  const emit = (e) => page.evaluate((ev) => window.__emit('app-event', { peer: 'ab'.repeat(32), at: '', ...ev }), e);

  await emit({ kind: 'chat', title: 'Новое сообщение', body: 'привет' });
  await emit({ kind: 'other', title: 'Иное', body: 'x' });
  await page.clock.runFor(100);
  assert.equal(await page.locator('.toast').count(), 0, 'chat is off, other kinds never pass');
  assert.equal(await page.evaluate(() => window.__notes.length), 0);

  const markup = '<img src=x onerror="window.__xss = 1">Заявка';
  await emit({ kind: 'grant', title: markup, body: '<b>жирный?</b>' });
  await page.locator('.toast').waitFor();
  assert.equal(await page.locator('.toast b').textContent(), markup);
  assert.equal(await page.locator('.toast img').count(), 0);
  assert.equal(await page.locator('.toast div').textContent(), '<b>жирный?</b>');
  assert.deepEqual(await page.evaluate(() => window.__notes), [{ title: markup, body: '<b>жирный?</b>' }]);
  await shot(page, '6-toast-markup');

  // The readiness texts from the node are text too.
  assert.equal(await page.locator('li[data-item="card"] .item-text div').first().textContent(), 'Карточка <i>соискателя</i>');
  assert.equal(await page.locator('.readiness script').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  await page.clock.runFor(7_000);
  await emit({ kind: 'qualification', title: 'Квалификация', body: 'новая' });
  await page.clock.runFor(7_000);
  assert.equal(await page.locator('.toast b').textContent(), 'Квалификация', 'a newer event restarts the 8 s');
  await page.clock.runFor(1_100);
  assert.equal(await page.locator('.toast').count(), 0);

  await emit({ kind: 'request', title: 'Заявка', body: 'новая' });
  await page.locator('.toast').click();
  assert.equal(await page.locator('.view').getAttribute('data-view'), 'inbox');
  assert.equal(await page.locator('.toast').count(), 0);
  await page.close();
});

test('a toast opens the screen of its kind that the role has, else the overview', { skip }, async () => {
  // [role, kind, view]: grants show on «Резюме», requests on «Заявки».
  const cases = [
    ['employer', 'grant', 'resumes'], ['both', 'grant', 'resumes'], ['worker', 'grant', 'overview'],
    ['both', 'request', 'inbox'], ['employer', 'request', 'overview'], ['employer', 'chat', 'chat'],
  ];
  for (const [role, kind, view] of cases) {
    const page = await open(unlockedNode({ prefs: prefs({ role }) }), { hold: true });
    await page.locator('nav').waitFor();
    await page.waitForFunction(() => window.__listening('app-event') === 1);
    await page.locator('.nav-item[data-view="trust"]').click();
    await page.evaluate((k) => window.__emit('app-event', { kind: k, title: 'Событие', body: 'b', peer: 'ab'.repeat(32), at: '' }), kind);
    await page.locator('.toast').click();
    assert.equal(await page.locator('.view').getAttribute('data-view'), view, `${role} ${kind}`);
    await page.close();
  }
});

test('the watcher starts on the application screens when it is idle: after the wizard and after unlocking', { skip }, async () => {
  const idle = () => ({ running: false, relays: [{ url: 'ws://r1', state: 'stopped', message: '', lastEventAt: null }], lastEventAt: null, startedAt: null });
  // An unlocked session in the wizard (the key was just made there): nothing starts before it ends.
  let page = await open(unlockedNode({ prefs: prefs({ wizardDone: false, role: null }), watch: idle() }));
  await page.getByText('мастер первого запуска').waitFor();
  await page.getByRole('button', { name: 'Пропустить мастер' }).click();
  await page.locator('nav').waitFor();
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'watch_start'));
  const beforeFinish = await page.evaluate(() => {
    const names = window.__calls.map(([n]) => n);
    return names.slice(0, names.indexOf('ui_prefs_set')).filter((n) => n.startsWith('watch_'));
  });
  assert.deepEqual(beforeFinish, [], 'the wizard itself starts nothing');

  // Running now: a refresh only reads the status.
  await page.getByRole('button', { name: '↻ Обновить' }).click();
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'watch_status').length >= 2);
  assert.equal(await calls(page, 'watch_start'), 1);
  await page.close();

  // Locked: nothing until the unlock; a watcher that already runs is left alone.
  page = await open(unlockedNode({ lock: { keystore: true, npub: NPUB, pubkey: 'ab'.repeat(32), unlocked: false }, watch: idle() }));
  await page.getByPlaceholder('пароль от ключа').fill('пароль-узла');
  assert.equal(await calls(page, 'watch_status') + await calls(page, 'watch_start'), 0);
  await page.getByPlaceholder('пароль от ключа').press('Enter');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'watch_start'));
  await page.close();

  // A skipped wizard without a key: the key made on «Настройки» unlocks the session, and the watcher starts.
  page = await open(unlockedNode({ lock: { keystore: false, npub: null, pubkey: null, unlocked: false }, watch: idle() }));
  await page.locator('.nav-item[data-view="settings"]').click();
  await page.locator('input[name="password"]').fill('пароль-узла');
  await page.locator('input[name="password2"]').fill('пароль-узла');
  await page.getByRole('button', { name: 'Создать ключ secp256k1' }).click();
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'watch_start'));
  await page.close();

  page = await open(unlockedNode({ watch: { ...idle(), running: true } }));
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'watch_status'));
  await page.getByRole('button', { name: '↻ Обновить' }).click();
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'watch_status').length >= 2);
  assert.equal(await calls(page, 'watch_start'), 0);
  await page.close();
});

test('a failing overview puts the banner up and the foot says the core does not answer', { skip }, async () => {
  const page = await open(unlockedNode({ overview: null }));
  await page.locator('.banner').waitFor();
  assert.match(await page.locator('.banner').textContent(), /Command node_overview not found/);
  assert.equal(await page.locator('.foot').textContent(), 'ядро не отвечаетрежим: работник · с 05.01.2026');
  await shot(page, '7-banner');
  await page.close();
});
