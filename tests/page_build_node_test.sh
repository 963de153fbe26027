#!/usr/bin/env bash
# The page is built with the bundled Node.js runtime whatever `node` the
# system has: here a `node` that refuses to run comes first on PATH, as an
# old distribution's would fail the page's build tools.
#   page_build_node_test.sh <source-dir> <build-dir>
set -euo pipefail
root=$1
build=$2
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
printf '#!/bin/sh\necho "not the bundled Node.js" >&2\nexit 1\n' >"$fake/node"
chmod +x "$fake/node"
PATH="$fake:$PATH" "$root/scripts/build-frontend.sh" "$build"
test -f "$root/frontend/dist/index.html"
