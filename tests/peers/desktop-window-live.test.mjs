// The real desktop window under Xvfb with a real relay on 127.0.0.1 and twctl peers: the
// first-run wizard clicked through, then a request and a grant that arrive live, each pictured
// at the default size and at the minimum one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { ok, password, pk, sk } from './lib/exchange-peer.mjs';
import { startPeer } from './lib/peer-process.mjs';

const bin = process.env.TW_BINARY_DIR;
const probe = bin && join(bin, 'tw_desktop_probe');
const hasX = spawnSync('sh', ['-c', 'command -v xvfb-run && command -v dbus-run-session']).status === 0;
const skip = !probe || !existsSync(probe) || !hasX ? 'desktop probe or Xvfb tools missing' : false;

let relay;
const dirs = [];
before(async () => {
  if (!skip) relay = await startPeer('real-relay.mjs', ['--count', '1', '--auth']);
});
after(async () => {
  await relay?.stop();
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

function tempDir() {
  const d = mkdtempSync(join(tmpdir(), 'tw-window-live-'));
  dirs.push(d);
  return d;
}

// Runs the probe's steps in a fresh X server and session bus, handing each step's line to
// `onStep` as it comes (the test acts on the network between steps); gives all lines at the end.
function runSteps(steps, env, onStep) {
  const file = join(tempDir(), 'steps.json');
  writeFileSync(file, JSON.stringify(steps));
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--',
    probe, 'steps', file, env.SHOTS], {
    env: { ...process.env, NO_AT_BRIDGE: '1', ASAN_OPTIONS: 'detect_leaks=0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const lines = [];
  const acting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.startsWith('{')) return;
    const j = JSON.parse(line);
    lines.push(j);
    acting.push(Promise.resolve().then(() => onStep(j)));
  });
  const timer = setTimeout(() => child.kill('SIGKILL'), 240_000);
  return new Promise((resolve) => child.on('close', async (status) => {
    clearTimeout(timer);
    // A failed action shows in the steps that waited for it; its own error is given too.
    const errors = (await Promise.allSettled(acting)).filter((r) => r.status === 'rejected').map((r) => String(r.reason));
    resolve({ status, stderr, errors, steps: Object.fromEntries(lines.map((j) => [j.step, j])) });
  }));
}

// Page helpers: waiting (long waits for what crosses the network), clicks by label, typing as
// input events do, and the layout facts read from the page. A failed step marks the page, so
// the steps after it end at once instead of waiting out their time.
const HELPERS = `
  if (window.__stepFailed) throw new Error('пропущен после ошибки');
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (f, what, ms = 20000) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) { const v = f(); if (v) return v; }
    throw new Error('не дождался: ' + what);
  };
  const painted = async () => { await sleep(300); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); };
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text && !b.disabled);
  const press = async (text) => (await until(() => button(text), text)).click();
  const type = (el, value) => { el.value = value; el.dispatchEvent(new Event('input', { bubbles: true })); };
  const step = (id) => until(() => document.querySelector('.wizard-frame[data-step="' + id + '"]'), 'шаг ' + id);
  const sized = (w, h) => until(() => window.innerWidth === w && window.innerHeight === h, w + '×' + h);
  const inView = (e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight + 1 && r.right <= window.innerWidth + 1;
  };
  const text = (sel) => document.querySelector(sel)?.textContent.trim() ?? null;
  const facts = (toastText) => {
    const main = document.querySelector('main');
    const toast = [...document.querySelectorAll('.toast')].find((t) => t.textContent.includes(toastText));
    return JSON.stringify({
      width: window.innerWidth, height: window.innerHeight,
      view: document.querySelector('.view')?.dataset.view,
      sideways: main.scrollWidth - main.clientWidth + Math.max(0, document.documentElement.scrollWidth - window.innerWidth),
      toast: !!toast, toastInView: !!toast && inView(toast),
      pill: text('.pill[title="непрочитанные заявки"]'),
      pillInView: inView(document.querySelector('.pill[title="непрочитанные заявки"]')),
      inbox: text('.nav-item[data-view="inbox"] .count'),
      resumes: text('.nav-item[data-view="resumes"] .count'),
      grant: !!document.querySelector('.mk-grant') && inView(document.querySelector('.mk-grant')),
      funnel: [...document.querySelectorAll('[data-funnel] b')].map((b) => b.textContent).join(' '),
    });
  };
`;
const guarded = (js) => `${HELPERS}
  try { ${js} } catch (e) { window.__stepFailed = true; throw e; }`;

