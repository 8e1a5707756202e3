#!/usr/bin/env bash
# The Agent access page in the desktop window on a generated 3,000-item library:
# opened from its Add-ons card, "Allow changes" turned on and found stored in
# settings.json. Screenshots: build/artifacts/window-settings-agent-*.png.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$BUILD/artifacts"
made=$(node "$here/tests/e2e/make_vault.mjs" "$BUILD" 3000)
field() { node -e 'console.log(JSON.parse(process.argv[1])[process.argv[2]])' "$made" "$1"; }
tmp=$(field tmp)
trap 'rm -rf "$tmp"' EXIT
config=$(field config)
"$BUILD/window_soak" "$config" "$(field home)" 1 --agent "$BUILD/artifacts"
node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); if (s.agent_write !== true) { console.error("agent_write not stored:", s); process.exit(1); }' \
  "$config/settings.json"
