#!/usr/bin/env bash
# The Studio in the desktop window on a generated 3,000-item library: a window
# capture opens the sheet, marks are drawn, the backdrop changed, the picture
# copied and saved. Screenshots: build/artifacts/window-studio-*.png.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$BUILD/artifacts"
made=$(node "$here/tests/e2e/make_vault.mjs" "$BUILD" 3000)
field() { node -e 'console.log(JSON.parse(process.argv[1])[process.argv[2]])' "$made" "$1"; }
tmp=$(field tmp)
trap 'rm -rf "$tmp"' EXIT
"$BUILD/window_soak" "$(field config)" "$(field home)" 1 --studio "$BUILD/artifacts"
