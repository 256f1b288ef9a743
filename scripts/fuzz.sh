#!/usr/bin/env bash
# Runs every libFuzzer target for a short budget (FUZZ_SECONDS, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-20}
status=0
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="fuzz/corpus-${name#fuzz_}"
  mkdir -p "$corpus"
  seeds=""
  [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds="fuzz/seeds/${name#fuzz_}"
  echo "== $name (${secs}s)"
  if ! "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" $seeds 2>"$corpus.log"; then
    tail -40 "$corpus.log"; status=1
  fi
done
exit $status
