#!/bin/sh
# Started by WebKitWebDriver in place of the program: runs the program,
# keeps its output and records its process id and exit status, which the
# driver would otherwise keep to itself.
"$@" >>"$E2E_APP_OUTPUT" 2>&1 &
child=$!
echo "$child" >"$E2E_APP_PID_FILE"
# The driver ends its browser with a signal; pass it on.
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$status" >"$E2E_APP_EXIT_FILE"
exit "$status"
