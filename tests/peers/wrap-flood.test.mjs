// A flood of gift wraps from fresh keys, all dated after a genuine request and a genuine chat
// message sent before it: the fetches page back past the newest 200 wraps and find both. And a
// relay whose pages are full without end: the fetch stops at the page bound with a warning,
// and the next one goes on from where it stopped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { createRumor, createSeal } from 'nostr-tools/nip59';
import * as nip44 from 'nostr-tools/nip44';
import { hexToBytes } from '@noble/hashes/utils.js';
import { runProgram, startPeer } from './lib/peer-process.mjs';

useWebSocketImplementation(WebSocket);

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
const password = 'флуд-пароль';
const candSk = '5a'.repeat(32);
const cand = getPublicKey(hexToBytes(candSk));
const empSk = generateSecretKey();
const emp = getPublicKey(empSk);
// One page of the first poll stage and of the chat fetch is 200 wraps.
const FLOOD = 300;
let relay;
let scripted;
let dir;
let logFile;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-flood-'));
  logFile = path.join(dir, 'relay.log');
  relay = await startPeer('real-relay.mjs', ['--count', '1']);
  scripted = await startPeer('relay.mjs', ['--log', logFile]);
});
after(async () => {
  await relay?.stop();
  await scripted?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function twctlOk(args, home = dir) {
  const r = await runProgram(twctl, ['--data-dir', home, ...args]);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return { value: JSON.parse(r.out), err: r.err };
}

// A NIP-59 wrap to the candidate whose created_at is chosen (a sender may date it up to two days back).
function wrapAt(rumor, senderSk, createdAt) {
  const seal = createSeal(createRumor(rumor, senderSk), senderSk, cand);
  const oneTime = generateSecretKey();
  const content = nip44.encrypt(JSON.stringify(seal), nip44.getConversationKey(oneTime, cand));
  return finalizeEvent({ kind: 1059, created_at: createdAt, tags: [['p', cand]], content }, oneTime);
}

// Request and message ids in the shapes nodes make (others are refused on receipt).
const GENUINE = 'a0'.repeat(8);
const request = (id, employer, createdAt) => ({ kind: 30079, content: JSON.stringify({
  v: '1', id, employer, scope: ['summary'], purpose: id, createdAt, expiresAt: 0 }) });

test('a flood of wraps from fresh keys does not hide a request and a message sent before it', async () => {
  const url = relay.info.urls[0];
  await twctlOk(['identity-import', '--secret', candSk, '--password', password]);
  await twctlOk(['relays-replace', '--url', url]);

  const now = Math.floor(Date.now() / 1000);
  const oldest = now - 172800 + 600;
  const genuine = [
    wrapAt(request(GENUINE, emp, now), empSk, oldest),
    wrapAt({ kind: 14, content: JSON.stringify({ v: '1', id: 'b0'.repeat(16), sender: emp, recipient: cand,
      text: 'настоящее сообщение', createdAt: now }) }, empSk, oldest + 1),
  ];
  // Flood requests are older by their own dates, so the journal's newest 200 still show the genuine one.
  const flood = [];
  for (let i = 0; i < FLOOD; i++) {
    const sk = generateSecretKey();
    const at = oldest + 2 + Math.floor(Math.random() * (now - oldest - 2));
    flood.push(wrapAt(request(i.toString(16).padStart(16, '0'), getPublicKey(sk), 1600000000 + i), sk, at));
  }
  const conn = await Relay.connect(url);
  try {
    for (const e of [...genuine, ...flood]) await conn.publish(e);
  } finally {
    conn.close();
  }

  // Each check names what twctl wrote on stderr, so a failure under load shows why.
  const requests = await twctlOk(['requests-fetch', '--password', password]);
  assert.ok(requests.value.some((r) => r.id === GENUINE), `the genuine request is fetched: ${requests.err}`);
  assert.equal(requests.value.find((r) => r.id === GENUINE).state, 'pending', requests.err);
  assert.doesNotMatch(requests.err, /предупреждение/);

  const chat = await twctlOk(['chat-fetch', '--password', password]);
  assert.equal(chat.value.new, 1, chat.err);
  const [message] = (await twctlOk(['chat-list', '--peer', emp])).value;
  assert.equal(message.text, 'настоящее сообщение');
  assert.doesNotMatch(chat.err, /предупреждение/);

  // The next fetch pages only down to its previous poll minus two days, which still covers all.
  const again = await twctlOk(['requests-fetch', '--password', password]);
  assert.ok(again.value.some((r) => r.id === GENUINE), again.err);
});

test('endless full pages: the fetch stops at the bound, warns, and the next goes on from there', async () => {
  const home = fs.mkdtempSync(path.join(dir, 'endless-'));
  const url = `${scripted.info.url}/flood`;
  await twctlOk(['identity-import', '--secret', candSk, '--password', password], home);
  await twctlOk(['relays-replace', '--url', url], home);
  const wrapReqs = () => fs.readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((l) => Array.isArray(l.msg) && l.msg[0] === 'REQ' && (l.msg[2]?.kinds || []).includes(1059))
    .map((l) => l.msg[2]);

  const first = await twctlOk(['chat-fetch', '--password', password], home);
  assert.equal(first.value.new, 0);
  assert.match(first.err, /gift wrap — прочитан предел в 50 страниц по 200; более ранние обёртки не прочитаны/);
  const firstReqs = wrapReqs();
  assert.equal(firstReqs.length, 50, first.err);

  // The next poll begins where the first stopped: the page after its last one.
  const second = await twctlOk(['chat-fetch', '--password', password], home);
  const secondReqs = wrapReqs().slice(firstReqs.length);
  assert.equal(secondReqs.length, 50, second.err);
  assert.equal(secondReqs[0].until, firstReqs.at(-1).until - 199, second.err);
  assert.ok(secondReqs.every((f) => f.until !== undefined && f.until <= secondReqs[0].until));
});
