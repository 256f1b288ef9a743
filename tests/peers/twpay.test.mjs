// twpay against a loopback LNbits stand-in: the request it sends, the inbox line it appends,
// and the messages for refused or malformed answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startLnbitsMock, INVOICE_KEY } from './lnbits-mock.mjs';
import { runProgram } from './lib/peer-process.mjs';

const twpay = path.join(process.env.TW_BINARY_DIR, 'twpay');
let lnbits;
const dirs = [];

before(async () => { lnbits = await startLnbitsMock(); });
after(async () => {
  await lnbits?.close();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

function stateDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-twpay-'));
  dirs.push(d);
  return d;
}

function env(extra) {
  const e = { ...process.env };
  for (const k of ['LNBITS_URL', 'LNBITS_INVOICE_KEY', 'HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy',
    'ALL_PROXY', 'all_proxy']) delete e[k];
  return { ...e, ...extra };
}

const issue = (dir, url, key, args = []) =>
  runProgram(twpay, ['issue', '--state-dir', dir, ...args],
    { env: env({ ...(url !== undefined && { LNBITS_URL: url }), ...(key !== undefined && { LNBITS_INVOICE_KEY: key }) }) });

test('an invoice through LNbits: request, printed result and inbox line', async () => {
  const dir = stateDir();
  const seen = lnbits.requests.length;
  // A proxy in the environment is never used: the request goes straight to the server.
  const r = await runProgram(twpay, ['issue', '--state-dir', dir, '--sats', '2100', '--slots', '7', '--note', 'весна', '--days', '2'],
    { env: env({ LNBITS_URL: `${lnbits.baseUrl}/ok//`, LNBITS_INVOICE_KEY: INVOICE_KEY, HTTP_PROXY: 'http://127.0.0.1:9', http_proxy: 'http://127.0.0.1:9' }) });
  assert.equal(r.code, 0, r.err);
  assert.equal(lnbits.requests.length, seen + 1);
  const req = lnbits.requests.at(-1);
  assert.equal(req.method, 'POST');
  assert.equal(req.url, '/ok/api/v1/payments');
  assert.equal(req.headers['x-api-key'], INVOICE_KEY);
  assert.equal(req.headers['content-type'], 'application/json');
  assert.equal(req.body, '{"amount":2100,"memo":"tarnwick relay: 7 публикаций (весна)","out":false}');

  const out = JSON.parse(r.out);
  assert.equal(r.out, JSON.stringify(out, null, 2) + '\n');
  assert.deepEqual(Object.keys(out), ['bolt11', 'expiresAt', 'hint', 'inbox', 'paymentHash', 'provider', 'sats', 'slots']);
  assert.equal(out.provider, 'lnbits');
  assert.match(out.bolt11, /^lnbcrt21u1pjtest/);
  assert.equal(out.hint, 'оплатите счёт, возьмите preimage из кошелька и добавьте тег ["tarnwick-pay", payment_hash, preimage] в первое событие');
  assert.equal(out.inbox, path.join(dir, 'payments-inbox.jsonl'));

  const text = fs.readFileSync(out.inbox, 'utf8');
  const issuedAt = JSON.parse(text).issuedAt;
  assert.ok(out.expiresAt - issuedAt === 2 * 86400 || out.expiresAt - issuedAt === 2 * 86400 - 1);
  assert.equal(text, `{"expiresAt":${out.expiresAt},"issuedAt":${issuedAt},"note":"весна","paymentHash":"${out.paymentHash}","sats":2100,"slots":7}\n`);

  // The listing shows the line next to the plugin's payments.
  fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify({ payments: { [out.paymentHash]: { slots: 7, used: 1, sats: 2100, payer: 'ab' } } }));
  const l = await runProgram(twpay, ['list', '--state-dir', dir, '--json'], { env: env({}) });
  assert.equal(l.code, 0);
  const listing = JSON.parse(l.out);
  assert.deepEqual(listing.issued, [JSON.parse(text)]);
  assert.deepEqual(listing.payments[out.paymentHash], { slots: 7, used: 1, sats: 2100, payer: 'ab' });
});

test('the hash is written as received; an empty key is sent unchanged; no note, no memo suffix', async () => {
  const dir = stateDir();
  const r = await issue(dir, `${lnbits.baseUrl}/odd-hash`, '', ['--days', '0']);
  assert.equal(r.code, 0, r.err);
  const req = lnbits.requests.at(-1);
  assert.equal(req.headers['x-api-key'], '');
  assert.equal(req.body, '{"amount":1000,"memo":"tarnwick relay: 100 публикаций","out":false}');
  assert.equal(fs.readFileSync(path.join(dir, 'payments-inbox.jsonl'), 'utf8'),
    `{"expiresAt":0,"issuedAt":${JSON.parse(fs.readFileSync(path.join(dir, 'payments-inbox.jsonl'))).issuedAt},"note":"","paymentHash":"не hex \\"x\\"","sats":1000,"slots":100}\n`);
});

test('refused and malformed answers fail with exit 1 and leave the inbox alone', async () => {
  const base = lnbits.baseUrl;
  const cases = [
    ['ok', 'wrong-key', `twpay: LNbits: ${base}/ok/api/v1/payments: status code 401`],
    ['server-error', INVOICE_KEY, `twpay: LNbits: ${base}/server-error/api/v1/payments: status code 500`],
    ['missing', INVOICE_KEY, `twpay: LNbits: ${base}/missing/api/v1/payments: status code 404`],
    ['not-json', INVOICE_KEY, 'twpay: LNbits: Failed to read JSON: syntax error at line 1 column 1'],
    ['no-hash', INVOICE_KEY, 'twpay: LNbits: в ответе нет payment_hash'],
    ['hash-number', INVOICE_KEY, 'twpay: LNbits: в ответе нет payment_hash'],
    ['array', INVOICE_KEY, 'twpay: LNbits: в ответе нет payment_hash'],
    ['no-request', INVOICE_KEY, 'twpay: LNbits: в ответе нет payment_request'],
    // A redirect is not followed, and says so.
    ['redirect', INVOICE_KEY, `twpay: LNbits: ${base}/redirect/api/v1/payments: сервер ответил перенаправлением (код 302) на /anykey/api/v1/payments; перенаправления не выполняются`],
    ['huge', INVOICE_KEY, 'twpay: LNbits: тело ответа больше 1048576 байт'],
  ];
  for (const [scenario, key, message] of cases) {
    const dir = stateDir();
    const seen = lnbits.requests.length;
    const r = await issue(dir, `${base}/${scenario}`, key);
    assert.equal(r.code, 1, scenario);
    assert.equal(r.out, '', scenario);
    assert.equal(r.err, message + '\n', scenario);
    assert.equal(lnbits.requests.length, seen + 1, scenario);
    assert.equal(fs.existsSync(path.join(dir, 'payments-inbox.jsonl')), false, scenario);
  }
});

test('the wallet key goes only over https or to this machine', async () => {
  const dir = stateDir();
  for (const url of ['http://192.0.2.10:5000', 'http://lnbits.example.org', 'ftp://127.0.0.1:21', 'not a url']) {
    const r = await issue(dir, url, INVOICE_KEY);
    assert.equal(r.code, 1, url);
    assert.equal(r.err, `twpay: LNbits: ${url.replace(/\/+$/, '')}/api/v1/payments: ключ кошелька отправляется только по https или на адрес loopback\n`, url);
  }
  const local = await issue(dir, `http://localhost:${lnbits.port}/anykey`, INVOICE_KEY);
  assert.equal(local.code, 0, local.err);
});
