#!/usr/bin/env bash
# twdash on a journal of 1,000,000 lines (generated here): wall time and peak memory,
# next to `jq -s` reading and grouping the same file in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/twdash
[ -x "$bin" ] || { echo "twdash is not built (make build)"; exit 1; }
lines=${TWDASH_BENCH_LINES:-1000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/state"
now=$(date +%s)
# A realistic mix: accepts, rejects with the usual reasons, moderation decisions; two days of ts.
awk -v n="$lines" -v now="$now" 'BEGIN {
  split("pow: требуется 20 бит|rate-limited: слишком часто|квота ключа исчерпана|subnet 203.0.113.0/24|blocked: mute до утра|спам-фильтр|нужен pay-to-relay чек|attestation партнёра|kind 4 не принимается|много reports|закрытый режим|неизвестная причина", r, "|");
  split("block: спам-рассылка|mute: флуд|pay: пакет 100 публикаций|clear: срок истёк", m, "|");
  srand(7);
  for (i = 0; i < n; i++) {
    ts = now - 172800 + int(i * 172800 / n);
    key = sprintf("%016x%016x%016x%016x", i, i * 7, i * 13, i * 31);
    x = i % 10;
    if (x < 6) printf "{\"ts\":%d,\"action\":\"accept\",\"pubkey\":\"%s\",\"kind\":1}\n", ts, key;
    else if (x < 9) printf "{\"ts\":%d,\"action\":\"reject\",\"reason\":\"%s\",\"pubkey\":\"%s\"}\n", ts, r[1 + i % 12], key;
    else printf "{\"ts\":%d,\"action\":\"moderate\",\"reason\":\"%s\",\"pubkey\":\"%s\"}\n", ts, m[1 + i % 4], key;
  }
}' > "$dir/state/journal.jsonl"
size=$(stat -c %s "$dir/state/journal.jsonl")
echo "== twdash on a journal of $lines lines ($((size / 1048576)) MiB)"
python3 - "$bin" "$dir" <<'PY'
import resource, subprocess, sys, time
bin, d = sys.argv[1], sys.argv[2]
journal = f"{d}/state/journal.jsonl"
runs = [
    ("twdash --out", [bin, "--state-dir", f"{d}/state", "--out", f"{d}/site"]),
    ("jq -s (group by action)", ["jq", "-s", "group_by(.action) | map({key: .[0].action, value: length}) | from_entries", journal]),
]
for name, cmd in runs:
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        # Each measurement in its own child so the peak is that program's alone.
        probe = subprocess.run([sys.executable, "-c",
            "import resource,subprocess,sys;subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL,check=True);"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"] + cmd,
            capture_output=True, text=True, check=True)
        wall = time.perf_counter() - t0
        rss = int(probe.stdout.strip())
        if best is None or wall < best[0]:
            best = (wall, rss)
    print(f"{name}: best of 3 {best[0]:.2f} s wall, peak RSS {best[1] / 1024:.1f} MiB")
PY
