// The built web UI in Debian's Chromium against a stub bridge whose answers a test sets per command.
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

export const dist = process.env.TW_BINARY_DIR && join(process.env.TW_BINARY_DIR, 'ui-dist');
export const shots = process.env.TW_BINARY_DIR && join(process.env.TW_BINARY_DIR, 'ui-shots');
export const skip = !dist || !existsSync(join(dist, 'index.html')) || !existsSync('/usr/bin/chromium')
  ? 'UI build or chromium missing' : false;

let server, base, browser;

export async function startUi() {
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
}

export async function stopUi() {
  await browser?.close();
  server?.close();
}

// Runs in the page. `answers[cmd]` is the result, {err} a rejection text, {seq: [...]} one entry per call
// (the last repeats). lock_status and the preferences are kept as state; ui_prefs_set merges what it is given.
function stubBridge(state) {
  const s = (window.__stub = state);
  window.__calls = [];
  const gates = {};
  window.__hold = (cmd) => { gates[cmd] = []; };
  window.__release = (cmd) => { const g = gates[cmd]; delete gates[cmd]; g.forEach((f) => f()); };
  const counts = {};
  const answer = (cmd, args) => {
    if (cmd === 'lock_status') return s.lock;
    if (cmd === 'ui_prefs_get') return s.prefs;
    if (cmd === 'ui_prefs_set' && !(cmd in s.answers)) {
      const p = s.prefs;
      if (args.role != null) { p.role = args.role; p.roleSetAt = '2026-02-01T09:00:00+00:00'; }
      if (args.wizardStep != null) p.wizardStep = Math.min(Math.max(args.wizardStep, 0), 6);
      if (args.wizardRole != null) p.wizardRole = args.wizardRole;
      if (args.wizardDone != null) p.wizardDone = args.wizardDone;
      return p;
    }
    if (!(cmd in s.answers)) throw `Command ${cmd} not found`;
    let a = s.answers[cmd];
    if (a && typeof a === 'object' && Array.isArray(a.seq)) {
      const i = counts[cmd] = (counts[cmd] ?? -1) + 1;
      a = a.seq[Math.min(i, a.seq.length - 1)];
    }
    if (a && typeof a === 'object' && 'err' in a && Object.keys(a).length === 1) throw a.err;
    return a;
  };
  window.__TW__ = {
    invoke(cmd, args) {
      window.__calls.push([cmd, structuredClone(args ?? {})]);
      return new Promise((resolve, reject) => {
        const go = () => { try { resolve(structuredClone(answer(cmd, args ?? {}))); } catch (e) { reject(e); } };
        if (gates[cmd]) gates[cmd].push(go); else queueMicrotask(go);
      });
    },
    listen() { return () => {}; },
  };
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => (s.clipboard ? Promise.resolve() : Promise.reject(new Error('no'))) } });
}

export async function openUi(state, { side } = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.setDefaultTimeout(90_000);  // a loaded machine runs other suites beside this one
  // The page's clock can be held (`holdTime`), and a toast stays until clicked or replaced.
  await page.clock.install();
  await page.addInitScript(() => { window.__twHoldToasts = true; });
  if (side) await page.addInitScript((v) => localStorage.setItem('tarnwick_side', v), side);
  await page.addInitScript(stubBridge, { answers: {}, ...state });
  await page.goto(base);
  return page;
}

// Holds the page's timers (as of a second from now) until `page.clock.resume()`: what shows
// for a while after an action (a badge) is then looked at without racing its time.
export async function holdTime(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

// The argument objects of every call of a command, in order.
export const argsOf = (page, cmd) => page.evaluate((c) => window.__calls.filter(([n]) => n === c).map(([, a]) => a), cmd);
export const lastArgs = async (page, cmd) => (await argsOf(page, cmd)).at(-1);
export const setAnswer = (page, cmd, value) => page.evaluate(([c, v]) => { window.__stub.answers[c] = v; }, [cmd, value]);
export const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
