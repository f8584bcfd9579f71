#!/usr/bin/env bash
# Installs the Debian packages a target needs, by group:
#   build    compile everything (toolchain, the launcher's libraries)
#   test     make test's tools: unit framework, test patch server, real patch server, real window
#   window   run the window and the demo (fonts, helpers the launcher calls, nginx)
#   windows  the Windows build and its tests under Wine: mingw-w64 with posix threads, Wine,
#            NSIS, zlib for Windows, then the other Windows libraries cross-built from
#            Debian's source packages into a cache outside the clone
#            (scripts/windows_deps.sh)
#   bench    the benchmarks
# scripts/deps.sh [--group NAME]...   no group: all of them.
# Quiet and idempotent when everything is already present; apt shows its progress otherwise.
# Not root: prints the line to run as root and stops.
set -euo pipefail

GROUP_NAMES=(build test window windows bench)

BUILD=(
  g++ cmake ninja-build make pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libarchive-dev libisal-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev
)
TEST=(
  libgtest-dev libgmock-dev libcpp-httplib-dev
  nginx-light xvfb xdotool openbox x11-utils libx11-dev openssl curl python3
  # the installed desktop entry is checked with desktop-file-validate
  desktop-file-utils
  # scripts/screenshot.sh
  imagemagick
  strace  # which files a publish opens
  rsync   # the operator guide's mirror copy
)
WINDOW=(
  # UI fonts
  fonts-dejavu-core fonts-noto-cjk
  # helpers the launcher calls on Linux when present
  zenity fontconfig
  # scripts/demo.sh serves the demo deployment
  nginx-light curl python3 openssl
)
WINDOWS=(
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 wine wine64 libz-mingw-w64-dev nsis
  # GoogleTest is built from its source for Windows
  libgtest-dev
  # apt-get source unpacks with dpkg-source; the libraries build with perl, cmake and ninja
  dpkg-dev perl cmake ninja-build make
  # the header-only pieces and the window font come from the Linux packages
  nlohmann-json3-dev libstb-dev fonts-dejavu-core
  # the tests under Wine: a real patch server, certificates, an X server and a window manager
  nginx-light openssl xvfb openbox xdotool x11-utils imagemagick python3
)
BENCH=(
  libbenchmark-dev
  # the tools the launcher is measured against (curl, openssl and nginx: the window group);
  # zsync for the delta updates
  aria2 pigz time zsync
  # the window benchmark's X server and input, the publish benchmark's count of opened files
  xvfb xdotool x11-utils strace
)

usage() {
  echo "usage: $0 [--group NAME]...   (NAME: ${GROUP_NAMES[*]}; no group: all)" >&2
  exit 64
}

groups=()
while (($#)); do
  case $1 in
    --group) (($# >= 2)) || usage; groups+=("$2"); shift 2 ;;
    --group=*) groups+=("${1#--group=}"); shift ;;
    -h|--help) usage ;;
    *) usage ;;
  esac
done
((${#groups[@]})) || groups=("${GROUP_NAMES[@]}")

wanted=()
for g in "${groups[@]}"; do
  [[ " ${GROUP_NAMES[*]} " == *" $g "* ]] || { echo "unknown group: $g" >&2; usage; }
  declare -n list=${g^^}
  wanted+=("${list[@]}")
  unset -n list
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Runs the command line as root, or prints it for root to run and stops.
as_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing system setup; run as root:" >&2
    echo "  $*" >&2
    exit 1
  fi
  bash -c "$*"
}

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  as_root "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
fi

# mingw-w64 must use the posix thread model: the win32 one has no std::thread.
if [[ " ${groups[*]} " == *" windows "* ]]; then
  for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-gcc; do
    want=/usr/bin/${tool}-posix
    if [[ -x $want ]] && [[ $(readlink -f /etc/alternatives/$tool 2>/dev/null) != "$want" ]]; then
      as_root "update-alternatives --quiet --set $tool $want"
    fi
  done
fi

# The Windows libraries: built once per machine into the cache (quiet when present).
if [[ " ${groups[*]} " == *" windows "* ]]; then
  "$(dirname "$0")/windows_deps.sh" >/dev/null
fi
