#!/usr/bin/env bash
# Builds both packages and puts them, with SHA256SUMS, in build/release/: the Debian package
# (scripts/package-deb.sh) and the Windows installer (scripts/package-windows.sh). A release is
# made from a committed tree, so that the revision the programs report names its sources.
#
# Usage: scripts/release.sh [--allow-dirty]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if (($# > 1)) || [[ $# == 1 && "$1" != --allow-dirty ]]; then
  echo "usage: scripts/release.sh [--allow-dirty]" >&2
  exit 2
fi
if [[ "${1:-}" != --allow-dirty ]] && ! git diff --quiet HEAD --; then
  echo "release: the tree has uncommitted changes; commit them, or give --allow-dirty for a trial" >&2
  exit 1
fi

bash scripts/package-deb.sh
bash scripts/package-windows.sh
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)"
out=build/release
rm -rf "$out"
mkdir -p "$out"
cp "build/pellorand_${version}_$(dpkg --print-architecture).deb" "build/windows/pellorand-$version-setup.exe" "$out/"
(cd "$out" && sha256sum -- *.deb *.exe >SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
echo "release: $out"
cat "$out/SHA256SUMS"
