#!/usr/bin/env bash
# Runs a Windows program under Wine with its output through a file: a console host that Wine
# starts for a killed child can outlive it holding the output handle, and a caller reading a
# pipe (ctest) would then wait for its end long after the program itself has ended.
set -u
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
out="$(mktemp)"
"$wine" "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
rm -f "$out"
exit $status
