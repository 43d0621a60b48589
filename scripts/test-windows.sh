#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the program, the gateway simulator and the
# GoogleTest suites that run under Wine (scripts/build-windows.sh --tests), then runs them through
# CTest with Wine as the emulator, with the end-to-end run of pellorand.exe against a Linux build's
# gateway simulator (build/test/tools/gateway-sim, which the native stage builds). Then it makes the
# installer and installs, runs and removes it (tests/packaging/windows-installer.sh). One Wine
# prefix per build tree (build/windows/wine), made once; the Wine server is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
started=$SECONDS

bash scripts/build-windows.sh --tests
echo "windows: built in $((SECONDS - started)) s"

prefix="$root/build/windows/wine"
export WINEDEBUG=-all
# Wine makes windows only on a display, and pellorand.exe has two: the hidden one through which it
# hears the close message and the session's end, and its icon's in the notification area. The stage
# has a display of its own, on the first free number.
xvfb_number="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$xvfb_number" 2>/dev/null &
xvfb=$!
until [[ -s "$xvfb_number" ]]; do
  kill -0 "$xvfb" 2>/dev/null || { echo "windows: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=":$(cat "$xvfb_number")"
rm -f "$xvfb_number"
stop_wine() {
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap stop_wine EXIT
# One server for the whole stage: every test case is a Wine start of its own, and a server kept
# running spares each of them starting one anew.
# The server starts in the prefix's folder, which a clean tree does not have yet; Wine fills an empty one.
mkdir -p "$prefix"
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -p
# The first program of a prefix makes the prefix when it is new, and starts Wine's own services,
# which keep the output of the program that started them open: they start here, on no test's
# output, or CTest would wait for that output to end.
echo "windows: starting Wine in $prefix"
tests/windows/wine.sh "$prefix" wineboot -i >/dev/null 2>&1
# Cases whose expectations are Linux's, not the program's behaviour (docs/windows.md):
# GoogleTest on Windows knows only simple regular expressions (no [0-9] or {4}); a test file written
# in text mode gets "\r\n"; a path the test joins with '/' the program writes with '\'; a death test
# that expects its child to be a fork sharing its folder gets a new process with a folder of its
# own. And one difference of the system's own: Windows' address parser (under Wine at least) takes
# "1.2.3" and forms with a port, which InetAtoN, through Asio and inet_pton, then accepts.
linux_only='^(ParseConfig\.InvalidTomlReportsLineAndColumn|ProcessLogTest\.PrefixFollowsTheFlags|Options\.CommandFailureIsAnUnknownErrorAndEndsTheProcess|RotatingLogger\.ExistingTargetGetsTheUnixSecondsSuffix|RotatingLogger\.FailedRenameIsReportedAndTheLogGoesOn|HistoryStoreTest\.AFatalEndWritesWhatWasQueued|InetAtoN\.Addresses)$'
ctest --test-dir build/windows --output-on-failure -j"$(nproc)" -E "$linux_only"
echo "windows: tests done in $((SECONDS - started)) s"

# The installer: made from the tree just built, then installed, run and removed in the prefix.
cmake --build build/windows --target packaging-inspect
bash scripts/package-windows.sh --no-build
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)"
# The test command passes its log folder, whose secrets scan then covers the installed program's logs.
export PELLORAND_TEST_LOGS="${PELLORAND_TEST_LOGS:-$root/build/windows/test-logs}"
mkdir -p "$PELLORAND_TEST_LOGS"
bash tests/packaging/windows-installer.sh \
  "build/windows/pellorand-$version-setup.exe" build/windows/tests/packaging-inspect.exe \
  build/test/tools/gateway-sim "$prefix"
echo "windows: stage done in $((SECONDS - started)) s"
