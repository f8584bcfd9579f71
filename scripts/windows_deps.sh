#!/usr/bin/env bash
# Cross-builds the Windows libraries the launcher links (OpenSSL, libcurl, libarchive,
# Dear ImGui with its Win32 and Direct3D 11 backends, stb_image) as static libraries from
# Debian's own source packages, with mingw-w64 (posix threads).
#
# The result is a prefix (include/, lib/) in a cache folder outside the clone, named by a
# key over the source package versions, the compiler and this script's recipe:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/halvorn/windows-deps-<key>
# so every clone and CI run on the machine shares one build. A build happens in a
# temporary folder and is renamed into place only when complete; a killed build leaves
# nothing that looks finished.
#
# scripts/windows_deps.sh          builds when needed, prints the prefix on stdout
# HALVORN_JOBS=N                   parallel jobs (default: the CPUs this process may use)
#
# The sources come through a private apt configuration under the cache folder whose
# deb-src entries are derived from the machine's own apt sources; nothing under /etc/apt
# changes.
set -euo pipefail

HOST=x86_64-w64-mingw32
CC_W=${HOST}-gcc-posix
CXX_W=${HOST}-g++-posix
JOBS=${HALVORN_JOBS:-$(nproc)}
CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/halvorn
APT_DIR=$CACHE_ROOT/apt
SCRIPT=$(readlink -f "$0")

say() { echo "windows deps: $*" >&2; }
die() { say "$*"; exit 1; }

for tool in $CC_W $CXX_W ${HOST}-ar ${HOST}-windres apt-get dpkg-source cmake ninja perl make; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/deps.sh --group windows installs it)"
done
[[ -f /usr/$HOST/lib/libz.a ]] || die "missing /usr/$HOST/lib/libz.a (libz-mingw-w64-dev)"
[[ -f /usr/include/stb/stb_image.h ]] || die "missing stb_image.h (libstb-dev)"
[[ -d /usr/include/nlohmann ]] || die "missing nlohmann/json.hpp (nlohmann-json3-dev)"

# ---- the private apt configuration ------------------------------------------------------

# One-line entries: "deb [opts] uri suite comp..." becomes the same line with deb-src.
one_line_sources() {
  sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$1"
}

