#!/usr/bin/env bash
# Installs what is missing, builds and starts Mossgrove on the user's display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
exec "$root/build/mossgrove"
