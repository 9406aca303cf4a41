#!/usr/bin/env bash
# Builds the Windows native units and their contract tests with MinGW-w64 (into the folder
# given, kept between runs) and runs them under Wine in a throw-away prefix, on an Xvfb
# display of their own. The last line tells the count and the times.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?build folder}"
wine="$(command -v wine64 || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then echo "wine lane: wine64 not installed"; exit 1; fi
wineserver="$(dirname "$(readlink -f "$wine")")/wineserver"

t0=$(date +%s)
CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake -S "$root/tests/wine" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" >/dev/null || exit 1
CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake --build "$build" -- -j"$(nproc)" || exit 1
t1=$(date +%s)

prefix="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
# The display first: the prefix's desktop binds to the display it finds at its start.
display=""
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
Xvfb "$display" -noreset -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY="$display"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One server for the whole run, started first so that the services the prefix starts hold no
# pipe of ours (a test run waiting for the end of its output would wait for them).
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" wineboot -i </dev/null >/dev/null 2>&1
t2=$(date +%s)


log="$build/ctest.log"
(cd "$build" && ctest --output-on-failure --timeout 300 -L wine) | tee "$log"
status=${PIPESTATUS[0]}
t3=$(date +%s)
count="$(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)"
echo "wine lane: $count contract tests under Wine, build $((t1 - t0)) s, prefix $((t2 - t1)) s, run $((t3 - t2)) s"
exit "$status"
