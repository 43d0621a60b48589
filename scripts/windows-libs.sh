#!/usr/bin/env bash
# Builds the C libraries the Windows program links, OpenSSL and SQLite, from Debian's own source
# packages with the MinGW-w64 cross compiler, once per machine: each lands in a system cache folder
# named after its source version and the compiler's package version, which a clean clone finds
# again. Prints the two install folders as CMake settings (-DPELLORAND_WINDOWS_OPENSSL=...,
# -DPELLORAND_WINDOWS_SQLITE=...) on its last line.
#
# Usage: scripts/windows-libs.sh   (PELLORAND_WINDOWS_CACHE chooses another cache folder)
set -euo pipefail

cache="${PELLORAND_WINDOWS_CACHE:-/var/cache/pellorand/mingw64}"
cross=x86_64-w64-mingw32
cc="$cross-gcc-posix"
jobs="$(nproc)"

log() { echo "windows-libs: $*" >&2; }

# The compiler is part of every key: a library built by another compiler may not link with this one.
compiler_key="gcc-$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)"

# Debian's source packages come from the archive the machine already installs from, for the suite
# it runs. Only the source entry is added; the binary entries stay as they are.
ensure_source_entry() {
  local suite list=/etc/apt/sources.list.d/pellorand-src.sources
  suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  if [[ ! -f "$list" ]]; then
    local uri
    uri="$(awk '/^URIs:/ && /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)"
    uri="${uri:-http://deb.debian.org/debian}"
    log "adding the source entry $uri $suite"
    cat >"$list" <<EOF
Types: deb-src
URIs: $uri
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  echo "$suite"
}

# The newest source version the suite offers, from apt's lists (read again only when they lack it).
source_version() {
  local pkg=$1 v
  v="$(apt-cache showsrc --only-source "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | head -1)"
  if [[ -z "$v" ]]; then
    apt-get update -qq >&2
    v="$(apt-cache showsrc --only-source "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | head -1)"
  fi
  [[ -n "$v" ]] || { log "no source package $pkg in the archive"; exit 1; }
  echo "$v"
}

# Downloads and unpacks (with Debian's patches) one source package into $work; prints its folder.
unpack_source() {
  local pkg=$1 version=$2 work=$3
  (cd "$work" && apt-get source -qq --download-only "$pkg=$version" >&2 && dpkg-source -x --no-check ./*.dsc src >&2)
  echo "$work/src"
}

build_openssl() {
  local version=$1 prefix=$2 work=$3 src
  src="$(unpack_source openssl "$version" "$work")"
  # Static libraries only, so the program needs no DLL beside it; the cross prefix names ar, ranlib
  # and windres, and CC names the posix-threads flavour of the compiler the program is built with.
  (cd "$src" && ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$cross-" CC=gcc-posix \
      --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >&2 \
    && make -s -j"$jobs" build_libs >&2 && make -s install_dev >&2)
}

build_sqlite() {
  local version=$1 prefix=$2 work=$3 src
  src="$(unpack_source sqlite3 "$version" "$work")"
  # The source tree makes its single-file amalgamation with native tools (tclsh, a C compiler);
  # only that file is cross-compiled.
  (cd "$src" && ./configure -q >&2 && make -s sqlite3.c >&2)
  mkdir -p "$prefix/include" "$prefix/lib"
  "$cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$src/sqlite3.c" -o "$work/sqlite3.o"
  "$cross-ar" rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$prefix/include/"
}

# Builds one library into the cache unless it is there; prints its folder.
cached() {
  local pkg=$1 builder=$2 version dir work
  version="$(source_version "$pkg")"
  dir="$cache/$pkg-$version-$compiler_key"
  if [[ ! -f "$dir/.complete" ]]; then
    mkdir -p "$cache"
    # Two runs at once (a developer and CI) build it once.
    exec {lock}>"$cache/.lock-$pkg"
    flock "$lock"
    if [[ ! -f "$dir/.complete" ]]; then
      log "building $pkg $version for Windows into $dir (once per machine)"
      work="$(mktemp -d)"
      rm -rf "$dir"
      "$builder" "$version" "$dir" "$work"
      touch "$dir/.complete"
      rm -rf "$work"
    fi
    flock -u "$lock"
  fi
  echo "$dir"
}

ensure_source_entry >/dev/null
openssl_dir="$(cached openssl build_openssl)"
sqlite_dir="$(cached sqlite3 build_sqlite)"
echo "-DPELLORAND_WINDOWS_OPENSSL=$openssl_dir -DPELLORAND_WINDOWS_SQLITE=$sqlite_dir"
