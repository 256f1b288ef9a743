#!/usr/bin/env bash
# A burst of 1,000 gift-wrapped chat messages on one loopback relay (@nostr-relay/core):
# tarnwick fetching, unwrapping and storing them (the chat fetch's path) against nostr-tools
# fetching and unwrapping the same wraps in one process (the floor of the crypto work).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/tw_chat_ingest
[ -x "$tool" ] || { echo "tw_chat_ingest is not built (make build)"; exit 1; }
[ -d tests/peers/node_modules/@nostr-relay/core ] || { echo "test peers are not installed (make setup)"; exit 1; }
n=${CHAT_BENCH_MESSAGES:-1000}
sender=$(printf '1d%.0s' {1..32})
secret=$(printf '2e%.0s' {1..32})
work=$(mktemp -d)
coproc RELAY { cd tests/peers && exec node real-relay.mjs --port 0; }
trap 'kill $RELAY_PID 2>/dev/null || true; rm -rf "$work"' EXIT
read -r line <&"${RELAY[0]}"
url=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["urls"][0])' "$line")
peer=$(cd tests/peers && node -e 'import("nostr-tools/pure").then(m=>console.log(m.getPublicKey(Buffer.from(process.argv[1],"hex"))))' "$secret")
(cd tests/peers && node bench-chat-wraps.mjs publish "$url" "$n" "$sender" "$peer")
echo "== $n gift-wrapped chat messages from one loopback relay"
ours=$("$tool" "$url" "$secret" "$n" "$work/bench.db")
theirs=$(cd tests/peers && node bench-chat-wraps.mjs unwrap "$url" "$n" "$secret")
python3 - "$ours" "$theirs" <<'PY'
import json, sys
o, t = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"tarnwick (fetch + unwrap + store): {o['stored']} of {o['wraps']} stored, wall {o['wallMs']:.0f} ms "
      f"(fetch {o['fetchMs']:.0f}, unwrap+store {o['storeMs']:.0f}), {o['stored'] / (o['wallMs'] / 1000):.0f} msg/s")
print(f"nostr-tools (fetch + unwrap):      {t['opened']} of {t['wraps']} opened, wall {t['fetchMs'] + t['unwrapMs']:.0f} ms "
      f"(fetch {t['fetchMs']:.0f}, unwrap {t['unwrapMs']:.0f}), {t['opened'] / ((t['fetchMs'] + t['unwrapMs']) / 1000):.0f} msg/s")
PY
