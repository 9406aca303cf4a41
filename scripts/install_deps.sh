#!/usr/bin/env bash
# Installs every Debian package the agent, its reference backend and its tests need.
# Idempotent and non-interactive; safe to run on every build.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libboost1.81-dev libboost-url1.81-dev
  libspdlog-dev libfmt-dev libpcre2-dev libutf8proc-dev
  libopencv-imgproc-dev libopencv-core-dev libturbojpeg0-dev libpng-dev
  libfreetype-dev libfontconfig-dev fonts-liberation2
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxdamage-dev libxdo-dev
  libatspi2.0-dev libdbus-1-dev at-spi2-core dbus-daemon
  libstatgrab-dev libsensors-dev
  python3-dev pybind11-dev python3
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  libgl-dev
  libsqlite3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick xdotool xclip trayer
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  chromium chromium-driver
  clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine64
  smartmontools clamav
  hyperfine ripgrep fd-find gdu python3-pil
  procps iproute2 iputils-ping dnsutils bash zsh
)

# Node and npm for the page's libraries and its tests, unless the machine already has them.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PKGS+=(nodejs npm)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "dependencies: ok"
