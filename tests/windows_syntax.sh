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
status=0
while IFS= read -r f; do
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers \
      -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DSPDLOG_FMT_EXTERNAL \
      -I"$root/src" -isystem "$inc" "$f"; then
    echo "FAILED: ${f#$root/}"
    status=1
  fi
done < <(find "$root/src" \( -path '*/platform/win/*' -o -name '*_win.cpp' \) -name '*.cpp' | sort)
[ $status -eq 0 ] && echo "Windows native units: syntax ok"
exit $status
