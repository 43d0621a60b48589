#!/usr/bin/env bash
# Sets up the machine, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test: the page's unit and browser tests, then the native tests through CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# Everything the run prints is kept, so that it can be searched for secrets at the end.
logs="$root/build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"
exec > >(tee "$logs/run-output.txt") 2>&1
bash scripts/setup.sh

if [[ -f frontend/package.json ]]; then
  echo "== page: build, unit tests, browser tests"
  (cd frontend && npm run build --silent && npm test --silent && npm run test:browser --silent)
fi

echo "== native: build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORAND_SANITIZE=ON -DPELLORAND_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"

echo "== native: tests"
# Leak checks stay on by default; the window tests turn them off for the GTK/WebKit libraries themselves.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build --output-on-failure -j"$(nproc)"

echo "== windows: cross build, its unit suites and the program end to end under Wine"
bash scripts/test-windows.sh

echo "== fuzzing: every target over its regression inputs, then briefly"
bash scripts/fuzz.sh

echo "== secrets: no client key or token whole in any log or output"
node tests/secrets-scan.mjs "$logs" build/Testing/Temporary/LastTest.log build/windows/test-logs \
  build/windows/Testing/Temporary/LastTest.log
