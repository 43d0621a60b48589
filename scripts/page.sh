#!/usr/bin/env bash
# Builds the page into frontend/dist when it is missing or older than any of its sources, so that
# the test command, the run command and the demo share one build of it.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[[ -f package.json ]] || exit 0
if [[ -f dist/index.html ]] &&
  [[ -z "$(find src public index.html package.json package-lock.json vite.config.ts tsconfig.json \
    -newer dist/index.html -print -quit 2>/dev/null)" ]]; then
  echo "page: frontend/dist is up to date"
  exit 0
fi
npm run build --silent
