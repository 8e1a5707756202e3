#!/usr/bin/env bash
# Front end against the real back end: corvane --test-bridge driven by Debian's
# Chromium through playwright-core. Arguments: the build folder, then the test
# files to run (all of tests/e2e when none is given; ctest runs one file per
# case, so that the files run side by side and each has its own time limit).
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
exe="$BUILD/corvane"

if [[ ! -x "$exe" ]]; then
  echo "e2e: $exe is missing" >&2
  exit 1
fi
# Until the build has the test bridge there is nothing to drive.
if ! grep -aq -- "--test-bridge" "$exe"; then
  echo "e2e: SKIPPED: this build of corvane has no --test-bridge yet"
  exit 0
fi
if [[ ! -x /usr/bin/chromium ]]; then
  echo "e2e: /usr/bin/chromium is missing (scripts/install-deps installs it)" >&2
  exit 1
fi
if [[ ! -d "$here/frontend/node_modules/playwright-core" ]]; then
  (cd "$here/frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi
export CORVANE_EXE="$exe"
shift
if [[ $# -eq 0 ]]; then set -- "$here"/tests/e2e/*.test.mjs; fi
exec node --test --test-concurrency=1 "$@"
