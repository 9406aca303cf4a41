#!/usr/bin/env bash
# The Linux unit of unattended access passes `systemd-analyze verify` without a single remark,
# against a private root that holds the system's own units and a stand-in program at the
# unit's ExecStart (verify checks that it is executable). Its stop time-out covers the
# supervisor's two stop waits (10 s each). Skipped (77) without systemd-analyze.
set -euo pipefail
unit="$1"
name="$(basename "$unit")"
if ! command -v systemd-analyze >/dev/null; then echo "systemd-analyze not installed: skipped"; exit 77; fi
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
cp "$unit" "$root/etc/systemd/system/$name"
exec_start="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
[ -n "$exec_start" ] || { echo "no ExecStart in $name"; exit 1; }
mkdir -p "$root$(dirname "$exec_start")"
printf '#!/bin/sh\n' > "$root$exec_start"
chmod +x "$root$exec_start"

out="$(cd "$root" && systemd-analyze verify --root="$root" "$name" 2>&1)" || {
  echo "$out"; echo "systemd-analyze verify failed"; exit 1; }
if [ -n "$out" ]; then echo "$out"; echo "systemd-analyze verify has remarks"; exit 1; fi

stop="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")"
if [ -z "$stop" ] || [ "$stop" -lt 20 ]; then
  echo "TimeoutStopSec (${stop:-unset}) must cover the supervisor's stop waits (20 s)"; exit 1
fi
grep -qx 'Restart=on-failure' "$unit" || { echo "no Restart=on-failure"; exit 1; }
grep -q '^ExecStart=[^ ]*/radaduv --supervise$' "$unit" || { echo "ExecStart is not radaduv --supervise"; exit 1; }
echo "$name: verified"
