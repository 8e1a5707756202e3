#!/usr/bin/env bash
# The desktop window (not the test bridge) on a generated 3,000-item library,
# started three times: each start is driven through its page (grid, scroll to the
# end and back, a text search, a colour filter, twenty ratings, a reload) and
# then sent SIGTERM, which must end it with status 0 and an empty panic.log.
# The first start's window is kept as build/artifacts/window-3000.png, and that
# start also opens each viewer (build/artifacts/window-viewer-*.png), the page
# preview (window-peek.png), then Settings and the vaults, update and
# confirmation dialogs (window-settings-*.png, ...).
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$BUILD/artifacts"
made=$(node "$here/tests/e2e/make_vault.mjs" "$BUILD" 3000)
field() { node -e 'console.log(JSON.parse(process.argv[1])[process.argv[2]])' "$made" "$1"; }
tmp=$(field tmp)
trap 'rm -rf "$tmp"' EXIT
# The first start also opens a picture, an SVG, a PDF, a video and a font in the viewer.
mkdir -p "$tmp/viewer-files"
node -e 'import(process.argv[1]).then((m) => m.makeViewerFiles(process.argv[2]))' \
  "$here/tests/e2e/viewer_files.mjs" "$tmp/viewer-files"
cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$tmp/viewer-files/"
"$BUILD/window_soak" "$(field config)" "$(field home)" "${CORVANE_SOAK_STARTS:-3}" \
  --shot "$BUILD/artifacts/window-3000.png" --viewers "$tmp/viewer-files" "$BUILD/artifacts" \
  --settings "$BUILD/artifacts"
