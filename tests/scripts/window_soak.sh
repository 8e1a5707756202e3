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
# Two browsers for the Browser tab: Chrome for the user, Firefox ESR (the
# default) for everyone, each with an icon of the theme.
home=$(field home)
mkdir -p "$tmp/share/applications" "$tmp/share/icons/hicolor/scalable/apps" "$home/.local/share/applications" "$home/.config"
printf '[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n' \
  > "$tmp/share/icons/hicolor/index.theme"
for pair in google-chrome:#3b82f6 firefox-esr:#f97316; do
  printf '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect x="4" y="4" width="56" height="56" rx="14" fill="%s"/></svg>' \
    "${pair#*:}" > "$tmp/share/icons/hicolor/scalable/apps/${pair%%:*}.svg"
done
desktop() { printf '[Desktop Entry]\nType=Application\nName=%s\nExec=/bin/true %%u\nIcon=%s\nMimeType=x-scheme-handler/https;\n' "$2" "$3" > "$1"; }
desktop "$home/.local/share/applications/google-chrome.desktop" "Google Chrome" google-chrome
desktop "$tmp/share/applications/firefox-esr.desktop" "Firefox ESR" firefox-esr
printf '[Default Applications]\nx-scheme-handler/https=firefox-esr.desktop\n' > "$home/.config/mimeapps.list"
export XDG_DATA_DIRS="$tmp/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
unset XDG_DATA_HOME XDG_CONFIG_HOME

"$BUILD/window_soak" "$(field config)" "$(field home)" "${CORVANE_SOAK_STARTS:-3}" \
  --shot "$BUILD/artifacts/window-3000.png" --viewers "$tmp/viewer-files" "$BUILD/artifacts" \
  --settings "$BUILD/artifacts"
