#!/usr/bin/env bash
# The launcher against a local demo deployment: three demo clients published with
# halvorn-publish, served by nginx on two loopback ports as two mirrors.
#   scripts/demo.sh [--cli] [BUILD_DIR]        (default build/dev, built already: make demo)
#     (no option)  starts the launcher window in the demo launcher folder; closing it stops
#                  the servers
#     --cli        no window: prints the halvorn-cli lines to run and serves until Ctrl-C
# Everything lives in BUILD_DIR/demo-site (HALVORN_DEMO_DIR overrides it): signing keys, the
# demo clients, the patch tree, nginx's files and the demo launcher folder. The tree is made
# again only when what it is made from changed; the keys are made once.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=window
if [[ ${1:-} == --cli ]]; then mode=cli; shift; fi
build=$(cd "${1:-$root/build/dev}" && pwd)
site=${HALVORN_DEMO_DIR:-$build/demo-site}
launcher=$build/launcher
publish=$launcher/halvorn-publish
game=$build/demo/demo-game
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
font_licence=/usr/share/doc/fonts-dejavu-core/copyright
clients=(classic interlude salvation)

say() { echo "demo: $*" >&2; }
fail() { say "$*"; exit 1; }

if [[ $mode == window && -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  cat >&2 <<EOF
demo: the launcher is a window and needs a display (neither DISPLAY nor WAYLAND_DISPLAY is set).
demo: without one, run the same demo deployment with halvorn-cli instead:
demo:   make demo-cli       (servers up; it prints the halvorn-cli lines to run, Ctrl-C ends it)
EOF
  exit 1
fi
for tool in nginx python3 curl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/deps.sh)"
done
for f in "$launcher/halvorn" "$launcher/halvorn-cli" "$launcher/helper/swapkin" "$publish" "$game"; do
  [[ -x $f ]] || fail "no $f; build first (make demo builds)"
done
[[ -f $font && -f $font_licence ]] || fail "no $font or its licence (fonts-dejavu-core)"

version=$(sed -n 's/^HALVORN_VERSION:STRING=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no HALVORN_VERSION in $build/CMakeCache.txt"

# --- the demo clients and their patch tree -------------------------------------------------

# Writes N bytes of reproducible noise (deflate cannot shrink it) to a file.
noise() {
  python3 -c 'import random,sys; sys.stdout.buffer.write(random.Random(sys.argv[2]).randbytes(int(sys.argv[1])))' "$1" "$2" > "$3"
}

# Zips the contents of a folder into an archive, names relative to the folder.
zip_folder() {
  python3 - "$1" "$2" <<'PY'
import os, sys, zipfile
out, top = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            z.write(path, os.path.relpath(path, top))
PY
}

# The setting values each client's settings offer (halvorn-publish refuses any other name).
languages_of() {
  case $1 in
    classic) echo english spanish portuguese russian chinese ;;
    interlude) echo english spanish russian chinese ;;
    salvation) echo english korean ;;
  esac
}
has_borderless() { [[ $1 != salvation ]]; }

# One option archive: a config file, and the demo font when asked for.
make_option() {
  local out=$1 cfg=$2 text=$3 with_font=$4 tmp
  tmp=$(mktemp -d)
  mkdir -p "$tmp/demo"
  printf '%s\n' "$text" > "$tmp/demo/$cfg"
  if [[ $with_font == font ]]; then
    mkdir -p "$tmp/fonts"
    cp "$font" "$tmp/fonts/DemoMono.ttf"
    { echo "fonts/DemoMono.ttf is DejaVu Sans Mono from Debian's fonts-dejavu-core, under this licence:"
      echo; cat "$font_licence"; } > "$tmp/fonts/DemoMono-LICENSE.txt"
  fi
  zip_folder "$out" "$tmp"
  rm -rf "$tmp"
}

make_client() {
  local id=$1 src=$site/clients/$1 opts=$site/options/$1 v
  mkdir -p "$src/data" "$opts"
  cp "$game" "$src/DemoGame"
  echo "$id" > "$src/client.txt"
  noise $((1536 * 1024)) "$id" "$src/data/terrain.pak"
  for _ in $(seq 4000); do echo "demo $id string table: the quick brown fox jumps over the lazy dog"; done > "$src/data/strings.txt"
  printf '# player settings, kept when the client updates\nvolume=80\n' > "$src/player.cfg"
  for v in $(languages_of "$id"); do make_option "$opts/language_$v.zip" language.cfg "language=$v" font; done
  if has_borderless "$id"; then
    make_option "$opts/borderless_on.zip" borderless.cfg "borderless=on" no
    make_option "$opts/borderless_off.zip" borderless.cfg "borderless=off" no
  fi
}

