#!/usr/bin/env bash
# Runs the end-to-end journeys against a built program, offline:
#   e2e/run.sh [build-dir]
# Failed journeys leave their logs in e2e-artifacts/ and print them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
E2E_BUILD_DIR=$(cd "${1:-$root/build}" && pwd)
export E2E_BUILD_DIR
# One file after the other (each runs its own program on the gateway port),
# the second also when the first failed.
status=0
for file in journeys.test.mjs long-replies.test.mjs; do
  "$root/e2e/offline.sh" node --test-reporter=spec "$root/e2e/$file" || status=$?
done
exit "$status"
