#!/usr/bin/env bash
# npm ci (only when the lockfile changed) and the production build of the
# page, run with the bundled Node.js runtime of the build directory:
#   scripts/build-frontend.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)
cd "$root/frontend"
stamp=node_modules/.mossgrove-lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  "$root/scripts/bundled-node.sh" "$build" npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
"$root/scripts/bundled-node.sh" "$build" npm run --silent build
