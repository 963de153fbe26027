#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only the loopback
# interface, so that nothing it starts (the program, its web view, the
# gateway) can reach the internet. Where the system allows no namespace, a
# proxy that nobody answers keeps the HTTP clients that honour the proxy
# variables off the internet instead.
set -euo pipefail
if command -v ip >/dev/null && unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "offline.sh: no network namespace available; running with a dead proxy instead" >&2
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost NODE_USE_ENV_PROXY=1
exec "$@"
