#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: native, page and
# end to end. Fails as well when a process started by the tests is still
# running at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build

"$root/scripts/build.sh" "$build"

# Every process the tests start inherits this entry; whatever still carries
# it once they have ended was left behind. Processes of other runs carry
# another value, and those started outside any run none.
marker="MOSSGROVE_TEST_RUN=$$-$(date +%s%N)"

# "pid command line" of each live process carrying the marker.
survivors() {
  local file pid
  for file in $(grep -lsxzF "$marker" /proc/[0-9]*/environ); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [[ $(sed -E 's/.*\) (.).*/\1/' "/proc/$pid/stat" 2>/dev/null) =~ ^[^Z]$ ]] || continue
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-200)"
  done
}

check_survivors() {
  local status=$? left pid
  # A process killed a moment ago may take that moment to go.
  for _ in $(seq 50); do
    left=$(survivors)
    [[ -n $left ]] || break
    sleep 0.1
  done
  if [[ -n $left ]]; then
    echo "== processes started by the tests and still running:" >&2
    echo "$left" >&2
    while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done <<<"$left"
    status=1
  fi
  exit "$status"
}
trap check_survivors EXIT

echo "== native tests"
env "$marker" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600

echo "== page tests"
(cd "$root/frontend" && env "$marker" "$root/scripts/bundled-node.sh" "$build" npm test --silent)

echo "== end-to-end tests"
env "$marker" "$root/e2e/run.sh" "$build"
