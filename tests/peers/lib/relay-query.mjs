// One REQ to one relay through nostr-tools: the events it holds for `filter`, read up to EOSE
// (10 s deadline).
import { Relay } from 'nostr-tools/relay';

export async function query(url, filter) {
  const relay = await Relay.connect(url);
  try {
    return await new Promise((resolve, reject) => {
      const got = [];
      const timer = setTimeout(() => reject(new Error(`no EOSE from ${url}`)), 10000);
      relay.subscribe([filter], {
        onevent: (e) => got.push(e),
        oneose: () => { clearTimeout(timer); resolve(got); },
      });
    });
  } finally {
    relay.close();
  }
}
