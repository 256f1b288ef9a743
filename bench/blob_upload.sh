#!/usr/bin/env bash
# Upload of 400 sealed-size chunks (262184 bytes each) with 1, 4 and 16 workers to a local
# folder, the HTTP pin test server and S3 (s3rver behind the SigV4-checking front): our upload
# pool against curl --parallel with the same number of parallel transfers, sending the same
# files to the same server in the same run. Chunks/s, MB/s and peak RSS of each process.
# (curl signs its S3 requests with an unsigned payload; we hash every body.)
# Then the shared rate limit: 8000 kbit/s over 10 MB with 1 and with 8 workers should take
# about 10 s (±10 %).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=${BLOB_BENCH_TOOL:-build/tw_blob_bench}
[ -x "$tool" ] || { echo "tw_blob_bench is not built (make build)"; exit 1; }
[ -d tests/peers/node_modules/s3rver ] || { echo "test peers are not installed (make setup)"; exit 1; }
count=${BLOB_BENCH_CHUNKS:-400}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# Random chunks named by their SHA-256, as the chunk cache holds them.
python3 - "$work" "$count" <<'PY'
import hashlib, os, sys
work, count = sys.argv[1], int(sys.argv[2])
for folder, n, size in (("chunks", count, 262184), ("rate", 40, 250000)):
    os.makedirs(os.path.join(work, folder))
    for _ in range(n):
        b = os.urandom(size)
        open(os.path.join(work, folder, hashlib.sha256(b).hexdigest()), "wb").write(b)
PY

start_peer() {  # script, output file; waits for the start-up line
  (cd tests/peers && exec node "$1" --port 0 > "$2" 2>/dev/null) &
  pids+=($!)
  for _ in $(seq 1 300); do [ -s "$2" ] && return 0; sleep 0.1; done
  echo "$1 did not start"; exit 1
}
start_peer lib/pin-server.mjs "$work/pin.json"
start_peer lib/s3-front.mjs "$work/s3.json"
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }
pin=$(field "$work/pin.json" base)
s3=$(field "$work/s3.json" endpoint)
ak=$(field "$work/s3.json" accessKey)
sk=$(field "$work/s3.json" secretKey)

mapfile -t ids < <(ls "$work/chunks")
total=$(( ${#ids[@]} * 262184 ))

# curl config: one upload per chunk to "$1/<id>".
curl_config() {
  for id in "${ids[@]}"; do
    printf 'url = "%s/%s"\nupload-file = "%s/chunks/%s"\noutput = "/dev/null"\n' "$1" "$id" "$work" "$id"
  done
}

rate() {  # seconds, peak KB → "chunks/s  MB/s  peakMB"
  python3 -c 'import sys; s=float(sys.argv[1]); n=int(sys.argv[2]); b=int(sys.argv[3]); k=int(sys.argv[4]); print(f"{n/s:8.1f} {b/s/1e6:8.1f} {k/1024:8.1f}")' "$1" "${#ids[@]}" "$total" "$2"
}

ours() {  # workers, store args...
  local n=$1; shift
  local line
  line=$("$tool" --chunks "$work/chunks" --workers "$n" "$@")
  rate "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["secs"])' "$line")" \
       "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["maxRssKb"])' "$line")"
}

theirs() {  # workers, url base, curl options...
  local n=$1 base=$2; shift 2
  curl_config "$base" > "$work/curl.cfg"
  /usr/bin/time -f '%e %M' -o "$work/time" curl -sS --no-progress-meter --fail --parallel --parallel-max "$n" -K "$work/curl.cfg" "$@" 2>"$work/curl.err" || { cat "$work/curl.err" >&2; exit 1; }
  read -r secs kb < "$work/time"
  rate "$secs" "$kb"
}

echo "== upload of ${#ids[@]} chunks of 262184 bytes ($(( total / 1000000 )) MB); machine shared, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-7s %-8s %-28s %-28s\n' store workers "tarnwick chunks/s MB/s peakMB" "curl --parallel chunks/s MB/s peakMB"
for n in 1 4 16; do
  mkdir -p "$work/curl-local-$n"
  printf '%-7s %-8s %-28s %-28s\n' local "$n" "$(ours "$n" --kind local --dir "$work/local-$n")" \
    "$(theirs "$n" "file://$work/curl-local-$n")"
  printf '%-7s %-8s %-28s %-28s\n' http "$n" "$(ours "$n" --kind http --base "$pin/tw-$n")" \
    "$(theirs "$n" "$pin/curl-$n")"
  printf '%-7s %-8s %-28s %-28s\n' s3 "$n" \
    "$(ours "$n" --kind s3 --endpoint "$s3" --bucket tarnwick --prefix "tw-$n" --access-key "$ak" --secret-key "$sk")" \
    "$(theirs "$n" "$s3/tarnwick/curl-$n" --aws-sigv4 aws:amz:us-east-1:s3 --user "$ak:$sk" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")"
done

echo "== rate limit 8000 kbit/s, 40 chunks of 250000 bytes (10 MB): expect about 10 s (9-11 s)"
for n in 1 8; do
  secs=$("$tool" --chunks "$work/rate" --workers "$n" --rate 8000 --kind local --dir "$work/rate-$n" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["secs"])')
  verdict=$(python3 -c 'import sys; s=float(sys.argv[1]); print("ok" if 9 <= s <= 11 else "OUT OF RANGE")' "$secs")
  printf 'workers %-3s %6.2f s  %s\n' "$n" "$secs" "$verdict"
done
cd "$root"
