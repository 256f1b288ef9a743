#!/usr/bin/env bash
# Runs the main program on its default data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/tarnwick-node ]; then exec build/tarnwick-node "$@"; fi
if build/twctl readiness >/dev/null 2>&1; then exec build/twctl readiness; fi
exec build/twctl role-get
