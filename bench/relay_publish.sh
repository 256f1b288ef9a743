#!/usr/bin/env bash
# Publishing one event to 1, 8 and 32 loopback relays (a real relay, @nostr-relay/core):
# our publish_to_relays (connect, EVENT, OK, read-back) against nostr-tools' SimplePool.publish
# (connect, EVENT, OK) on the same relays in the same run. Wall time should stay close to the
# slowest single relay.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/tw_relay_publish
[ -x "$tool" ] || { echo "tw_relay_publish is not built (make build)"; exit 1; }
[ -d tests/peers/node_modules/@nostr-relay/core ] || { echo "test peers are not installed (make setup)"; exit 1; }
rounds=${RELAY_BENCH_ROUNDS:-10}
out=$(mktemp)
coproc RELAYS { cd tests/peers && exec node real-relay.mjs --port 0 --count 32; }
trap 'kill $RELAYS_PID 2>/dev/null || true; rm -f "$out"' EXIT
read -r line <&"${RELAYS[0]}"
mapfile -t urls < <(python3 -c 'import json,sys; print("\n".join(json.loads(sys.argv[1])["urls"]))' "$line")
echo "== publish one event to N loopback relays ($rounds rounds each; median / max, ms)"
printf '%-8s %-34s %-22s\n' "relays" "tarnwick: wall (slowest relay)" "nostr-tools SimplePool"
for n in 1 8 32; do
  set -- "${urls[@]:0:$n}"
  "$tool" "$rounds" "$@" > "$out"
  ours=$(python3 - "$out" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
w = [r["wallMs"] for r in rows]; s = [r["slowestMs"] for r in rows]
bad = sum(r["relays"] - r["ok"] for r in rows)
print(f"{statistics.median(w):.1f} / {max(w):.1f} ({statistics.median(s):.0f})" + (f" {bad} failed" if bad else ""))
PY
)
  theirs=$(cd tests/peers && node bench-pool-publish.mjs "$rounds" "$@" | python3 -c '
import json, statistics, sys
rows = [json.loads(l) for l in sys.stdin]
w = [r["wallMs"] for r in rows]
bad = sum(r["relays"] - r["ok"] for r in rows)
print(f"{statistics.median(w):.1f} / {max(w):.1f}" + (f" {bad} failed" if bad else ""))')
  printf '%-8s %-34s %-22s\n' "$n" "$ours" "$theirs"
done
