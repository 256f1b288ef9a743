#!/usr/bin/env bash
# Reference figures next to our benchmark: OpenSSL's one-core SHA-256 rate for 300 and
# 2048-byte messages, and nostr-tools' PoW, signing, verification and NIP-44 rates.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "== openssl speed -evp sha256 (one core)"
openssl speed -evp sha256 -seconds 2 -bytes 300 2>/dev/null | tail -1
openssl speed -evp sha256 -seconds 2 -bytes 2048 2>/dev/null | tail -1
if [ -d tests/peers/node_modules/nostr-tools ]; then
  echo "== nostr-tools"
  (cd tests/peers && node bench-nostr-tools.mjs)
fi
