#!/usr/bin/env bash
# The live watch: stop latency (stop signalled -> run returns) while reading, connecting and in
# back-off, against the 1 s read time-out and the 200 ms back-off steps; CPU of a watch on 8 quiet
# loopback relays (WATCH_BENCH_IDLE_SECONDS, 15 s by default in place of a minute: the figure is
# a rate and settles within seconds); delivery latency from publishing a gift wrap on a real relay
# (@nostr-relay/core) to the watch's event callback.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/tw_watch_probe
[ -x "$tool" ] || { echo "tw_watch_probe is not built (make build)"; exit 1; }
[ -d tests/peers/node_modules/@nostr-relay/core ] || { echo "test peers are not installed (make setup)"; exit 1; }
trials=${WATCH_BENCH_TRIALS:-20}
idle=${WATCH_BENCH_IDLE_SECONDS:-15}
info=$(mktemp)
(cd tests/peers && exec node relay.mjs --port 0 > "$info") &
scripted=$!
coproc REAL { cd tests/peers && exec node real-relay.mjs --port 0 --count 8; }
trap 'kill $scripted $REAL_PID 2>/dev/null || true; rm -f "$info"' EXIT
read -r rline <&"${REAL[0]}"
for _ in $(seq 300); do [ -s "$info" ] && break; sleep 0.1; done
sline=$(head -n 1 "$info")
surl=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["url"])' "$sline")
mapfile -t urls < <(python3 -c 'import json,sys; print("\n".join(json.loads(sys.argv[1])["urls"]))' "$rline")
show() {
  python3 - "$1" "$2" <<'PY'
import json, sys
what, r = sys.argv[1], json.loads(sys.argv[2])
if what == "stop":
    bound = {"read": 1000, "connect": 200, "backoff": 200}[r["phase"]]
    print(f"{r['phase']:<8} p50 {r['p50Ms']:7.1f}  p95 {r['p95Ms']:7.1f}  max {r['maxMs']:7.1f}  (polling interval {bound})")
elif what == "idle":
    print(f"CPU {r['cpuMs']:.1f} ms in {r['seconds']:.1f} s = {r['cpuPercent']:.3f} % of one core (all online: {r['online']})")
else:
    print(f"{r['messages']} messages: p50 {r['p50Ms']:.2f} ms  p95 {r['p95Ms']:.2f} ms  max {r['maxMs']:.2f} ms")
PY
}
echo "== live watch: stop latency ($trials stops per phase, at random points; ms)"
for phase in read connect backoff; do
  case $phase in read) path=/silent;; connect) path=/hang;; backoff) path=/drop;; esac
  show stop "$("$tool" stop "$surl$path" "$phase" "$trials")"
done
echo "== live watch: 8 quiet relays for $idle s"
show idle "$("$tool" idle "$idle" "${urls[@]}")"
echo "== live watch: delivery latency, publish -> callback (one real relay)"
show deliver "$("$tool" deliver "${WATCH_BENCH_MESSAGES:-200}" "${urls[0]}")"
