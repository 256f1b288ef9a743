// The built web UI served on 127.0.0.1 and opened in Debian's Chromium against a stub bridge
// whose answers come from a state object and per-test handlers.
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

const dist = process.env.TW_BINARY_DIR && join(process.env.TW_BINARY_DIR, 'ui-dist');
const shots = process.env.TW_BINARY_DIR && join(process.env.TW_BINARY_DIR, 'ui-shots');
export const skip = !dist || !existsSync(join(dist, 'index.html')) || !existsSync('/usr/bin/chromium') ? 'UI build or chromium missing' : false;

export const NPUB = 'npub1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sgkz0w';
export const OWN = 'ab'.repeat(32);

export async function startUi() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '') || 'index.html';
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file)) { res.writeHead(404); res.end(); return; }
    const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }[extname(file)] ?? 'application/octet-stream';
    res.writeHead(200, { 'content-type': type });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  mkdirSync(shots, { recursive: true });

  // Opens the app unlocked on the given view (window size and time zone may be given). `handlers` is a page function run after the stub is
  // in place; it may put functions (args, state) => result into window.__handlers. `bridge`,
  // when given, puts another bridge into the page in place of the stub (state is then unused).
  async function open(state, { view, side, handlers, storage, bridge, viewport = { width: 1280, height: 900 }, timezoneId = 'UTC', ready = 'nav' } = {}) {
    const page = await browser.newPage({ viewport, timezoneId });
    page.setDefaultTimeout(90_000);  // a loaded machine runs other suites beside this one
    // A toast stays until clicked or replaced: no step races its 8 s.
    await page.addInitScript(() => { window.__twHoldToasts = true; });
    if (side) await page.addInitScript((v) => localStorage.setItem('tarnwick_side', v), side);
    if (storage) await page.addInitScript((kv) => { for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v); }, storage);
    if (bridge) await bridge(page);
    else await page.addInitScript(stubBridge, state);
    if (handlers) await page.addInitScript(handlers);
    await page.goto(base);
    await page.locator(ready).waitFor();
    if (view) await page.locator(`.nav-item[data-view="${view}"]`).click();
    return page;
  }

  return {
    open,
    shot: (page, name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true }),
    async close() {
      await browser.close();
      server.close();
    },
  };
}

// Runs in the page: answers from __handlers, then state.fail (rejects with the text), then
// state.answers, then the frame's start commands; logs every call; lets the test emit events.
function stubBridge(initial) {
  const s = (window.__stub = initial);
  window.__calls = [];
  window.__handlers = {};
  const listeners = new Map();
  const gates = {};
  window.__hold = (cmd) => { gates[cmd] = []; };
  window.__release = (cmd) => { const g = gates[cmd]; delete gates[cmd]; g.forEach((f) => f()); };
  const answer = (cmd, args) => {
    const h = window.__handlers[cmd];
    if (h) return h(args, s);
    if (s.fail && cmd in s.fail) throw s.fail[cmd];
    if (s.answers && cmd in s.answers) return structuredClone(s.answers[cmd]);
    switch (cmd) {
      case 'lock_status': return structuredClone(s.lock);
      case 'ui_prefs_get': return structuredClone(s.prefs);
      case 'notify_settings_get': return { desktop: false, chat: false, requests: false, quals: false, sound: false };
      case 'node_overview': return structuredClone(s.overview);
      case 'node_readiness': throw 'нет';
      default: throw `Command ${cmd} not found`;
    }
  };
  window.__TW__ = {
    invoke(cmd, args) {
      window.__calls.push([cmd, structuredClone(args)]);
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
}

export function node({ role = 'worker', answers = {}, fail = {} } = {}) {
  return {
    lock: { keystore: true, npub: NPUB, pubkey: OWN, unlocked: true },
    prefs: {
      role, roleLabel: role, roleSetAt: '2026-01-05T10:00:00+00:00', wizardDone: true, wizardStep: 6, wizardSteps: 6,
      wizardRole: role, existingNode: true, keystore: true, npub: NPUB, profileHeadline: '',
    },
    overview: {
      info: { name: 'tarnwick Node', version: '0.19.2', schema: 16, dbPath: '/d/tarnwick.db' },
      relays: { total: 1, online: 1, read: 1, write: 1 },
      counts: { events: 0, inboxUnread: 0, chatUnread: 0, ordersActive: 0, ordersCompleted: 0, grantsActive: 0, trustEvents: 0, packFiles: 0 },
      trust: { score: 50, level: 'Newcomer', components: [], note: '' },
    },
    answers, fail,
  };
}

// Calls of one command (their argument objects), and all command names in order.
export const callsOf = (page, cmd) => page.evaluate((c) => window.__calls.filter(([n]) => n === c).map(([, a]) => a), cmd);
export const callNames = (page) => page.evaluate(() => window.__calls.map(([n]) => n));
export const emit = (page, ev, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [ev, payload]);

// Fixtures.
export const key = (c) => c.repeat(64);
export function hit(over = {}) {
  return {
    pubkey: key('1'), npub: 'npub1' + 'x'.repeat(58), did: null, headline: 'Инженер данных Python', about: 'о себе',
    roles: ['data engineer'], skills: ['python', 'sql'], location: 'Казань', remote: true, salary: 'от 200 000 ₽',
    createdAt: 1767225600, relay: 'ws://127.0.0.1:7000', eventId: 'e'.repeat(64), verified: true, moderation: [],
    rank: 0, pictureRef: null, matchMode: 'full', qualifications: [], side: 'worker', rating: 0, ratingCount: 0,
    quality: 0, newcomer: false, ...over,
  };
}
export function grant(over = {}) {
  return {
    id: 'g1', role: 'received', peer: key('1'), peerNpub: 'npub1peer', npub: '', scope: ['summary', 'experience'],
    state: 'active', expiresAt: '2099-01-01T00:00:00+00:00', createdAt: '2026-01-01T00:00:00+00:00', packId: 'p1',
    eventId: 'e'.repeat(64), files: [], ranges: {}, ...over,
  };
}
export function incoming(over = {}) {
  return {
    id: 'r1', fromPubkey: key('2'), npub: 'npub1employer' + 'q'.repeat(40), scope: ['summary', 'experience', 'education'],
    purpose: 'Вакансия в штат', state: 'pending', createdAt: '2026-01-02T09:30:00+00:00', expiresAt: 4102444800,
    eventId: 'f'.repeat(64), ...over,
  };
}
export function outgoing(over = {}) {
  return {
    id: 'o1', candidate: key('1'), candidateNpub: 'npub1cand', scope: ['experience'], purpose: '', state: 'sent',
    createdAt: '2026-01-03T10:00:00+00:00', expiresAt: 4102444800, grantId: null, ...over,
  };
}
export const summary = (text = 'принято 1 из 1') => ({ okCount: 1, total: 1, readBack: 1, summary: text, relays: [] });
