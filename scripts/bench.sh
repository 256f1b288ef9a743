#!/usr/bin/env bash
# Benchmarks: whole-process timings first, then the Google Benchmark suite.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in bench/*.sh; do [ -f "$b" ] && bash "$b"; done
if [ -x build/tw_bench ]; then build/tw_bench "$@"; fi
