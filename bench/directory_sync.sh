#!/usr/bin/env bash
# Directory sync from three loopback relays (10,000 cards, 2,000 ratings): twctl cards-sync wall
# time and peak memory next to the floor of the same relay requests made by nostr-tools.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/twctl ] && [ -d tests/peers/node_modules/nostr-tools ] || exit 0
echo "== directory sync (3 relays, 10000 cards, 2000 ratings)"
(cd tests/peers && node bench-directory-sync.mjs "$(pwd)/../../build/twctl")
