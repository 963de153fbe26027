#!/usr/bin/env bash
# Runs a command with the bundled Node.js runtime of a build directory first
# on PATH, installing that runtime when it is missing or out of date:
#   scripts/bundled-node.sh <build-dir> <command> [arguments...]
# The page's build tools need a newer Node.js than a distribution may ship;
# only npm itself comes from the system.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
mkdir -p "$build"
"$root/scripts/install-bundled-runtime.sh" "$root/resources" "$build" >&2
PATH="$(cd "$build" && pwd)/runtime:$PATH" exec "$@"
