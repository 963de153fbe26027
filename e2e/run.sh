#!/usr/bin/env bash
# Runs the end-to-end journeys against a built program: e2e/run.sh [build-dir]
# The run gets a network namespace of its own with only the loopback
# interface, so nothing in it (the program, its web view, the gateway) can
# reach the internet. Failed journeys leave their logs in e2e-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export E2E_BUILD_DIR=$(cd "${1:-$root/build}" && pwd)

cmd=(node --test-reporter=spec --test-concurrency=1 "$root/e2e/journeys.test.mjs")

if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "${cmd[@]}"
fi
# Without namespaces, a proxy that nobody answers keeps the HTTP clients that
# honour the proxy variables off the internet.
echo "e2e: no network namespace available; running with a dead proxy instead" >&2
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost NODE_USE_ENV_PROXY=1
exec "${cmd[@]}"
