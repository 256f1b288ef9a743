// nostr-tools figures for comparison with `make bench`: PoW attempts/s, sign, verify, NIP-44.
import { finalizeEvent, verifyEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip13 from 'nostr-tools/nip13';
import * as nip44 from 'nostr-tools/nip44';

function rate(name, fn, ms = 1500) {
  let n = 0;
  const end = performance.now() + ms;
  const start = performance.now();
  while (performance.now() < end) { fn(n); n++; }
  const secs = (performance.now() - start) / 1000;
  console.log(`nostr-tools ${name}: ${(n / secs).toFixed(0)} /s`);
}

const sk = generateSecretKey();
const pubkey = getPublicKey(sk);
for (const total of [300, 2048]) {
  const content = 'c'.repeat(total - 150);
  let attempts = 0;
  const start = performance.now();
  for (let i = 0; i < 6; i++) {
    const ev = nip13.minePow({ kind: 0, tags: [['t', 'card']], content, created_at: 1700000000 + i, pubkey }, 14,
      { keepCreatedAt: true });
    attempts += Number(ev.tags[ev.tags.length - 1][1]) + 1;
  }
  const secs = (performance.now() - start) / 1000;
  console.log(`nostr-tools minePow ${total} B card: ${(attempts / secs).toFixed(0)} attempts/s (one core)`);
}
rate('sign', (i) => finalizeEvent({ kind: 1, tags: [['t', 'x']], content: 'hello world', created_at: i }, sk));
const ev = finalizeEvent({ kind: 1, tags: [['t', 'x']], content: 'hello world', created_at: 1 }, sk);
// A fresh object each time: verifyEvent caches its answer on the event it is given.
const { id, pubkey: evPk, created_at, kind, tags, content, sig } = ev;
rate('verify', () => verifyEvent({ id, pubkey: evPk, created_at, kind, tags, content, sig }));
const ck = nip44.v2.utils.getConversationKey(sk, getPublicKey(generateSecretKey()));
for (const size of [100, 2000]) {
  const msg = 'm'.repeat(size);
  rate(`nip44 encrypt ${size} B`, () => nip44.v2.encrypt(msg, ck));
  const payload = nip44.v2.encrypt(msg, ck);
  rate(`nip44 decrypt ${size} B`, () => nip44.v2.decrypt(payload, ck));
}
