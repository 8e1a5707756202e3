#!/usr/bin/env bash
# Front-end unit tests (Vitest in jsdom). Argument: the build folder (unused).
set -euo pipefail
cd "$(dirname "$0")/../../frontend"
if [[ ! -d node_modules ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec npm test --silent
