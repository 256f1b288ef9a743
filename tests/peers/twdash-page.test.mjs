// The dashboard page in headless Chromium: it renders, and texts that a spammer controls
// (a moderation reason, an action, the relay's name) show as text and run nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { runProgram } from './lib/peer-process.mjs';

const twdash = path.join(process.env.TW_BINARY_DIR, 'twdash');
const KEY = 'ab'.repeat(32);
const EVIL = `<script>window.__pwned = 'script'</script>"><img src=x onerror="window.__pwned='img'">'&`;

let browser;
let dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-twdash-'));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
});
after(async () => {
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const jsonl = (rows) => rows.map((r) => JSON.stringify(r) + '\n').join('');

test('the page renders and shows hostile texts as text', async () => {
  const now = Math.floor(Date.now() / 1000);
  const state = path.join(dir, 'state');
  fs.mkdirSync(state);
  fs.writeFileSync(path.join(state, 'journal.jsonl'), jsonl([
    { ts: now - 60, action: 'accept', pubkey: KEY },
    { ts: now - 50, action: 'reject', reason: 'pow: нужно 20 бит', pubkey: KEY },
    { ts: now - 40, action: 'reject', reason: EVIL, pubkey: KEY },
    { ts: now - 30, action: 'moderate', reason: `block: ${EVIL}`, pubkey: KEY },
    { ts: now - 20, action: 'moderate', reason: 'pay: пакет', pubkey: KEY },
  ]));
  fs.writeFileSync(path.join(state, 'attestations-published.jsonl'), jsonl([
    { ts: now - 10, action: `x" onmouseover="window.__pwned='attr'`, target: KEY, id: 'c'.repeat(64), ok: true, readBack: true, until: 0 },
    { ts: now - 5, action: 'mute', target: KEY, id: 'd'.repeat(64), ok: true, readBack: false, until: now + 3600 },
  ]));
  fs.writeFileSync(path.join(state, 'state.json'), JSON.stringify({
    blocked: { [KEY]: now - 30 },
    payments: { ['ef'.repeat(32)]: { slots: 100, used: 12, sats: 1000, payer: KEY } },
  }));
  const out = path.join(dir, 'site');
  const relay = '<img src=x onerror="window.__pwned=\'relay\'">relay.example.org';
  const r = await runProgram(twdash, ['--state-dir', state, '--out', out, '--relay', relay]);
  assert.equal(r.code, 0, r.err);

  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await page.goto(pathToFileURL(path.join(out, 'index.html')).href);

  assert.equal(await page.title(), `Модерация релея ${relay}`);
  assert.equal(await page.locator('h1').textContent(), `Модерация релея ${relay}`);
  assert.equal(await page.locator('.grid > .card').count(), 7);
  assert.equal(await page.locator('script').count(), 0);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(dialogs, []);

  // Decisions, newest first: the hostile reason is the cell's text, whole.
  const decisions = page.locator('table').nth(2).locator('tbody tr');
  assert.equal(await decisions.count(), 2);
  assert.equal(await decisions.nth(1).locator('td').nth(3).textContent(), EVIL);
  const reasons = await page.locator('table').first().locator('tbody td:first-child').allTextContents();
  assert.deepEqual(reasons.sort(), ['pow (недостаточно PoW)', 'прочее']);

  // Badges: red for block, default blue for an action that is no class name.
  const badge = (row) => row.locator('span.act').evaluate((e) => [e.className, getComputedStyle(e).backgroundColor]);
  assert.deepEqual(await badge(decisions.nth(1)), ['act block', 'rgb(64, 34, 44)']);
  assert.deepEqual(await badge(decisions.nth(0)), ['act pay', 'rgb(38, 57, 31)']);
  const attestations = page.locator('table').nth(3).locator('tbody tr');
  assert.deepEqual(await badge(attestations.nth(1)), ['act ', 'rgb(34, 49, 74)']);
  assert.equal(await attestations.nth(1).locator('span.act').textContent(), `x" onmouseover="window.__pwned='attr'`);
  await attestations.nth(1).locator('span.act').hover();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await attestations.nth(0).locator('td').nth(3).textContent(), 'опубликовано');
  assert.equal(await attestations.nth(1).locator('td').nth(3).textContent(), 'опубликовано, чтение подтверждено');
  assert.equal(await page.locator('table').nth(4).locator('tbody td').nth(1).textContent(), '12/100');

  const shot = path.join(process.env.TW_BINARY_DIR, 'twdash-page.png');
  await page.screenshot({ path: shot, fullPage: true });
  assert.ok(fs.statSync(shot).size > 10000);
  await page.close();
});
