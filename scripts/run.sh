#!/usr/bin/env bash
# Installs everything, builds, starts the reference backend with its demo account and the agent.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install_deps.sh
if [ -f web/package.json ]; then (cd web && npm ci --no-audit --no-fund --loglevel=error); fi
bash scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
app="$root/build/app"
if [ ! -x "$app/radaduv-devserver" ]; then
  echo "the reference backend is not built yet" >&2
  exit 1
fi
port="${RADADUV_PORT:-8765}"
"$app/radaduv-devserver" --port "$port" --db "${RADADUV_DB:-$HOME/.radaduv-devserver.sqlite}" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
sleep 1
export RADADUV_BACKEND="http://127.0.0.1:$port"
echo "Reference backend: $RADADUV_BACKEND (demo account demo@radaduv.local, password demo1234)"
echo "Operator console: $RADADUV_BACKEND/remote (open it in a browser, same account)"
if [ -x "$app/radaduv" ]; then
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
    # No display: the window is served over VNC on loopback, for a viewer here or over a tunnel.
    vnc="${RADADUV_VNC_PORT:-5900}"
    while (exec 3<>"/dev/tcp/127.0.0.1/$vnc") 2>/dev/null; do vnc=$((vnc + 1)); done
    export QT_QPA_PLATFORM="vnc:addr=127.0.0.1:port=$vnc:size=1024x800"
    echo "No display found: the window is on VNC at 127.0.0.1:$vnc (loopback only; from another"
    echo "machine: ssh -L $vnc:127.0.0.1:$vnc THIS-MACHINE, then a VNC viewer on localhost:$vnc)."
  fi
  if [ "$(id -u)" = 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
    # Chromium refuses its sandbox to root.
    echo "Running as root: the page runs without Chromium's sandbox."
    export QTWEBENGINE_DISABLE_SANDBOX=1
  fi
  echo "Stop with Ctrl+C here, or quit from the window."
  "$app/radaduv"
else
  echo "Only the reference backend runs for now (the window is not built yet): $RADADUV_BACKEND"
  wait $server
fi
