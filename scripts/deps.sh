#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test Halvorn.
# Quiet and idempotent when everything is already present.
#   scripts/deps.sh [--bench]     (--bench: also the baselines the benchmarks run against)
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config git ca-certificates
  # libraries of the launcher
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libarchive-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev
  # UI fonts
  fonts-dejavu-core fonts-noto-cjk
  # tests: unit framework, test patch server, real patch server, real window
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  nginx-light xvfb xdotool openbox x11-utils libx11-dev openssl curl python3
  # scripts/screenshot.sh
  imagemagick
  # helpers the launcher calls on Linux when present
  zenity fontconfig
  # the Windows check
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 wine wine64
)

# make bench only: the tools the launcher is measured against.
BENCH_PACKAGES=(aria2 pigz time)
if [[ ${1:-} == --bench ]]; then PACKAGES+=("${BENCH_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages; run:" >&2
    echo "sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# mingw-w64 must use the posix thread model: the win32 one has no std::thread.
for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-gcc; do
  want=/usr/bin/${tool}-posix
  if [[ -x $want ]] && [[ $(readlink -f /etc/alternatives/$tool 2>/dev/null) != "$want" ]]; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "run: sudo update-alternatives --set $tool $want" >&2
      exit 1
    fi
    update-alternatives --quiet --set "$tool" "$want"
  fi
done
