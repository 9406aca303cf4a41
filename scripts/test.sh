#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the full build (unit, integration and
# end-to-end tests), then the unit and integration tests again under AddressSanitizer and
# UBSan, then every fuzz target for a fixed number of runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
start=$(date +%s)

bash scripts/install_deps.sh
if [ -f web/package.json ]; then (cd web && npm ci --no-audit --no-fund --loglevel=error); fi

echo "== build"
bash scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
set +e
(cd build && ctest --output-on-failure --timeout 600 -j2)
full=$?
set -e

echo "== Windows native units (MinGW-w64) and their contract tests under Wine"
set +e
bash tests/wine/run.sh "$root/build-wine" 2>&1 | tee "$root/build-wine.log"
wine=${PIPESTATUS[0]}
wine_line="$(grep '^wine lane:' "$root/build-wine.log" | tail -n1)"
set -e

echo "== unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON \
  -DTAVRO_WITH_GUI=OFF -DTAVRO_BUILD_BENCH=OFF
set +e
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  ctest --output-on-failure --timeout 600 -j2 -L "unit|integration" -LE syntax)
asan=$?
set -e

echo "== fuzz targets (libFuzzer, ASan and UBSan), a fixed number of runs each on its corpus"
set +e
CC=clang CXX=clang++ CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake -S "$root" -B "$root/build-fuzz" \
  -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_FUZZ=ON -DTAVRO_WITH_GUI=OFF \
  -DTAVRO_BUILD_BENCH=OFF >/dev/null &&
  CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake --build "$root/build-fuzz" --target fuzz_targets \
    -- -j"$(nproc)" &&
  bash tests/fuzz/run_campaign.sh -runs=20000 "$root/build-fuzz"
fuzz=$?
set -e

echo "== summary: full suite exit $full, sanitizer suite exit $asan, fuzz targets exit $fuzz, wine lane exit $wine (${wine_line#wine lane: }), $(( $(date +%s) - start )) s"
[ $full -eq 0 ] && [ $asan -eq 0 ] && [ $fuzz -eq 0 ] && [ $wine -eq 0 ]
