#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: native, page and
# end to end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build

"$root/scripts/build.sh" "$build"

echo "== native tests"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600

if [[ -f "$root/frontend/package.json" ]]; then
  echo "== page tests"
  (cd "$root/frontend" && npm test --silent)
fi

echo "== end-to-end tests"
"$root/e2e/run.sh" "$build"
