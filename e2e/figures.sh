#!/usr/bin/env bash
# Reports the program's performance and memory figures (medians), offline:
#   e2e/figures.sh [runs] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
E2E_BUILD_DIR=$(cd "${2:-$root/build}" && pwd)
export E2E_BUILD_DIR
exec "$root/e2e/offline.sh" "$E2E_BUILD_DIR/runtime/node" "$root/e2e/figures.mjs" "${1:-5}"
