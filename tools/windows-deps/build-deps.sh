#!/bin/sh
# Cross-builds the Windows build's dependencies as static x86_64-w64-mingw32 libraries from
# Debian's own source packages, once per machine: ICU, GoogleTest, curl (Schannel TLS, zlib) and
# libxml2, OpenSSL's libcrypto (the crypto seam: digests, Ed25519), RE2, plus the header-only
# nlohmann-json and cpp-httplib. Each library is cached under $QUORVAN_WINDOWS_DEPS_CACHE (default
# /var/cache/quorvan-windows-deps) in a directory keyed by its source version, the compiler version
# and its recipe below, so any clone on the machine reuses it. The system's apt sources stay
# untouched: Debian's sources are read through a private source list.
#
# Prints the merged prefix to hand to CMake as QUORVAN_WINDOWS_DEPS on its last line.
set -eu

CACHE=${QUORVAN_WINDOWS_DEPS_CACHE:-/var/cache/quorvan-windows-deps}
HOST=x86_64-w64-mingw32
NICE="nice -n 15"
JOBS=${QUORVAN_WINDOWS_DEPS_JOBS:-2}
HERE=$(cd "$(dirname "$0")" && pwd)
TOOLCHAIN=$(cd "$HERE/../../cmake" && pwd)/toolchain-mingw-w64.cmake
MIRROR=${QUORVAN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

log() { echo "windows-deps: $*" >&2; }

mkdir -p "$CACHE"
# One builder at a time per machine.
exec 9>"$CACHE/.lock"
flock 9

# A library's key changes with its own recipe below and with the toolchain file.
recipe_hash() { sed -n "/^$1() {/,/^}/p" "$0" | cat - "$TOOLCHAIN" | sha256sum | cut -c1-12; }
COMPILER=$($HOST-gcc-posix -dumpversion)

# --- Debian's sources through a private source list -------------------------------------------
APT_DIR=$CACHE/apt
mkdir -p "$APT_DIR/lists/partial"
cat >"$APT_DIR/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR bookworm-updates main
EOF
APT_OPTS="-o Dir::Etc::sourcelist=$APT_DIR/sources.list -o Dir::Etc::sourceparts=- \
-o Dir::State::Lists=$APT_DIR/lists -o APT::Sandbox::User=root"
log "reading Debian's source lists"
# shellcheck disable=SC2086
apt-get $APT_OPTS -qq update >&2

# The source version apt would fetch for a package (from the .dsc name).
source_version() {
  # shellcheck disable=SC2086
  apt-get $APT_OPTS -qq source --print-uris "$1" 2>/dev/null |
    sed -n "s/.* $1_\([^ ]*\)\.dsc .*/\1/p" | head -n1
}

# Unpacks a source package (Debian's patches applied) into $2 and prints its directory.
fetch_source() {
  mkdir -p "$2"
  (cd "$2" && apt-get $APT_OPTS -qq source "$1=$3" >&2)
  find "$2" -mindepth 1 -maxdepth 1 -type d | head -n1
}

cmake_cross() {
  $NICE cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DQUORVAN_WINDOWS_DEPS="$PREFIXES" "$@" >&2
}

PREFIXES=""
# build_one NAME VERSION FUNCTION: runs FUNCTION with $prefix and $work unless cached.
build_one() {
  name=$1 version=$2 recipe=$3
  [ -n "$version" ] || { log "no Debian source version found for $name"; exit 1; }
  key="$name-$(echo "$version" | tr ':~+' '_._')-gcc$COMPILER-$(recipe_hash "$recipe")"
  prefix=$CACHE/$key
  if [ -f "$prefix/.complete" ]; then
    log "$name $version: cached ($key)"
  else
    log "$name $version: building"
    started=$(date +%s)
    rm -rf "$prefix" "$prefix.work"
    work=$prefix.work
    mkdir -p "$work" "$prefix"
    "$recipe"
    rm -rf "$work"
    touch "$prefix/.complete"
    log "$name $version: built in $(( $(date +%s) - started )) s"
  fi
  PREFIXES="${PREFIXES:+$PREFIXES;}$prefix"
}

# --- recipes --------------------------------------------------------------------------------
build_curl() {
  src=$(fetch_source curl "$work/src" "$curl_version")
  cmake_cross -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  $NICE cmake --build "$work/build" -j "$JOBS" >&2
  cmake --install "$work/build" >&2
}

build_libxml2() {
  src=$(fetch_source libxml2 "$work/src" "$libxml2_version")
  cmake_cross -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_ICONV=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF \
    -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_MODULES=OFF
  $NICE cmake --build "$work/build" -j "$JOBS" >&2
  cmake --install "$work/build" >&2
}

# ICU's cross build needs the build machine's ICU tools; Debian's icu-devtools of the same
# version stand in for a native build of them.
build_icu() {
  src=$(fetch_source icu "$work/src" "$icu_version")
  upstream=${icu_version%%-*}
  native=$work/native
  mkdir -p "$native/bin" "$native/lib" "$native/config"
  for tool in $(dpkg -L icu-devtools | grep -E '/s?bin/.'); do
    ln -sf "$tool" "$native/bin/$(basename "$tool")"
  done
  cat >"$native/config/icucross.mk" <<EOF
CROSS_ICU_VERSION=$upstream
TOOLEXEEXT=
TOOLBINDIR=\$(cross_buildroot)/bin
TOOLLIBDIR=\$(cross_buildroot)/lib
INVOKE=
PKGDATA_INVOKE=
EOF
  : >"$native/config/icucross.inc"
  # The MinGW install puts the data library into bin/, which it does not create.
  mkdir -p "$work/build" "$prefix/bin"
  (cd "$work/build" &&
    CC=$HOST-gcc-posix CXX=$HOST-g++-posix $NICE "$src/source/configure" --host=$HOST \
      --with-cross-build="$native" --prefix="$prefix" --enable-static --disable-shared \
      --with-data-packaging=static --disable-tests --disable-samples --disable-extras \
      --disable-tools --disable-layoutex --disable-icuio >&2 &&
    $NICE make -j"$JOBS" >&2 && $NICE make install >&2)
  # The installed data library is a stub; the real one is the build's.
  cp "$work/build/lib/sicudt.a" "$prefix/lib/libsicudt.a"
  for lib in "$prefix"/lib/libsicu*.a; do
    [ -e "$lib" ] && ln -sf "$(basename "$lib")" "$prefix/lib/libicu$(basename "$lib" .a | sed 's/^libsicu//').a"
  done
  true
}

# libcrypto only: curl speaks TLS through Schannel. (no-apps and no-docs arrive only in 3.2.)
build_openssl() {
  src=$(fetch_source openssl "$work/src" "$openssl_version")
  (cd "$src" &&
    CC=gcc-posix CXX=g++-posix $NICE ./Configure mingw64 no-shared no-tests no-module \
      --cross-compile-prefix=$HOST- --prefix="$prefix" --libdir=lib >&2 &&
    $NICE make -j"$JOBS" build_libs >&2 && make install_dev >&2)
}

build_googletest() {
  cmake_cross -S /usr/src/googletest -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  $NICE cmake --build "$work/build" -j "$JOBS" >&2
  cmake --install "$work/build" >&2
}

# RE2 (the linear-time patterns over device and file content). Debian's 2022 release needs no
# Abseil yet. Its source leaves out the generated tables; they are made from Debian's Unicode
# data (unicode-data) the way Debian's own build makes them, so both builds match alike.
build_re2() {
  src=$(fetch_source re2 "$work/src" "$re2_version")
  perl "$src/re2/make_perl_groups.pl" >"$src/re2/perl_groups.cc"
  for table in groups casefold; do
    (cd "$src/re2" && python3 "make_unicode_$table.py" >"unicode_$table.cc")
  done
  cmake_cross -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DRE2_BUILD_TESTING=OFF
  $NICE cmake --build "$work/build" -j "$JOBS" >&2
  cmake --install "$work/build" >&2
}

# Header-only libraries: Debian's installed nlohmann-json headers (architecture-independent), and
# cpp-httplib's single header from its source package (the installed one is split off a shared
# library that only the Linux build has).
build_headers() {
  src=$(fetch_source cpp-httplib "$work/src" "$httplib_version")
  mkdir -p "$prefix/include"
  cp -a /usr/include/nlohmann "$prefix/include/"
  cp "$src/httplib.h" "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

installed_version() { dpkg-query -W -f '${Version}' "$1"; }

curl_version=$(source_version curl)
libxml2_version=$(source_version libxml2)
icu_version=$(source_version icu)
openssl_version=$(source_version openssl)
httplib_version=$(source_version cpp-httplib)
re2_version=$(source_version re2)

build_one icu "$icu_version" build_icu
build_one googletest "$(installed_version googletest)" build_googletest
build_one curl "$curl_version" build_curl
build_one libxml2 "$libxml2_version" build_libxml2
build_one openssl "$openssl_version" build_openssl
build_one re2 "$re2_version" build_re2
build_one headers "$(installed_version nlohmann-json3-dev)-$httplib_version" build_headers

echo "$PREFIXES"