# deb822 stanzas: a stanza whose Types holds deb is repeated with Types: deb-src.
deb822_sources() {
  awk '
    function flush() {
      if (stanza != "" && is_deb) print stanza "\n"
      stanza = ""; is_deb = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    /^Types:/ {
      n = split(substr($0, 7), t, /[[:space:]]+/)
      for (i = 1; i <= n; i++) if (t[i] == "deb") is_deb = 1
      stanza = stanza "Types: deb-src\n"; next
    }
    /^Enabled:[[:space:]]*no/ { is_deb = 0 }
    { stanza = stanza $0 "\n" }
    END { flush() }' "$1"
}

apt_private() {
  local opts=(
    -o "Dir::Etc::SourceList=$APT_DIR/sources.list"
    -o "Dir::Etc::SourceParts=$APT_DIR/sources.list.d"
    -o "Dir::State=$APT_DIR/state"
    -o "Dir::Cache=$APT_DIR/cache"
    -o "Debug::NoLocking=true"
  )
  # As root apt downloads as _apt, which cannot write into a private home folder.
  [[ $(id -u) -eq 0 ]] && opts+=(-o "APT::Sandbox::User=root")
  "${APT_TOOL:-apt-get}" "${opts[@]}" "$@"
}
apt_private_cache() { APT_TOOL=apt-cache apt_private "$@"; }

write_apt_config() {
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/state/lists/partial" "$APT_DIR/cache/archives/partial"
  local list=$APT_DIR/sources.list.new parts=$APT_DIR/sources.list.d/machine.sources.new
  : >"$list"
  : >"$parts"
  [[ -f /etc/apt/sources.list ]] && one_line_sources /etc/apt/sources.list >>"$list"
  local f
  for f in /etc/apt/sources.list.d/*.list; do [[ -f $f ]] && one_line_sources "$f" >>"$list"; done
  for f in /etc/apt/sources.list.d/*.sources; do [[ -f $f ]] && deb822_sources "$f" >>"$parts"; done
  [[ -s $list || -s $parts ]] || die "no deb sources found under /etc/apt"
  mv "$list" "$APT_DIR/sources.list"
  mv "$parts" "$APT_DIR/sources.list.d/machine.sources"
}

# ---- versions and the key ---------------------------------------------------------------

PACKAGES=(openssl curl libarchive imgui)
declare -A VERSION
SOURCES=$CACHE_ROOT/sources

# The versions of a source package the indexes offer, newest first.
candidate_versions() {
  local v sorted=() i
  while read -r v; do
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      dpkg --compare-versions "$v" gt "${sorted[i]}" && break
    done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done < <(apt_private_cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  printf '%s\n' "${sorted[@]}"
}

# Downloads (once) the files of one source package version into the cache; a mirror can
# list a version it does not serve, so the caller tries the next one.
download_source() {
  local p=$1 v=$2 dir=$SOURCES/${1}_$2 tmp
  [[ -f $dir/.complete ]] && return 0
  mkdir -p "$SOURCES"
  tmp=$(mktemp -d "$SOURCES/.${p}_$v.XXXXXX")
  if (cd "$tmp" && apt_private source -qq --download-only --only-source "$p=$v") >"$tmp/fetch.log" 2>&1; then
    touch "$tmp/.complete"
    rm -rf "$dir"
    mv "$tmp" "$dir"
    return 0
  fi
  rm -rf "$tmp"
  return 1
}

resolve_versions() {
  local p v
  for p in "${PACKAGES[@]}"; do
    VERSION[$p]=
    for v in $(candidate_versions "$p"); do
      if download_source "$p" "$v"; then VERSION[$p]=$v; break; fi
      say "$p $v is listed but cannot be fetched; trying an older one"
    done
    [[ -n ${VERSION[$p]} ]] || die "no fetchable source package $p in the machine's apt sources"
  done
}

# The recipe is everything below the marker line; editing comments above it changes nothing.
compute_key() {
  {
    for p in "${PACKAGES[@]}"; do echo "$p ${VERSION[$p]}"; done
    $CC_W --version | head -1
    dpkg-query -W -f='${Version}\n' libz-mingw-w64-dev libstb-dev nlohmann-json3-dev 2>/dev/null || true
    sed -n '/^# ---- recipe ----/,$p' "$SCRIPT"
  } | sha256sum | cut -c1-16
}

# ---- recipe ----------------------------------------------------------------------------

unpack() {
  local p=$1 dest=$2 dir=$SOURCES/${1}_${VERSION[$1]}
  dpkg-source --no-check -x "$dir"/*.dsc "$dest/$p" >"$dest/unpack-$p.log" 2>&1 ||
    { tail -20 "$dest/unpack-$p.log" >&2; die "unpacking $p failed"; }
  echo "$dest/$p"
}

build_openssl() {
  local src=$1 prefix=$2
  (cd "$src" &&
    ./Configure mingw64 --cross-compile-prefix=${HOST}- --prefix="$prefix" --libdir=lib \
      no-shared no-engine no-module no-legacy no-tests no-dso no-ui-console \
      CC=gcc-posix CXX=g++-posix &&
    make -j"$JOBS" build_libs &&
    make install_dev) >"$src/../build-openssl.log" 2>&1
}

# libcurl: http and https only, TLS from OpenSSL, zlib for compressed transfers.
build_curl() {
  local src=$1 prefix=$2
  cmake -S "$src" -B "$src/_build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=ON \
    -DZLIB_INCLUDE_DIR=/usr/$HOST/include -DZLIB_LIBRARY=/usr/$HOST/lib/libz.a \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >"$src/../build-curl.log" 2>&1 &&
    cmake --build "$src/_build" -j"$JOBS" >>"$src/../build-curl.log" 2>&1 &&
    cmake --install "$src/_build" >>"$src/../build-curl.log" 2>&1
}

# libarchive: only its own readers and the disk writer; zlib for deflate, no other codecs.
build_libarchive() {
  local src=$1 prefix=$2 b=$1/_build
  # Its ZLIB_WINAPI probe must run a Windows program, which CMake cannot do when cross
  # compiling (3.25 crashes on it). Debian's mingw zlib is built without ZLIB_WINAPI, so the
  # probe is made to fail at compile time, as it would fail when run.
  perl -0pi -e 's/RUNS\n(\s*)"#include <zlib.h>\\nint main\(\) \{uLong f = zlibCompileFlags\(\);[^"]*"/COMPILES\n$1"#error no ZLIB_WINAPI"/' \
    "$src/CMakeLists.txt"
  grep -q 'no ZLIB_WINAPI' "$src/CMakeLists.txt" || { echo "libarchive: ZLIB_WINAPI probe not found" >"$src/../build-libarchive.log"; return 1; }
  cmake -S "$src" -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DZLIB_INCLUDE_DIR=/usr/$HOST/include -DZLIB_LIBRARY=/usr/$HOST/lib/libz.a \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_WERROR=OFF \
    >"$src/../build-libarchive.log" 2>&1 &&
    cmake --build "$b" -j"$JOBS" --target archive_static >>"$src/../build-libarchive.log" 2>&1 || return 1
  install -m644 "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
  install -m644 "$b/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
}

# Dear ImGui's core with the Win32 and Direct3D 11 backends, in one library.
build_imgui() {
  local src=$1 prefix=$2 b=$1/_build f
  mkdir -p "$b" "$prefix/include/imgui/backends"
  local units=(imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp
    backends/imgui_impl_win32.cpp backends/imgui_impl_dx11.cpp)
  for f in "${units[@]}"; do
    $CXX_W -O2 -std=c++17 -I"$src" -c "$src/$f" -o "$b/$(basename "${f%.cpp}").o" \
      >>"$src/../build-imgui.log" 2>&1 || return 1
  done
  ${HOST}-ar rcs "$prefix/lib/libimgui.a" "$b"/*.o
  install -m644 "$src"/imgui.h "$src"/imconfig.h "$src"/imgui_internal.h "$src"/imstb_*.h \
    "$prefix/include/imgui/"
  install -m644 "$src"/backends/imgui_impl_win32.h "$src"/backends/imgui_impl_dx11.h \
    "$prefix/include/imgui/backends/"
}

# stb_image: Debian ships the header; the implementation is compiled here.
build_stb() {
  local prefix=$1 work=$2
  mkdir -p "$prefix/include/stb"
  install -m644 /usr/include/stb/stb_image.h "$prefix/include/stb/"
  printf '#define STB_IMAGE_IMPLEMENTATION\n#include <stb_image.h>\n' >"$work/stb_image.c"
  $CC_W -O2 -I"$prefix/include/stb" -c "$work/stb_image.c" -o "$work/stb_image.o" &&
    ${HOST}-ar rcs "$prefix/lib/libstb.a" "$work/stb_image.o"
}

write_toolchain() {
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC_W)
set(CMAKE_CXX_COMPILER $CXX_W)
set(CMAKE_RC_COMPILER ${HOST}-windres)
set(CMAKE_FIND_ROOT_PATH $2 /usr/$HOST)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

step() {
  local name=$1 version=$2 start=$SECONDS
  shift 2
  say "building $name $version ..."
  "$@" || { say "$name failed; log: $WORK/build-$name.log"; tail -30 "$WORK/build-$name.log" >&2 || true; exit 1; }
  say "built $name $version in $((SECONDS - start)) s"
}

build_all() {
  local prefix=$STAGE
  mkdir -p "$prefix/include" "$prefix/lib"
  TOOLCHAIN=$WORK/toolchain.cmake
  write_toolchain "$TOOLCHAIN" "$prefix"
  local p
  declare -A SRC
  for p in "${PACKAGES[@]}"; do
    SRC[$p]=$(unpack "$p" "$WORK")
  done
  step openssl "${VERSION[openssl]}" build_openssl "${SRC[openssl]}" "$prefix"
  step curl "${VERSION[curl]}" build_curl "${SRC[curl]}" "$prefix"
  step libarchive "${VERSION[libarchive]}" build_libarchive "${SRC[libarchive]}" "$prefix"
  step imgui "${VERSION[imgui]}" build_imgui "${SRC[imgui]}" "$prefix"
  build_stb "$prefix" "$WORK"
  cp -r /usr/include/nlohmann "$prefix/include/"
  install -m644 /usr/$HOST/include/zlib.h /usr/$HOST/include/zconf.h "$prefix/include/"
  install -m644 /usr/$HOST/lib/libz.a "$prefix/lib/"
  # The licences travel with the libraries (the launcher folder ships them).
  mkdir -p "$prefix/licenses"
  cp "${SRC[openssl]}/LICENSE.txt" "$prefix/licenses/openssl.txt"
  cp "${SRC[curl]}/COPYING" "$prefix/licenses/curl.txt"
  cp "${SRC[libarchive]}/COPYING" "$prefix/licenses/libarchive.txt"
  cp "${SRC[imgui]}/LICENSE.txt" "$prefix/licenses/imgui.txt"
  {
    for p in "${PACKAGES[@]}"; do echo "$p ${VERSION[$p]}"; done
    echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
    echo "stb $(dpkg-query -W -f='${Version}' libstb-dev)"
  } >"$prefix/versions.txt"
}

main() {
  mkdir -p "$CACHE_ROOT"
  write_apt_config
  # The indexes are refreshed each run; without the network the last ones still serve.
  apt_private update -qq >/dev/null 2>&1 || say "apt update of the source indexes failed; using the last ones"
  resolve_versions
  local key final
  key=$(compute_key)
  final=$CACHE_ROOT/windows-deps-$key
  if [[ -f $final/.complete ]]; then
    echo "$final"
    return
  fi
  # One builder at a time per machine; the others wait and then find the result.
  exec 9>"$CACHE_ROOT/windows-deps.lock"
  flock 9
  if [[ -f $final/.complete ]]; then
    echo "$final"
    return
  fi
  rm -rf "$final"
  WORK=$(mktemp -d "$CACHE_ROOT/windows-deps-$key.building.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  STAGE=$WORK/prefix
  local start=$SECONDS
  say "building into $final ($JOBS jobs)"
  build_all
  touch "$STAGE/.complete"
  mv "$STAGE" "$final"
  say "done in $((SECONDS - start)) s"
  echo "$final"
}

main "$@"