const REQUEST_TOAST = 'Новая заявка на доступ';
const GRANT_TOAST = 'Получен грант доступа';

test('after the wizard a request and then an employer\'s grant arrive live in the real window, at both sizes', { skip, timeout: 300_000 }, async () => {
  const [url] = relay.info.urls;
  const shots = join(bin, 'ui-shots');
  mkdirSync(shots, { recursive: true });
  // The window's data directory holds only the loopback relay: no key, the wizard not begun.
  const home = tempDir();
  const data = join(home, 'ruz.izazover.evov');
  mkdirSync(data, { recursive: true });
  await ok(data, ['relays-replace', '--url', url]);
  // Peers: an employer who asks the window's user, and a candidate whom the window asks later.
  const peer = async (secret) => {
    const d = tempDir();
    await ok(d, ['identity-import', '--secret', secret, '--password', password]);
    await ok(d, ['relays-replace', '--url', url]);
    return d;
  };
  const peers = Promise.all([peer(sk.emp), peer(sk.cand)]).then(async ([emp, cand]) => {
    await ok(cand, ['pack-set', '--password', password, '--summary', 'Кратко: инженер']);
    return { emp, cand };
  });

  const steps = [
    // As a new user: welcome, role, the key restored from its nsec, the card and relays left
    // as they are, the desktop opened; then the watcher is live on the relay.
    { name: 'wizard', js: guarded(`
      window.__twHoldToasts = true;  // the toasts are looked at after slow steps and resizes
      await step('welcome');
      await press('Начать настройку');
      await step('role');
      (await until(() => document.querySelector('.role-card[data-role="worker"]'), 'роль')).click();
      await press('Дальше');
      await step('identity');
      await press('Восстановить из nsec');
      type(await until(() => document.querySelector('input[name="secret"]'), 'поле nsec'), ${JSON.stringify(sk.other)});
      type(document.querySelector('input[name="password"]'), ${JSON.stringify(password)});
      type(document.querySelector('input[name="password2"]'), ${JSON.stringify(password)});
      await press('Восстановить ключ');
      await until(() => document.body.textContent.includes('Ключ восстановлен'), 'ключ', 60000);
      await press('Дальше');
      await step('profile');
      await press('Пропустить');
      await step('relays');
      await press('Дальше');
      await step('privacy');
      await press('Дальше');
      await step('ready');
      await press('Открыть рабочий стол');
      await until(() => document.querySelector('nav'), 'рабочий стол');
      await until(() => text('.pill[title^="релеи онлайн"]')?.endsWith('1/1'), 'приём онлайн', 60000);
      return 'ok';`) },
    { name: 'window-live-request-default', shot: true, js: guarded(`
      await until(() => text('.pill[title="непрочитанные заявки"]') === '✉ 1' && document.querySelector('.toast'), 'заявка', 90000);
      await painted();
      return facts(${JSON.stringify(REQUEST_TOAST)});`) },
    { name: 'window-live-request-minimum', shot: true, size: [920, 620], js: guarded(`
      await sized(920, 620);
      await painted();
      return facts(${JSON.stringify(REQUEST_TOAST)});`) },
    // The role becomes «работодатель» on the settings screen; the node asks the candidate.
    { name: 'employer', js: guarded(`
      document.querySelector('.nav-item[data-view="settings"]').click();
      (await until(() => document.querySelector('.view[data-view="settings"] .role-card[data-role="employer"]'), 'настройки')).click();
      await until(() => document.querySelector('.nav-item[data-view="resumes"]'), 'экраны работодателя');
      await __TW__.invoke('request_send', { password: '', candidate: ${JSON.stringify(pk.cand)}, scope: ['summary'], purpose: 'Заявка из окна', ttlSeconds: null });
      return 'ok';`) },
    { name: 'window-live-grant-minimum', shot: true, js: guarded(`
      await until(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes(${JSON.stringify(GRANT_TOAST)}))
        && text('.nav-item[data-view="resumes"] .count') === '1', 'грант', 90000);
      // The hiring funnel on the desktop follows the same refresh as the counts.
      await until(() => document.querySelector('[data-funnel="opened"] b')?.textContent === '1', 'воронка', 5000).catch(() => {});
      await painted();
      return facts(${JSON.stringify(GRANT_TOAST)});`) },
    { name: 'window-live-grant-default', shot: true, size: [1200, 780], js: guarded(`
      await sized(1200, 780);
      await painted();
      return facts(${JSON.stringify(GRANT_TOAST)});`) },
    // The toast opens «Резюме», which shows the grant and clears the count.
    { name: 'window-live-resumes-default', shot: true, js: guarded(`
      (document.querySelector('.toast') ?? document.querySelector('.nav-item[data-view="resumes"]')).click();
      await until(() => document.querySelector('.mk-grant') && !document.querySelector('.nav-item[data-view="resumes"] .count')
        && text('.pill[title="непрочитанные заявки"]') === '✉ 0', 'резюме');
      await painted();
      return facts('');`) },
    { name: 'window-live-resumes-minimum', shot: true, size: [920, 620], js: guarded(`
      await sized(920, 620);
      await painted();
      return facts('');`) },
  ];

  const r = await runSteps(steps, { SHOTS: shots, XDG_DATA_HOME: home }, async (line) => {
    if (line.result.startsWith('JSERROR')) return;
    if (line.step === 'wizard') {
      const { emp } = await peers;
      await ok(emp, ['request-access', '--password', password, '--peer', pk.other, '--scope', 'summary', '--purpose', 'Сразу после мастера']);
    } else if (line.step === 'employer') {
      const { cand } = await peers;
      const mine = (await ok(cand, ['requests-fetch', '--password', password])).find((q) => q.purpose === 'Заявка из окна');
      assert.ok(mine, 'the window\'s request did not reach the candidate');
      await ok(cand, ['request-approve', '--password', password, '--request', mine.id, '--scope', 'summary']);
    }
  });
  assert.deepEqual(r.errors, []);
  assert.equal(r.status, 0, r.stderr.slice(-3000));
  for (const s of steps) {
    const got = r.steps[s.name];
    assert.ok(got && !got.result.startsWith('JSERROR'), `${s.name}: ${got?.result ?? 'no line'}`);
    if (s.name === 'wizard' || s.name === 'employer') continue;
    const f = JSON.parse(got.result);
    assert.equal(got.shot, true, `${s.name}: no picture`);
    assert.deepEqual([f.width, f.height], s.name.endsWith('-default') ? [1200, 780] : [920, 620], s.name);
    assert.equal(f.sideways, 0, `${s.name}: sideways scroll`);
    assert.equal(f.pillInView, true, `${s.name}: "✉" out of sight`);
    r.steps[s.name] = f;
  }
  // The request: its toast and count on the desktop the wizard opened, the chat never visited.
  for (const name of ['window-live-request-default', 'window-live-request-minimum']) {
    const f = r.steps[name];
    assert.equal(f.view, 'overview', name);
    assert.deepEqual([f.toast, f.toastInView, f.pill, f.inbox], [true, true, '✉ 1', '1'], `${name}: ${JSON.stringify(f)}`);
  }
  // The grant: its toast, "✉", the «Резюме» count and the desktop's hiring funnel (indexed,
  // sent, waiting, opened); then «Резюме» shows it and clears both counts.
  for (const name of ['window-live-grant-minimum', 'window-live-grant-default']) {
    const f = r.steps[name];
    assert.deepEqual([f.toast, f.toastInView, f.pill, f.resumes, f.inbox], [true, true, '✉ 1', '1', null], `${name}: ${JSON.stringify(f)}`);
    assert.match(f.funnel, /^0 1 \d 1$/, `${name}: the funnel missed the request or the grant`);
  }
  for (const name of ['window-live-resumes-default', 'window-live-resumes-minimum']) {
    const f = r.steps[name];
    assert.deepEqual([f.view, f.grant, f.pill, f.resumes], ['resumes', true, '✉ 0', null], `${name}: ${JSON.stringify(f)}`);
  }
});
