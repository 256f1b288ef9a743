#!/usr/bin/env bash
# One twmod pass over 10,000 pending decisions to 3 loopback relays (a real relay,
# @nostr-relay/core), next to the crypto floor (the same pass under --dry-run: parse, build
# and sign every attestation, send nothing) and nostr-tools publishing the same events with
# SimplePool to the same relays, in the same run. Wall time and peak memory of each process.
set -euo pipefail
cd "$(dirname "$0")/.."
twmod=build/twmod
[ -x "$twmod" ] || { echo "twmod is not built (make build)"; exit 1; }
[ -d tests/peers/node_modules/@nostr-relay/core ] || { echo "test peers are not installed (make setup)"; exit 1; }
count=${TWMOD_BENCH_COUNT:-10000}
work=$(mktemp -d)
coproc RELAYS { cd tests/peers && exec node real-relay.mjs --port 0 --count 3; }
trap 'kill $RELAYS_PID 2>/dev/null || true; rm -rf "$work"' EXIT
read -r line <&"${RELAYS[0]}"
relays=$(python3 -c 'import json,sys; print(",".join(json.loads(sys.argv[1])["urls"]))' "$line")
python3 - "$work" "$count" <<'PY'
import hashlib, json, os, sys, time
work, count = sys.argv[1], int(sys.argv[2])
now = int(time.time())
with open(os.path.join(work, "attestations-pending.jsonl"), "w") as f:
    for i in range(count):
        target = hashlib.sha256(str(i).encode()).hexdigest()
        f.write(json.dumps({"ts": now, "target": target, "action": "block", "reason": "спам",
                            "until": now + 86400, "reports": 3, "weight": 1.5, "reporters": 2,
                            "evidence": [hashlib.sha256(f"e{i}".encode()).hexdigest()]}) + "\n")
PY
key=$(printf '11%.0s' $(seq 32))
measure() {  # label, command...: wall seconds and peak resident memory
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
  read -r wall rss < "$work/time"
  printf '%-44s %8s s %8s MiB\n' "$label" "$wall" "$((rss / 1024))"
}
echo "== twmod: one pass of $count pending decisions to 3 loopback relays"
mkdir -p "$work/dry" && cp "$work/attestations-pending.jsonl" "$work/dry/"
measure "sign only (--dry-run, the crypto floor)" "$twmod" --state-dir "$work/dry" --relay "$relays" --nsec "$key" --dry-run
measure "twmod --once (EVENT, OK, read-back per relay)" "$twmod" --state-dir "$work" --relay "$relays" --nsec "$key" --once
published=$(grep -c '"ok":true' "$work/attestations-published.jsonl" || true)
echo "   published: $published of $count"
measure "nostr-tools SimplePool (EVENT, OK)" node tests/peers/bench-twmod-pool.mjs "$work/attestations-pending.jsonl" "$key" "$relays"
state_count=${TWMOD_BENCH_STATE:-300000}
echo "== twmod: one pass with $state_count targets already published (state read, all skipped, state written)"
mkdir -p "$work/big"
python3 - "$work/big" "$state_count" <<'PY'
import json, os, sys
work, count = sys.argv[1], int(sys.argv[2])
entries = {}
with open(os.path.join(work, "attestations-pending.jsonl"), "w") as f:
    for i in range(count):
        target = format(i, "064x")
        entries[target] = {"id": format(i + 1, "064x"), "action": "block", "until": 4000000000, "ts": 1700000000}
        f.write(json.dumps({"ts": 1, "target": target, "action": "block", "reason": "r", "until": 4000000000}) + "\n")
with open(os.path.join(work, "attestations-published.json"), "w") as f:
    json.dump({"entries": entries}, f, indent=2)
PY
measure "twmod --once --json (nothing to publish)" "$twmod" --state-dir "$work/big" --relay "$relays" --nsec "$key" --once --json
