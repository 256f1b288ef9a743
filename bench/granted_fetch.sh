#!/usr/bin/env bash
# Download of a 100 MiB granted file (400 sealed chunks) from a loopback HTTP store with 1, 4
# and 16 workers (tw_bench BM_GrantedDownload100MiB), against curl --parallel fetching the same
# chunk links with the same parallelism. The store is a small Node server that keeps
# connections alive, as object stores and pin services do.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/tw_bench
[ -x "$bench" ] || { echo "tw_bench is not built (make bench)"; exit 0; }
dir=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/chunks" "$dir/curl"
python3 - "$dir/chunks" "$dir/ids" <<'PY'
import hashlib, os, sys
ids = []
for _ in range(400):
    b = os.urandom(262144 + 40)
    h = hashlib.sha256(b).hexdigest()
    open(os.path.join(sys.argv[1], h), "wb").write(b)
    ids.append(h)
open(sys.argv[2], "w").write("\n".join(ids) + "\n")
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
node --input-type=module -e '
import http from "node:http"; import fs from "node:fs"; import path from "node:path";
const [dir, port] = process.argv.slice(1);
http.createServer((req, res) => {
  fs.readFile(path.join(dir, path.basename(req.url)), (e, b) => {
    if (e) { res.writeHead(404); return res.end(); }
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": b.length });
    res.end(b);
  });
}).listen(Number(port), "127.0.0.1");' "$dir/chunks" "$port" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
sed "s|^|url = http://127.0.0.1:$port/|" "$dir/ids" > "$dir/urls"
export TW_BENCH_CHUNK_BASE="http://127.0.0.1:$port" TW_BENCH_CHUNK_IDS="$dir/ids"
# Untimed passes over every chunk first, so neither side pays the new server's warm-up (the
# compiled handlers and heap of the server, the page cache of the chunk files).
# After a single pass the next one, whichever side runs it, still measures up to twice as slow:
# three passes of curl, then one of ours.
for _ in 1 2 3; do
  rm -f "$dir/curl/"*
  (cd "$dir/curl" && curl -s --no-progress-meter --parallel --parallel-max 4 --remote-name-all -K "$dir/urls")
done
"$bench" --benchmark_filter='BM_GrantedDownload100MiB/1/' >/dev/null 2>&1 || true
echo "== granted fetch: 100 MiB in 400 chunks from a loopback store; load $(cut -d' ' -f1 /proc/loadavg)"
"$bench" --benchmark_filter=BM_GrantedDownload100MiB 2>/dev/null | grep -E 'BM_|^-' || true
for n in 1 4 16; do
  rm -f "$dir/curl/"*
  start=$(date +%s%N)
  (cd "$dir/curl" && /usr/bin/time -f '%M' -o "$dir/rss" curl -s --no-progress-meter --parallel --parallel-max "$n" --remote-name-all -K "$dir/urls")
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  echo "curl --parallel-max $n: ${ms} ms, $(( 104857600 / 1048576 * 1000 / (ms > 0 ? ms : 1) )) MiB/s, peak $(( $(cat "$dir/rss") / 1024 )) MiB"
done
