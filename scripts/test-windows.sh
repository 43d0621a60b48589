#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the program, the gateway simulator and the
# GoogleTest suites that run under Wine (scripts/build-windows.sh --tests), then runs them through
# CTest with Wine as the emulator, with the end-to-end run of pellorand.exe against a Linux build's
# gateway simulator (build/tools/gateway-sim, which the native stage builds). One Wine prefix per
# build tree (build/windows/wine), made once before the tests; the Wine server is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
started=$SECONDS

bash scripts/build-windows.sh --tests
echo "windows: built in $((SECONDS - started)) s"

prefix="$root/build/windows/wine"
export WINEDEBUG=-all
stop_wine() { WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
if [[ ! -d "$prefix/drive_c" ]]; then
  echo "windows: making the Wine prefix $prefix"
  tests/windows/wine.sh "$prefix" wineboot -i >/dev/null 2>&1
fi
# Every test case is a Wine start of its own: one server kept running for the whole stage spares
# each of them starting it anew.
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -p
ctest --test-dir build/windows --output-on-failure -j"$(nproc)"
echo "windows: stage done in $((SECONDS - started)) s"
