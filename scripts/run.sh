#!/usr/bin/env bash
# Builds the program (page included) and runs it; arguments go to the program.
# The program's tree is build/: a Release build without tests or sanitizers, every option set here,
# so that it stays so whatever else was built (the test command has its own tree, build/test).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/page.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAND_SANITIZE=OFF -DPELLORAND_TESTS=OFF \
  -DPELLORAND_WINDOW=ON >/dev/null
cmake --build build --target pellorand gateway-sim
exec build/pellorand "$@"
