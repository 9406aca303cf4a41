#!/usr/bin/env bash
# Runs every fuzz target in turn on a working copy of its seed corpus.
#   tests/fuzz/run_campaign.sh SECONDS_PER_TARGET [BUILD_DIR] [TARGET...]
#   tests/fuzz/run_campaign.sh -runs=N [BUILD_DIR] [TARGET...]   (what CI does)
# New inputs go to BUILD_DIR/fuzz-work/<corpus>/, never into the checked-in seeds; a crash
# leaves its input in BUILD_DIR/fuzz-work/ as crash-*. Prints one line per target with its
# executions and exits non-zero when any target failed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
limit="${1:?usage: run_campaign.sh SECONDS_PER_TARGET|-runs=N [BUILD_DIR] [TARGET...]}"
build="${2:-$root/build-fuzz}"
shift $(( $# >= 2 ? 2 : 1 ))
if [[ "$limit" == -runs=* ]]; then budget=("$limit"); else budget=("-max_total_time=$limit"); fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/tests/fuzz/fuzz_*; do [ -x "$bin" ] && targets+=("$(basename "$bin")"); done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/tests/fuzz (configure with -DTAVRO_FUZZ=ON)" >&2
  exit 2
fi

failed=0
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  seeds="$here/corpus/$name"
  work="$build/fuzz-work/$name"
  mkdir -p "$work"
  log="$build/fuzz-work/$name.log"
  start=$(date +%s)
  "$build/tests/fuzz/$t" "${budget[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-work/$name-" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  echo "$t: exit $rc, ${runs:-?} executions, $(( $(date +%s) - start )) s"
  if [ $rc -ne 0 ]; then
    failed=1
    grep -m1 -E 'ERROR|SUMMARY|deadly|Test unit written' "$log" || true
    tail -20 "$log"
  fi
done
exit $failed
