#!/usr/bin/env bash
# Builds the libusrsctp the benchmarks compare against as its users build it:
# Debian's own source package of the installed libusrsctp-dev, optimised
# (-O2) and without its debug configuration (no SCTP_DEBUG). Debian's binary
# package keeps the library's default debug build (-O0, SCTP_DEBUG), which no
# one shipping a WebRTC stack would run.
#
# The result is a static library and its header under
#   ${XDG_CACHE_HOME:-~/.cache}/ordalis/usrsctp-anchor/{lib,include}
# (bench/CMakeLists.txt links it from there). Idempotent: a build of the same
# source version with the same flags is kept; only a new version or new flags
# rebuild it. Prints the folder. The source itself is not kept. `apt-get
# source` needs dpkg-dev (in the benchmark packages of scripts/setup).
set -euo pipefail

prefix="${XDG_CACHE_HOME:-$HOME/.cache}/ordalis/usrsctp-anchor"
flags="-O2 -DNDEBUG -Wno-address-of-packed-member"
version=$(dpkg-query -W -f='${Version}' libusrsctp-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "usrsctp_anchor: libusrsctp-dev is not installed (scripts/setup bench)" >&2; exit 1; }
stamp="libusrsctp $version; cmake Release, sctp_debug off, sctp_invariants off; CFLAGS $flags"

if [ -f "$prefix/lib/libusrsctp.a" ] && [ -f "$prefix/include/usrsctp.h" ] &&
   [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# `apt-get source` needs the source lists of the configured mirror; add them
# beside the binary ones when they are not there yet.
if ! apt-get source --print-uris "libusrsctp2=$version" >/dev/null 2>&1; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/ordalis-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list |
      $sudo tee /etc/apt/sources.list.d/ordalis-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "usrsctp_anchor: building libusrsctp $version from its Debian source ($flags)" >&2
(cd "$work" && apt-get source -qq "libusrsctp2=$version" >/dev/null 2>"$work/source.log") ||
  { cat "$work/source.log" >&2; exit 1; }
src=$(find "$work" -maxdepth 1 -type d -name 'libusrsctp-*' | head -n1)
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="$flags" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -Dsctp_debug=OFF -Dsctp_invariants=OFF -Dsctp_werror=OFF \
  -Dsctp_build_programs=OFF -Dsctp_build_shared_lib=OFF \
  -DCMAKE_INSTALL_PREFIX="$work/install" >"$work/build.log" 2>&1 &&
  cmake --build "$work/build" >>"$work/build.log" 2>&1 &&
  cmake --install "$work/build" >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include"
cp "$(find "$work/install" -name libusrsctp.a | head -n1)" "$prefix/lib/"
cp "$work/install/include/usrsctp.h" "$prefix/include/"
echo "$stamp" >"$prefix/stamp"
echo "$prefix"
