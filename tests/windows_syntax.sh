#!/usr/bin/env bash
# Compiles the Windows-only native units with MinGW-w64 (syntax and types only), so code that
# cannot be built here still has to be valid C++ against the Windows headers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cxx="$(command -v x86_64-w64-mingw32-g++-posix || true)"
if [ -z "$cxx" ]; then echo "MinGW-w64 not installed: skipped"; exit 0; fi
inc="$(mktemp -d)"
trap 'rm -rf "$inc"' EXIT
# Header-only libraries the units include, without the host's system headers.
ln -s /usr/include/nlohmann "$inc/nlohmann"
ln -s /usr/include/spdlog "$inc/spdlog"
ln -s /usr/include/fmt "$inc/fmt"
ln -s /usr/include/utf8proc.h "$inc/utf8proc.h"

# MinGW-w64 10 has UI Automation's constants but not its client interfaces: those headers are
# generated here with widl from the IDL of Debian's libwine-dev, downloaded and unpacked into
# the work folder (the first argument, kept between runs; a temporary one otherwise), never
# installed. Without them the units that need them are named as skipped.
work="${1:-$inc/work}"
mkdir -p "$work"
uia="" uia_missing=""
make_uia_headers() {
  local widl idl dir deb found
  widl="$(command -v x86_64-w64-mingw32-widl || command -v widl || true)"
  if [ -z "$widl" ]; then uia_missing="widl not installed"; return; fi
  idl="$work/idl/uiautomationclient.idl"
  if [ ! -f "$idl" ]; then
    rm -rf "$work/idl" "$work/wine" "$work"/libwine-dev_*.deb
    if ! (cd "$work" && apt-get download libwine-dev >/dev/null 2>&1); then
      uia_missing="libwine-dev could not be downloaded"; return
    fi
    deb="$( (ls "$work"/libwine-dev_*.deb 2>/dev/null || true) | head -n1)"
    if [ -z "$deb" ] || ! dpkg-deb -x "$deb" "$work/wine"; then
      uia_missing="libwine-dev could not be unpacked"; return
    fi
    found="$( (find "$work/wine" -name uiautomationclient.idl || true) | head -n1)"
    if [ -z "$found" ]; then uia_missing="libwine-dev has no uiautomationclient.idl"; return; fi
    # Only the Windows IDL folder is kept.
    mv "$(dirname "$found")" "$work/idl"
    rm -rf "$work/wine" "$deb"
  fi
  dir="$(dirname "$idl")"
  mkdir -p "$work/uia"
  if "$widl" -h -I"$dir" -o "$work/uia/uiautomationcore.h" "$dir/uiautomationcore.idl" &&
     "$widl" -h -I"$dir" -o "$work/uia/uiautomationclient.h" "$dir/uiautomationclient.idl"; then
    uia="$work/uia"
  else
    uia_missing="widl failed on the UI Automation IDL"
  fi
}
make_uia_headers

status=0
while IFS= read -r f; do
  extra=()
  if grep -q '#include <uiautomationclient.h>' "$f"; then
    if [ -z "$uia" ]; then
      echo "SKIPPED: ${f#$root/} ($uia_missing)"
      continue
    fi
    extra=(-I"$uia")
  fi
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers \
      -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DSPDLOG_FMT_EXTERNAL \
      "${extra[@]}" -I"$root/src" -isystem "$inc" "$f"; then
    echo "FAILED: ${f#$root/}"
    status=1
  fi
done < <(find "$root/src" \( -path '*/platform/win/*' -o -name '*_win.cpp' \) -name '*.cpp' | sort)
[ $status -eq 0 ] && echo "Windows native units: syntax ok"
exit $status
