#!/usr/bin/env bash
# Installs everything the build, the program and the tests need, from Debian and npm.
# Idempotent: when every package is present it only checks and returns.
# --windows adds what the Windows cross build and its tests under Wine need (scripts/build-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libtomlplusplus-dev libcli11-dev libfmt-dev libsqlite3-dev libjemalloc-dev
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth x11-utils imagemagick fonts-wqy-microhei
  libayatana-appindicator3-1 dbus-daemon python3-dbus python3-gi python3-xlib gir1.2-dbusmenu-gtk3-0.4
  chromium clang libclang-rt-14-dev
  nodejs npm openssl curl python3
  dpkg-dev lintian help2man
)

# The MinGW-w64 cross compilers (posix threads), Wine to run the result, GoogleTest's sources,
# what builds OpenSSL and SQLite from Debian's source packages (dpkg-source, tclsh), and NSIS's
# makensis for the installer.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 googletest dpkg-dev tcl nsis)
if [[ "${1:-}" == --windows ]]; then DEB_PACKAGES+=("${WINDOWS_PACKAGES[@]}"); fi

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# nodejs/npm may come from outside Debian's packaging on some machines: a working node counts.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The compiler cache lives outside every checkout; a clean clone rebuilds from it in minutes. Its
# default 5 GB is less than the project's trees (sanitized, release, Windows, fuzzing) take together.
if command -v ccache >/dev/null && [[ "$(ccache --get-config max_size 2>/dev/null)" != 20.0G ]]; then
  ccache --max-size 20G >/dev/null
fi

npm_install() {
  local dir=$1
  [[ -f "$dir/package-lock.json" ]] || return 0
  # A stamp of the lock file keeps repeated runs quick.
  local stamp="$dir/node_modules/.lock-stamp"
  if [[ -f "$stamp" ]] && cmp -s "$stamp" "$dir/package-lock.json"; then return 0; fi
  echo "setup: npm ci in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
}
for d in frontend tests/node; do npm_install "$d"; done
