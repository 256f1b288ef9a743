#!/usr/bin/env bash
# Installs every system and npm package the project uses. Idempotent; fast when all is present.
# --build: the system packages and the web UI's npm packages (what the build needs);
# --peers: the npm test peers only (after --build). No option: all of it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in
  "") part=all ;;
  --build) part=build ;;
  --peers) part=peers ;;
  *) echo "setup: unknown option $1 (--build or --peers)" >&2; exit 2 ;;
esac

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-14 libclang-rt-14-dev lld
  libsqlite3-dev sqlite3
  libsecp256k1-dev libsodium-dev libargon2-dev argon2 libssl-dev openssl
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libicu-dev libfmt-dev
  zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  libvips-dev
  python3-botocore jq imagemagick
  chromium xvfb xauth dbus dbus-x11 xdotool fonts-dejavu-core
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-1
)
# Node.js: use what the machine has (it may ship npm inside its own nodejs package).
if ! command -v node >/dev/null 2>&1; then APT_PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then APT_PACKAGES+=(npm); fi

missing=()
[ "$part" = peers ] && APT_PACKAGES=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm test peers (nostr-tools, a real relay) and the web UI's build tools (Vite, Preact,
# TypeScript), each from its committed lockfile; the two installs run side by side.
npm_install() {
  local dir=$1
  cd "$dir"
  local stamp=node_modules/.setup-stamp
  if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ] || [ package.json -nt "$stamp" ]; then
    # npm install follows the committed lockfile; npm ci refuses the file overrides that
    # stand in for optional WebRTC modules.
    npm install --no-audit --no-fund
    touch "$stamp"
  fi
}
pids=()
if [ "$part" != build ] && [ -f "$here/tests/peers/package.json" ]; then
  # node-gyp uses the installed headers; the relay's SQLite is compiled at -O1 (its make files put
  # these flags after their own -O3): a fraction of the time, and fast enough for the tests.
  (
    if [ -d /usr/include/node ]; then export npm_config_nodedir=/usr; fi
    export CFLAGS="-O1" CXXFLAGS="-O1"
    npm_install "$here/tests/peers"
  ) &
  pids+=($!)
fi
if [ "$part" != peers ] && [ -f "$here/ui/package.json" ]; then
  npm_install "$here/ui" &
  pids+=($!)
fi
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
