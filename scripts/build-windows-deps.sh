#!/usr/bin/env bash
# Builds what the Windows cross build needs and Debian has no MinGW build of, and prints
# the folder it is in. The folder is keyed by the versions of everything that goes into
# it, so a later run with the same packages finds it and returns at once.
#
#   include/  header-only libraries copied from Debian's headers, so the cross compiler
#             never sees the system's include folder (glibc headers); cpp-httplib's
#             whole header from its source package (Debian's installed one only declares:
#             its code is in a Linux library); the headers of the libraries below
#   lib/      RE2, libcurl and Google Benchmark from Debian's source packages; GoogleTest
#             from the sources Debian's googletest package installs; CMake package files
#             for each of them
#
# Source packages come at the versions of the Linux build's packages, through a private
# apt configuration that adds a deb-src line; the system's apt configuration is left as
# it is.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
jobs=${JOBS:-$(nproc)}
cxx=x86_64-w64-mingw32-g++-posix
cc=x86_64-w64-mingw32-gcc-posix
python=/usr/bin/python3  # Debian's, with the six module RE2's table scripts import

# The source package (name=version) a binary package was built from.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }

key=$({
  for p in g++-mingw-w64-x86-64-posix libre2-dev libcurl4-openssl-dev libcpp-httplib-dev libbenchmark-dev googletest libasio-dev \
    nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev unicode-data; do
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

sources=("$(source_of libre2-dev)" "$(source_of libcurl4-openssl-dev)" "$(source_of libcpp-httplib-dev)"
  "$(source_of libbenchmark-dev)")
log "fetching the sources of ${sources[*]}"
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
(cd "$apt_dir/src" && apt-get -q source --download-only "${sources[@]}" >&2)
unset APT_CONFIG
# Unpacked with Debian's patches applied, as the Linux build has them.
dpkg-source -x "$apt_dir/src"/re2_*.dsc "$work/re2" >&2
dpkg-source -x "$apt_dir/src"/curl_*.dsc "$work/curl" >&2
dpkg-source -x "$apt_dir/src"/cpp-httplib_*.dsc "$work/httplib" >&2
dpkg-source -x "$apt_dir/src"/benchmark_*.dsc "$work/benchmark" >&2
cp "$work/httplib/httplib.h" "$out/include/"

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

# libcurl with the Windows TLS library (Schannel), for what the application asks of it:
# HTTP and HTTPS with redirects, timeouts, header and progress callbacks. Every optional
# library is off (each is also a configure check less, and none may be found among the
# build machine's own Linux libraries), so are the features only other options turn on;
# curl's tool, tests, manual and extra compiler warnings are not built or checked for.
# No CA bundle or folder: curl would build in a path of this machine, and Schannel uses
# the Windows certificate store.
log "building curl"
cmake -S "$work/curl" -B "$work/curl-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_C_COMPILER=$cc -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" \
  -DBUILD_SHARED_LIBS=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HTTP_AUTH=ON -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_MIME=ON \
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON \
  -DCURL_DISABLE_PROGRESS_METER=ON >&2
cmake --build "$work/curl-build" -j "$jobs" >&2
cmake --install "$work/curl-build" >&2

log "building googletest"
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_C_COMPILER=$cc -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$out" >&2
cmake --build "$work/gtest-build" -j "$jobs" >&2
cmake --install "$work/gtest-build" >&2

# The benchmarks' library, so that the Windows build's figures come from the same
# benchmarks as the Linux build's. Its version comes from git tags, which a source package
# has none of: given from the package's version, as Debian's own build does.
log "building google benchmark"
cmake -S "$work/benchmark" -B "$work/benchmark-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_C_COMPILER=$cc -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" \
  -DGIT_VERSION="$(dpkg-query -W -f='${Version}' libbenchmark-dev | sed 's/-[^-]*$//')" \
  -DBUILD_SHARED_LIBS=OFF -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
  -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_INSTALL_DOCS=OFF >&2
cmake --build "$work/benchmark-build" -j "$jobs" >&2
cmake --install "$work/benchmark-build" >&2

touch "$out/.complete"
rm -rf "$prefix"
mv "$out" "$prefix"
echo "$prefix"
