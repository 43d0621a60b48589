#!/usr/bin/env bash
# Builds the program for Windows x86-64 with the MinGW-w64 cross compiler: build/windows/pellorand.exe
# and build/windows/tools/gateway-sim.exe, statically linked, so they run on a Windows computer with
# nothing else installed. Installs what it needs first (scripts/setup.sh --windows) and builds
# OpenSSL and SQLite for Windows once per machine (scripts/windows-libs.sh).
#
# Usage: scripts/build-windows.sh [--tests]
#   --tests   also build the GoogleTest suites that run under Wine (tests/windows/run.sh runs them)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

tests=OFF
for a in "$@"; do
  case "$a" in
    --tests) tests=ON ;;
    *) echo "usage: scripts/build-windows.sh [--tests]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh --windows
# The page is part of the program: the browser opens it from pellorand.exe.
bash scripts/page.sh
read -r -a libs <<<"$(bash scripts/windows-libs.sh | tail -1)"

build=build/windows
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPELLORAND_WINDOW=OFF -DPELLORAND_TESTS="$tests" "${libs[@]}" >/dev/null
targets=(pellorand gateway-sim)
if [[ "$tests" == ON ]]; then
  # The suites CMake set up for Wine (cmake/windows.cmake), by their executables' names.
  mapfile -t suites < <(cmake --build "$build" --target help | sed -n 's/^\([a-z_]*_test\): .*/\1/p')
  targets+=("${suites[@]}")
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
echo "build-windows: $build/pellorand.exe $build/tools/gateway-sim.exe"
