#!/usr/bin/env bash
# Builds the program and reports its start-up figures next to those of a
# minimal WebKitGTK program showing the same page (medians of several runs):
# first paint, CPU of the first 10 s, summed RSS/PSS of all processes, and the
# web process's CPU while the page's animations run. Usage: scripts/benchmark.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
exec "$root/build/runtime/node" "$root/scripts/benchmark.mjs" "$root/build" "${1:-5}"
