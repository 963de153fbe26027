#!/usr/bin/env bash
# Installs what is missing, builds and starts Mossgrove.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
if [[ -x "$root/build/mossgrove" ]]; then
  exec "$root/build/mossgrove"
fi
echo "built; the window is not part of this build yet" >&2
