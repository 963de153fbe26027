#!/usr/bin/env bash
# Builds the program and reports its start-up figures (medians of several runs):
# cold start to the page's first paint, resident memory of the program and of
# its web process. Usage: scripts/benchmark.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
exec node "$root/scripts/benchmark.mjs" "$root/build" "${1:-7}"
