#!/usr/bin/env bash
# Makes the Debian package build/pellorand_<version>_<arch>.deb from the program's Release tree
# build/ (configured as scripts/run.sh configures it): the program and its window module in
# /usr/lib/pellorand, where the program finds the module, with the command /usr/bin/pellorand a
# link to it; the desktop entry and the icons. Depends names the libraries every start needs; the
# window's (GTK, WebKitGTK) and the tray's (libayatana-appindicator3) are Recommends, so that a
# server without a desktop installs it headless.
#
# Usage: scripts/package-deb.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

tree=build
bash scripts/setup.sh
bash scripts/page.sh
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAND_SANITIZE=OFF -DPELLORAND_TESTS=OFF \
  -DPELLORAND_WINDOW=ON >/dev/null
cmake --build "$tree" --target pellorand pellorand-window pellorand_icons

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
# The package's files carry the time of the commit, not of the build, so that one source makes one package.
SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null || date +%s)"
export SOURCE_DATE_EPOCH
umask 022

work="$tree/deb"
stage="$work/root"
rm -rf "$work"
mkdir -p "$stage/DEBIAN"
DESTDIR="$root/$stage" cmake --install "$tree" --prefix /usr --strip >/dev/null

# The manual page is the program's own --help.
man="$stage/usr/share/man/man1"
install -d "$man"
help2man --no-info --section=1 --version-string="$version" \
  --name="OpenAI-compatible local API to language models of remote gateways" "$tree/pellorand" |
  gzip -9n >"$man/pellorand.1.gz"
chmod 644 "$man/pellorand.1.gz"

doc="$stage/usr/share/doc/pellorand"
install -d "$doc"
install -m 644 packaging/linux/copyright "$doc/copyright"
maintainer="$(sed -n 's/^Maintainer: //p' packaging/linux/control.in)"
revision="$(sed -n 's/^#define PELLORAND_SOURCE_REVISION "\(.*\)"/\1/p' "$tree/generated/pellorand_version.inc")"
cat >"$work/changelog" <<CHANGES
pellorand ($version) unstable; urgency=medium

  * Release $version, built from source revision ${revision:-unknown}.

 -- $maintainer  $(date -R -u -d "@$SOURCE_DATE_EPOCH")
CHANGES
gzip -9n -c "$work/changelog" >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

# The libraries the two files link, as packages: dpkg-shlibdeps wants the control file of a source
# package beside it, which a stand-in of two lines makes.
mkdir -p "$work/debian"
printf 'Source: pellorand\n\nPackage: pellorand\nArchitecture: any\n' >"$work/debian/control"
shlibs="$(cd "$work" && dpkg-shlibdeps -O -eroot/usr/lib/pellorand/pellorand \
  -dRecommends -eroot/usr/lib/pellorand/pellorand-window.so 2>"$root/$work/shlibdeps.log")" || {
  cat "$work/shlibdeps.log" >&2
  exit 1
}
depends="$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")"
recommends="$(sed -n 's/^shlibs:Recommends=//p' <<<"$shlibs")"
# The tray's indicator library is loaded when the icon is shown, so no link names it.
recommends="${recommends:+$recommends, }libayatana-appindicator3-1"
size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@RECOMMENDS@/$recommends/" packaging/linux/control.in >"$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$tree/pellorand_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package-deb: $deb ($(du -h "$deb" | cut -f1))"
