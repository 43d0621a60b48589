#!/usr/bin/env bash
# Makes the Windows installer build/windows/pellorand-<version>-setup.exe with NSIS's makensis
# from the cross build (packaging/windows/installer.nsi says what it installs where).
#
# Usage: scripts/package-windows.sh [--no-build]   (--no-build packages build/windows as it is)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build_first=1
for a in "$@"; do
  case "$a" in
    --no-build) build_first=0 ;;
    *) echo "usage: scripts/package-windows.sh [--no-build]" >&2; exit 2 ;;
  esac
done

tree=build/windows
if ((build_first)); then
  bash scripts/build-windows.sh
fi
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt" 2>/dev/null || true)"
[[ -n "$version" && -f "$tree/pellorand.exe" && -f "$tree/packaging/pellorand.ico" ]] || {
  echo "package-windows: $tree has no built pellorand.exe; run without --no-build" >&2
  exit 1
}

out="$tree/pellorand-$version-setup.exe"
# The script's texts are UTF-8 (its Chinese strings).
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DEXE="$root/$tree/pellorand.exe" \
  -DICON="$root/$tree/packaging/pellorand.ico" -DMARKER="$root/packaging/pellorand.installed" \
  -DOUTFILE="$root/$out" packaging/windows/installer.nsi
echo "package-windows: $out ($(du -h "$out" | cut -f1))"