# What the tree is made from; a change of any of these makes it again.
inputs_stamp() {
  { echo "$version"
    sha256sum "$root/scripts/demo.sh" "$game" "$publish" "$launcher/halvorn" "$launcher/halvorn-cli" \
      "$launcher/helper/swapkin" "$font" "$root"/data/languages/*.json | cut -d' ' -f1
  } | sha256sum | cut -c1-16
}

make_keys() {
  mkdir -p "$site/keys"
  chmod 700 "$site/keys"
  local k
  for k in update manifest; do
    [[ -f $site/keys/$k.pem ]] || "$publish" keygen --out "$site/keys/$k.pem" > "$site/keys/$k.pub"
  done
}

# The demo launcher folder: the player's layout, with its own copies of the programs.
copy_launcher() {
  local dest=$site/launcher
  mkdir -p "$dest/helper"
  cp "$launcher/halvorn" "$launcher/halvorn-cli" "$dest/"
  cp "$launcher/helper/swapkin" "$dest/helper/"
  rm -rf "$dest/languages" "$dest/assets"
  cp -r "$launcher/languages" "$launcher/assets" "$dest/"
}

make_tree() {
  local stamp=$1 id tree=$site/tree pkg
  say "making the demo clients and their patch tree in $site"
  rm -rf "$site/clients" "$site/options" "$tree" "$site/stamp"
  mkdir -p "$tree/languages"
  cp "$root"/data/languages/*.json "$tree/languages/"
  for id in "${clients[@]}"; do
    make_client "$id"
    "$publish" client --id "$id" --version "demo-$stamp" --run-path DemoGame --settings \
      --options "$site/options/$id" --key "$site/keys/manifest.pem" "$site/clients/$id" "$tree" >&2
  done
  # A release of the version the launcher already is, so its update check finds nothing to do.
  pkg=$(mktemp -d)
  mkdir -p "$pkg/launcher"
  cp -r "$site/launcher/." "$pkg/launcher/"
  rm -f "$pkg/launcher/config.json" "$pkg/launcher/settings.bin" "$pkg/launcher/launcher.log"
  zip_folder "$pkg/launcher.zip" "$pkg/launcher"
  "$publish" launcher --package "$pkg/launcher.zip" --version "$version" --key "$site/keys/update.pem" "$tree" >&2
  rm -rf "$pkg"
  echo "$stamp" > "$site/stamp"
}

# --- servers -------------------------------------------------------------------------------

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# One nginx, two server blocks: each port is one mirror of the same tree.
write_nginx_conf() {
  local dir=$site/nginx port t
  mkdir -p "$dir/tmp"
  {
    [[ $(id -u) -eq 0 ]] && echo "user root;"  # workers would otherwise lose access to the tree
    echo "worker_processes 1;"
    echo "error_log $dir/error.log;"
    echo "pid $dir/nginx.pid;"
    echo "events {}"
    echo "http {"
    echo "  include /etc/nginx/mime.types;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $dir/tmp;"; done
    for port in "$@"; do
      cat <<EOF
  server {
    listen 127.0.0.1:$port;
    root $site/tree;
    access_log $dir/access-$port.log;
    autoindex off;
    gzip off;
    max_ranges 1;
    location ~ \.gz\$ { types { } default_type application/octet-stream; }
  }
EOF
    done
    echo "}"
  } > "$dir/nginx.conf"
}

nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
    say "servers stopped"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_servers() {
  local port
  write_nginx_conf "$@"
  nginx -e "$site/nginx/error.log" -p "$site/nginx/" -c "$site/nginx/nginx.conf" -g "daemon off;" &
  nginx_pid=$!
  for port in "$@"; do
    for _ in $(seq 100); do
      curl -fsS -o /dev/null "http://127.0.0.1:$port/launcher/version.json" 2>/dev/null && continue 2
      kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start (see $site/nginx/error.log)"
      sleep 0.05
    done
    fail "nginx does not answer on port $port (see $site/nginx/error.log)"
  done
}

write_settings() {
  "$publish" settings encode > "$site/launcher/settings.bin" <<EOF
{
  "patch_url": "http://127.0.0.1:$1",
  "patch_mirror_urls": ["http://127.0.0.1:$2"],
  "social_urls": {"website": "https://example.org", "discord": "https://discord.gg/example",
                  "twitch": "https://twitch.tv/example", "facebook": "https://facebook.com/example",
                  "tiktok": "https://tiktok.com/@example", "youtube": "https://youtube.com/@example",
                  "instagram": "https://instagram.com/example"},
  "account_url": "https://example.org/manage-accounts",
  "account_url_es": "https://es.example.org/manage-accounts",
  "update_public_key": "$(cat "$site/keys/update.pub")",
  "manifest_public_key": "$(cat "$site/keys/manifest.pub")"
}
EOF
}

# --- run -----------------------------------------------------------------------------------

mkdir -p "$site"
make_keys
copy_launcher
stamp=$(inputs_stamp)
if [[ ! -d $site/tree || $(cat "$site/stamp" 2>/dev/null) != "$stamp" ]]; then make_tree "$stamp"; fi

primary=$(free_port)
mirror=$(free_port)
while [[ $mirror == "$primary" ]]; do mirror=$(free_port); done
start_servers "$primary" "$mirror"
write_settings "$primary" "$mirror"
# The demo's fonts go into its own data folder, not the player's.
data=$site/data
mkdir -p "$data"
say "patch tree $site/tree on mirrors http://127.0.0.1:$primary and http://127.0.0.1:$mirror"

if [[ $mode == cli ]]; then
  cat <<EOF
demo servers are up. In another terminal, in the demo launcher folder:
  cd $site/launcher
  export XDG_DATA_HOME=$data
  ./halvorn-cli install classic      # or interlude, salvation
  ./halvorn-cli check classic
  ./halvorn-cli self-update          # says the launcher is up to date
  ./halvorn-cli status
Press Ctrl-C here to stop the servers.
EOF
  wait "$nginx_pid" || true
  nginx_pid=
  fail "nginx ended (see $site/nginx/error.log)"
fi

say "starting the launcher in $site/launcher (close its window or press Ctrl-C to end the demo)"
rc=0
(cd "$site/launcher" && exec env XDG_DATA_HOME="$data" ./halvorn) || rc=$?
[[ $rc -eq 0 ]] || say "the launcher ended with exit code $rc (see $site/launcher/launcher.log)"
exit "$rc"
