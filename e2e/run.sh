#!/usr/bin/env bash
# Runs the end-to-end journeys against a built program, offline:
#   e2e/run.sh [build-dir]
# Failed journeys leave their logs in e2e-artifacts/ and print them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
E2E_BUILD_DIR=$(cd "${1:-$root/build}" && pwd)
export E2E_BUILD_DIR
# One file at a time, each with its own program and gateway, in name order:
# journeys.test.mjs, which empties e2e-artifacts/, comes first.
exec "$root/e2e/offline.sh" "$E2E_BUILD_DIR/runtime/node" --test --test-reporter=spec --test-concurrency=1 \
  "$root/e2e/journeys.test.mjs" "$root/e2e/long-replies.test.mjs" "$root/e2e/view.test.mjs"
