#!/usr/bin/env bash
# Credential verification: `twctl vc-verify --offline` of one presentation as a whole process,
# and 1,000 presentations of one SD-JWT (each with its own key-binding JWT) verified in one
# process by tarnwick (tw_vc_batch) and by @sd-jwt/core with a BIP-340 verifier on
# @noble/curves (tests/peers/bench-sdjwt-verify.mjs), the same file, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/twctl
tool=build/tw_vc_batch
[ -x "$bin" ] && [ -x "$tool" ] || { echo "twctl or tw_vc_batch is not built (make build)"; exit 1; }
[ -d tests/peers/node_modules/@sd-jwt/core ] || { echo "test peers are not installed (make setup)"; exit 1; }
n=${VC_BENCH_PRESENTATIONS:-1000}
issuer_sk=$(printf '3a%.0s' {1..32})
holder_sk=$(printf '4b%.0s' {1..32})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make "$issuer_sk" "$holder_sk" "$n" bench-aud bench-nonce > "$work/p.txt"
head -n 1 "$work/p.txt" > "$work/one.txt"
issuer=$(cd tests/peers && node -e 'import("nostr-tools/pure").then(m=>console.log(m.getPublicKey(Buffer.from(process.argv[1],"hex"))))' "$issuer_sk")
"$bin" role-get --data-dir "$work/data" >/dev/null   # creates and migrates once
one="$bin vc-verify --data-dir $work/data --path $work/one.txt --offline --issuer $issuer --aud bench-aud --nonce bench-nonce"
$one >/dev/null
echo "== credential verification: one presentation offline, and $n in one process"
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 3 --runs 50 --style basic --export-json "$work/t.json" "$one" >/dev/null
  python3 - "$work/t.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"twctl vc-verify --offline (whole process): mean {r['mean']*1000:.2f} ms, median {r['median']*1000:.2f} ms "
      f"({len(r['times'])} runs)")
PY
fi
ours=$("$tool" verify "$work/p.txt" "$issuer" bench-aud bench-nonce)
theirs=$(cd tests/peers && node bench-sdjwt-verify.mjs "$work/p.txt" "$issuer" bench-nonce)
python3 - "$ours" "$theirs" <<'PY'
import json, sys
o, t = json.loads(sys.argv[1]), json.loads(sys.argv[2])
for name, r in (("tarnwick verify_presentation", o), ("@sd-jwt/core verify        ", t)):
    print(f"{name}: {r['verified']} verified, {r['failed']} failed, {r['ms']:.0f} ms, "
          f"{r['verified'] / (r['ms'] / 1000):.0f} presentations/s")
PY
