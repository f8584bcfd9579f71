#!/usr/bin/env bash
# Renders the launcher's main screen under a private Xvfb and saves it as docs/screenshot.png.
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT]     (defaults: build/dev, docs/screenshot.png)
# Needs a built launcher folder (make build), Xvfb and ImageMagick's import.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
out=${2:-$root/docs/screenshot.png}
launcher=$build/launcher
for tool in Xvfb import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is not installed (scripts/deps.sh)" >&2; exit 1; }
done
[[ -x $launcher/halvorn ]] || { echo "screenshot: no $launcher/halvorn; build first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp "$launcher/halvorn" "$work/"
cp -r "$launcher/languages" "$work/"
[[ -d $launcher/assets ]] && cp -r "$launcher/assets" "$work/"
mkdir -m 700 "$work/runtime"
# Install folders as a player would have them, rather than the temporary folder's name.
cat > "$work/config.json" <<'JSON'
{"language": "en", "clients": {"classic": {"install_path": "/home/player/Games/Classic"},
 "interlude": {"install_path": "/home/player/Games/Interlude"},
 "salvation": {"install_path": "/home/player/Games/Salvation"}}}
JSON
# A deployment with its links set, so that the footer and the social row show them.
"$launcher/halvorn-publish" settings encode > "$work/settings.bin" <<'JSON'
{
  "patch_url": "http://127.0.0.1:9",
  "social_urls": {"website": "https://example.org", "discord": "https://discord.gg/example",
                  "twitch": "https://twitch.tv/example", "facebook": "https://facebook.com/example",
                  "tiktok": "https://tiktok.com/@example", "youtube": "https://youtube.com/@example",
                  "instagram": "https://instagram.com/example"},
  "account_url": "https://example.org/manage-accounts",
  "account_url_es": "https://es.example.org/manage-accounts"
}
JSON

# Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q . "$work/display" 2>/dev/null && break; sleep 0.1; done
display=:$(head -1 "$work/display" 2>/dev/null || true)
[[ $display != : ]] || display=
[[ -n $display ]] || { echo "screenshot: no X display could be started" >&2; exit 1; }

(cd "$work" && exec env -u LANG -u LC_ALL -u LC_MESSAGES DISPLAY="$display" XDG_RUNTIME_DIR="$work/runtime" \
  XDG_DATA_HOME="$work/data" ./halvorn >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 100); do
  grep -q "texture: assets/instagram.png" "$work/launcher.log" 2>/dev/null && break
  sleep 0.1
done
sleep 1  # the first frames
window=$(DISPLAY=$display xdotool search --name '^Halvorn Launcher$' 2>/dev/null | head -1 || true)
[[ -n $window ]] || window=root
DISPLAY=$display import -window "$window" "$out"
echo "wrote $out"
