#!/usr/bin/env bash
# Builds what the Windows cross build needs and Debian has no MinGW build of, and prints
# the folder it is in. The folder is keyed by the versions of everything that goes into
# it, so a later run with the same packages finds it and returns at once.
#
#   include/  header-only libraries copied from Debian's headers, so the cross compiler
#             never sees the system's include folder (glibc headers); RE2's and
#             GoogleTest's headers
#   lib/      RE2 from Debian's source package; GoogleTest from the sources Debian's
#             googletest package installs
#
# The source package comes through a private apt configuration that adds a deb-src line;
# the system's apt configuration is left as it is.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
jobs=${JOBS:-$(nproc)}
cxx=x86_64-w64-mingw32-g++-posix
cc=x86_64-w64-mingw32-gcc-posix
python=/usr/bin/python3  # Debian's, with the six module RE2's table scripts import

source_version() { dpkg-query -W -f='${source:Version}' "$1"; }

re2_version=$(source_version libre2-dev)
key=$({
  for p in g++-mingw-w64-x86-64-posix libre2-dev googletest libasio-dev nlohmann-json3-dev libfmt-dev \
    libhowardhinnant-date-dev unicode-data; do
    echo "$p $(dpkg-query -W -f='${Version}' "$p")"
  done
  cat "$here/build-windows-deps.sh"
} | sha256sum | cut -c1-16)

cache=${TDL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tesk-device-locator/windows-deps}
prefix=$cache/$key
if [ -e "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/prefix
mkdir -p "$out/include" "$out/lib"

log() { echo "build-windows-deps: $*" >&2; }

# Header-only libraries: only their own folders, never /usr/include as a whole.
cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann /usr/include/fmt /usr/include/date \
  "$out/include/"

# RE2 from its Debian source package, at the version of the Linux build.
log "fetching the source of re2 $re2_version"
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
echo "deb-src http://deb.debian.org/debian $(. /etc/os-release && echo "$VERSION_CODENAME") main" \
  >"$apt_dir/sources.list"
cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
EOF
export APT_CONFIG=$apt_dir/apt.conf
apt-get -q update >&2
(cd "$apt_dir/src" && apt-get -q source --download-only "re2=$re2_version" >&2)
unset APT_CONFIG
dpkg-source -x "$apt_dir/src"/re2_*.dsc "$work/re2" >&2

# Debian's source leaves out the generated Unicode tables; they are made again from the
# system's Unicode data, as Debian's own build does.
(
  cd "$work/re2"
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  $python re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  $python re2/make_unicode_groups.py >re2/unicode_groups.cc
)
log "building re2"
cmake -S "$work/re2" -B "$work/re2-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_C_COMPILER=$cc -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$out" >&2
cmake --build "$work/re2-build" -j "$jobs" >&2
cmake --install "$work/re2-build" >&2

log "building googletest"
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_C_COMPILER=$cc -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$out" >&2
cmake --build "$work/gtest-build" -j "$jobs" >&2
cmake --install "$work/gtest-build" >&2

touch "$out/.complete"
rm -rf "$prefix"
mv "$out" "$prefix"
echo "$prefix"
