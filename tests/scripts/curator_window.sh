#!/usr/bin/env bash
# The Curator desk in the desktop window on a generated 3,000-item library whose
# AI settings point at the AI stand-in (build/ai_fake_server on loopback): all
# but a few dozen items are already cataloged, the desk catalogs the rest and
# asks for ideas. Screenshots: build/artifacts/window-curator-*.png.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$BUILD/artifacts"
made=$(node "$here/tests/e2e/make_vault.mjs" "$BUILD" 3000)
field() { node -e 'console.log(JSON.parse(process.argv[1])[process.argv[2]])' "$made" "$1"; }
tmp=$(field tmp)
config=$(field config)
fake_pid=""
cleanup() {
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BUILD/ai_fake_server" "$port" >"$tmp/fake.out" &
fake_pid=$!
for _ in $(seq 100); do [[ -s "$tmp/fake.out" ]] && break; sleep 0.05; done
base=$(head -1 "$tmp/fake.out")

# A key left in ai.json by an earlier version counts while the keyring has none;
# without a session bus there is no keyring to ask.
printf '{"api_key":"sk-window","auto":false,"base_url":"%s","model":"m-1"}' "$base" >"$config/ai.json"
catalog=$(find "$config/caches" -name catalog.db | head -1)
sqlite3 "$catalog" "UPDATE assets SET ai_status = 'done' WHERE id > 40;"

env -u DBUS_SESSION_BUS_ADDRESS "$BUILD/window_soak" "$config" "$(field home)" 1 --curator "$BUILD/artifacts"
