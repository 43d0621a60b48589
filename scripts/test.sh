#!/usr/bin/env bash
# Sets up the machine, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test: the page's unit and browser tests, then the native tests through CTest.
# The sanitized tree is build/test, apart from the program's own build/ (scripts/run.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
tree="build/test"
# Everything the run prints is kept, so that it can be searched for secrets at the end.
logs="$root/$tree/test-logs"
rm -rf "$logs"
mkdir -p "$logs"
exec > >(tee "$logs/run-output.txt") 2>&1

# Each stage says how long it took when it ends, and which one failed when one does.
run_started=$SECONDS
stage_name=""
stage_started=$SECONDS
took() {
  local s=$((SECONDS - $1))
  printf '%dm%02ds' $((s / 60)) $((s % 60))
}
end_stage() {
  if [[ -n "$stage_name" ]]; then
    echo "== $stage_name: done in $(took "$stage_started")"
  fi
  stage_name=""
}
stage() {
  end_stage
  stage_name=$1
  stage_started=$SECONDS
  echo "== $stage_name"
}
on_exit() {
  local status=$?
  if ((status != 0)) && [[ -n "$stage_name" ]]; then
    echo "== $stage_name: FAILED after $(took "$stage_started")"
  fi
  echo "== test command: $(took "$run_started") in all"
}
trap on_exit EXIT

stage "set-up"
bash scripts/setup.sh

if [[ -f frontend/package.json ]]; then
  stage "page: build"
  bash scripts/page.sh
  stage "page: unit tests"
  (cd frontend && npm test --silent)
  stage "page: browser tests"
  (cd frontend && npm run test:browser --silent)
fi

stage "native: build ($tree)"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORAND_SANITIZE=ON -DPELLORAND_TESTS=ON \
  -DPELLORAND_WINDOW=ON -DPELLORAND_FUZZ=OFF -DPELLORAND_WERROR=ON >/dev/null
cmake --build "$tree" -j"$(nproc)"

stage "native: tests"
# Leak checks stay on by default; the window tests turn them off for the GTK/WebKit libraries themselves.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$tree" --output-on-failure -j"$(nproc)"

stage "linux package: lintian, dpkg -i, the installed program relays a call, dpkg -r"
bash scripts/package-deb.sh
PELLORAND_TEST_LOGS="$logs" bash tests/packaging/deb.sh "build/pellorand_$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
  build/CMakeCache.txt)_$(dpkg --print-architecture).deb" "$tree/tools/gateway-sim"

stage "windows: cross build, its unit suites, the program end to end and its installer under Wine"
PELLORAND_TEST_LOGS="$logs" bash scripts/test-windows.sh

stage "fuzzing: every target over its regression inputs, then briefly"
bash scripts/fuzz.sh

stage "secrets: no client key or token whole in any log or output"
node tests/secrets-scan.mjs "$logs" "$tree/Testing/Temporary/LastTest.log" build/windows/test-logs \
  build/windows/Testing/Temporary/LastTest.log
end_stage
