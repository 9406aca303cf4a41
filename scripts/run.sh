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
if [ -x "$app/radaduv" ]; then
  "$app/radaduv"
else
  echo "Only the reference backend runs for now (the window is not built yet): $RADADUV_BACKEND"
  wait $server
fi
