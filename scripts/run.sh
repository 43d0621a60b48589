#!/usr/bin/env bash
# Builds the program (page included) and runs it; arguments go to the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
if [[ -f frontend/package.json ]]; then
  (cd frontend && npm run build --silent)
fi
cmake -S . -B build -G Ninja -DPELLORAND_TESTS=OFF >/dev/null
cmake --build build --target pellorand gateway-sim
exec build/pellorand "$@"
