#!/usr/bin/env bash
# Desktop shell under Xvfb: cold start to the first painted frame of the UI, and the bridge
# round trip (1,000 invokes of a trivial synchronous command, p50/p95) next to a bare
# WebKit page answering through a script message handler, in the same run. Percentiles are
# in whole milliseconds (WebKit's timer resolution); the mean is over the whole loop.
set -euo pipefail
cd "$(dirname "$0")/.."
probe=build/tw_desktop_probe
if [ ! -x "$probe" ] || ! command -v xvfb-run >/dev/null; then
  echo "desktop: skipped (no $probe or xvfb-run)"
  exit 0
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
echo "== desktop shell (Xvfb)"
XDG_DATA_HOME="$data" NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- "$probe" bench 1000 2>/dev/null | grep "^{" |
  jq -r 'if .step == "first-frame" then "cold start to first frame: \(.ms | floor) ms"
         else "\(.step) round trip: mean \(.result.meanMs * 1000 | floor) µs, p50 \(.result.p50Ms * 1000 | floor) µs, p95 \(.result.p95Ms * 1000 | floor) µs (\(.result.calls) calls)" end'
