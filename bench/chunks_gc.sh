#!/usr/bin/env bash
# Chunk cache collection over 10,000 and 100,000 cached chunk files (half referenced, all old;
# CHUNKS_GC_FILES sets the counts), as a dry run of twctl chunks-gc, against find -mmin listing
# the old files of the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/twctl
[ -x "$bin" ] || { echo "twctl is not built (make build)"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for count in ${CHUNKS_GC_FILES:-10000 100000}; do
rm -rf "$dir/data"
"$bin" role-get --data-dir "$dir/data" >/dev/null
python3 - "$dir/data" "$count" <<'PY'
import hashlib, json, os, sqlite3, sys, time
d = sys.argv[1]
cache = os.path.join(d, "pack-files")
os.makedirs(cache, exist_ok=True)
old = time.time() - 3600
ids = []
for i in range(int(sys.argv[2])):
    h = hashlib.sha256(str(i).encode()).hexdigest()
    p = os.path.join(cache, h)
    with open(p, "wb") as f:
        f.write(b"c" * 64)
    os.utime(p, (old, old))
    ids.append(h)
db = sqlite3.connect(os.path.join(d, "tarnwick.db"))
db.execute("INSERT INTO meta(key, value) VALUES ('pack_chunks', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
           (json.dumps({"chunks": ids[::2]}),))
db.commit()
PY
echo "== chunk cache collection over $count files (dry run) against find -mmin +10; load $(cut -d' ' -f1 /proc/loadavg)"
hyperfine -N --warmup 2 --runs 10 --style basic \
  "$bin chunks-gc --dry-run --data-dir $dir/data" \
  "find $dir/data/pack-files -type f -mmin +10" 2>&1 | grep -E 'Benchmark|Time|±|faster' || true
done
