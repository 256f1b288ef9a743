// Chat-burst benchmark helper. "publish URL N SENDER_SK RECIPIENT_PK": N kind 14 wraps with the
// node's message payload go to the relay (written to stdout as one JSON array as well).
// "unwrap URL N RECIPIENT_SK": nostr-tools fetches and unwraps them in this one process; prints
// {"wraps": n, "opened": n, "fetchMs": ..., "unwrapMs": ...}.
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { getPublicKey } from 'nostr-tools/pure';
import { wrapEvent, unwrapEvent } from 'nostr-tools/nip59';
import { hexToBytes, bytesToHex, randomBytes } from '@noble/hashes/utils.js';

useWebSocketImplementation(WebSocket);
const [mode, url, countText, key, peer] = process.argv.slice(2);
const count = Number(countText);
const relay = await Relay.connect(url);

if (mode === 'publish') {
  const sender = hexToBytes(key);
  const me = getPublicKey(sender);
  const expiry = String(Math.floor(Date.now() / 1000) + 30 * 86400);
  for (let i = 0; i < count; i++) {
    const payload = { v: '1', id: bytesToHex(randomBytes(16)), sender: me, recipient: peer,
      text: `сообщение ${i}`, createdAt: Math.floor(Date.now() / 1000) };
    const wrap = wrapEvent({ kind: 14, content: JSON.stringify(payload), tags: [['expiration', expiry]] }, sender, peer);
    await relay.publish(wrap);
  }
  relay.close();
} else {
  const secret = hexToBytes(key);
  const me = getPublicKey(secret);
  const t0 = performance.now();
  const wraps = await new Promise((resolve) => {
    const got = [];
    relay.subscribe([{ kinds: [1059], '#p': [me], limit: count }], {
      onevent: (e) => got.push(e),
      oneose: () => resolve(got),
    });
  });
  const t1 = performance.now();
  let opened = 0;
  for (const w of wraps) {
    const rumor = unwrapEvent(w, secret);
    if (rumor.kind === 14 && JSON.parse(rumor.content).id) opened++;
  }
  const t2 = performance.now();
  relay.close();
  console.log(JSON.stringify({ wraps: wraps.length, opened, fetchMs: +(t1 - t0).toFixed(1), unwrapMs: +(t2 - t1).toFixed(1) }));
}
process.exit(0);
