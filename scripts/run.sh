#!/usr/bin/env bash
# Runs the desktop program on its default data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/tarnwick-node "$@"
