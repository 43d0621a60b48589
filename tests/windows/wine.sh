#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of the build tree: wine.sh PREFIX PROGRAM [ARGS...].
# CTest runs every Windows test through it. Wine makes a missing prefix on first use (some 15 s), so
# the test stage makes it once beforehand (`wine.sh PREFIX wineboot -i`) rather than in every test.
set -euo pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG="${WINEDEBUG:--all}"
# Debian's wine64 package keeps the program out of PATH.
exec "${PELLORAND_WINE:-/usr/lib/wine/wine64}" "$@"
