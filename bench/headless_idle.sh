#!/usr/bin/env bash
# The headless agent online and idle against the reference backend, against `curl -sN` holding
# a second machine's presence stream as the floor: PSS (smaps_rollup) and CPU time over a
# window, at the backend's default keep-alive and at 200 ms, with the ratios.
# Usage: headless_idle.sh APP_DIR [SECONDS]   (APP_DIR holds radaduv and radaduv-devserver)
set -euo pipefail
app="${1:?usage: headless_idle.sh APP_DIR [SECONDS]}"
window="${2:-60}"
for p in radaduv radaduv-devserver; do
  [ -x "$app/$p" ] || { echo "missing $app/$p" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl not installed" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

hz="$(getconf CLK_TCK)"
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

one_run() {
  local ping="$1" label="$2"
  local port url run="$work/$label"
  mkdir -p "$run/pd" "$run/local"
  port="$(free_port)"
  url="http://127.0.0.1:$port"
  "$app/radaduv-devserver" --port "$port" --user ana@example.com:secreto-1 --control \
      --ping-interval "$ping" >"$run/backend.log" 2>&1 &
  local backend=$!
  pids+=("$backend")
  for _ in $(seq 100); do curl -s "$url/control/listeners" >/dev/null 2>&1 && break; sleep 0.1; done

  local user tok_a tok_b
  user="$(curl -sf "$url/v1/auth/agent_login" -H 'Content-Type: application/json' \
      -d '{"email":"ana@example.com","password":"secreto-1"}' | json_field access_token)"
  for m in bench-a bench-b; do
    curl -sf "$url/v1/machines/register" -H "Authorization: Bearer $user" \
        -H 'Content-Type: application/json' -d "{\"machine_id\":\"$m\",\"hostname\":\"$m\"}" >/dev/null
  done
  tok_a="$(curl -sf "$url/v1/agents/unattended_token" -H "Authorization: Bearer $user" \
      -H 'Content-Type: application/json' -d '{"machine_id":"bench-a"}' | json_field access_token)"
  tok_b="$(curl -sf "$url/v1/agents/unattended_token" -H "Authorization: Bearer $user" \
      -H 'Content-Type: application/json' -d '{"machine_id":"bench-b"}' | json_field access_token)"
  mkdir -p "$run/pd/RadadUV"
  python3 - "$run/pd/RadadUV/agent.json" "$tok_a" <<'EOF'
import json, os, sys
path, token = sys.argv[1], sys.argv[2]
rec = {"machine_id": "bench-a", "jwt_token": None, "user_email": "ana@example.com",
       "auto_mode": False, "unattended_enabled": True, "device_token": token,
       "unattended_code": None, "unattended_gui": False}
with open(path, "w") as f:
    json.dump(rec, f, indent=2)
os.chmod(path, 0o600)
EOF

  env -u DISPLAY -u WAYLAND_DISPLAY ProgramData="$run/pd" LOCALAPPDATA="$run/local" \
      RADADUV_BACKEND="$url" "$app/radaduv" --headless >"$run/agent.out" 2>&1 &
  local agent=$!
  pids+=("$agent")
  curl -sN "$url/v1/agents/listen?machine_id=bench-b" -H "Authorization: Bearer $tok_b" \
      >/dev/null 2>&1 &
  local floor=$!
  pids+=("$floor")

  local ok=""
  for _ in $(seq 200); do
    if curl -s "$url/control/listeners" | python3 -c '
import json, sys
l = json.load(sys.stdin)
sys.exit(0 if l.get("bench-a", 0) >= 1 and l.get("bench-b", 0) >= 1 else 1)'; then ok=1; break; fi
    sleep 0.1
  done
  if [ -z "$ok" ]; then
    echo "$label: the agent or curl never listened" >&2
    cat "$run/pd/RadadUV/service.log" >&2 || true
    return 1
  fi
  sleep 6  # past the metrics reporter's first post: the window is the idle state

  local a0 f0 a1 f1 pa pf
  a0="$(cpu_ticks "$agent")"; f0="$(cpu_ticks "$floor")"
  sleep "$window"
  a1="$(cpu_ticks "$agent")"; f1="$(cpu_ticks "$floor")"
  pa="$(pss_kb "$agent")"; pf="$(pss_kb "$floor")"
  python3 - "$label" "$window" "$hz" "$a0" "$a1" "$f0" "$f1" "$pa" "$pf" <<'EOF'
import sys
label, window, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
a0, a1, f0, f1, pa, pf = map(float, sys.argv[4:])
ca, cf = (a1 - a0) / hz, (f1 - f0) / hz
print(f"{label}: over {window:.0f} s")
print(f"  PSS   radaduv --headless {pa / 1024:7.1f} MB   curl -sN {pf / 1024:6.1f} MB   "
      f"ratio {pa / pf:5.2f} (goal <= 4)")
share = 100.0 * ca / window
ratio = ca / cf if cf > 0 else float("inf")
print(f"  CPU   radaduv --headless {ca:7.2f} s ({share:.3f} % of a core)   curl -sN {cf:6.2f} s   "
      f"ratio {ratio:5.2f}")
EOF
  grep -c . "$run/pd/RadadUV/service.log" >/dev/null 2>&1 || echo "  (no service.log)" >&2
  kill "$agent" "$floor" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  kill "$backend" 2>/dev/null || true
  wait "$backend" "$floor" 2>/dev/null || true
  pids=()
}

one_run 15 "default keep-alive (15 s)"
one_run 0.2 "keep-alive 200 ms"
echo "goals: PSS ratio <= 4; CPU ratio at 200 ms <= 3; idle CPU at the default <= 0.1 % of a core"
