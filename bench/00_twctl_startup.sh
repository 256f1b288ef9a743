#!/usr/bin/env bash
# Whole-process timing: twctl's cold start on an already migrated database
# (process start, data directory, open, schema check, one settings read, JSON output).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/twctl
[ -x "$bin" ] || { echo "twctl is not built (make build)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" role-get --data-dir "$dir/data" >/dev/null   # creates and migrates once
echo "== twctl cold start on a migrated database (role-get)"
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 5 --runs 200 --style basic --export-json "$dir/t.json" \
    "$bin role-get --data-dir $dir/data" >/dev/null
  python3 - "$dir/t.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"twctl cold start: mean {r['mean']*1000:.2f} ms, median {r['median']*1000:.2f} ms, "
      f"min {r['min']*1000:.2f} ms, max {r['max']*1000:.2f} ms ({len(r['times'])} runs)")
PY
else
  runs=100
  start=$(date +%s%N)
  for _ in $(seq $runs); do "$bin" role-get --data-dir "$dir/data" >/dev/null; done
  end=$(date +%s%N)
  echo "twctl cold start: mean $(( (end - start) / runs / 1000 )) us ($runs runs, no hyperfine)"
fi
