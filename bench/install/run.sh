#!/usr/bin/env bash
# Install benchmark: a synthetic client served by nginx on loopback, installed by the update
# engine, against curl fetching the same transfer forms with five parallel transfers.
#
#   bench/install/run.sh            (FILES=2000 TOTAL_MIB=2048 LARGEST_MIB=512 by default)
#
# Prints wall time, throughput and peak memory of both, and the ratio.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
FILES=${FILES:-2000}
TOTAL_MIB=${TOTAL_MIB:-2048}
LARGEST_MIB=${LARGEST_MIB:-512}
BUILD=${BUILD:-$repo/build/h-engine-bench}
WORK=${WORK:-$(mktemp -d /tmp/halvorn-bench.XXXXXX)}

if [[ ! -x "$BUILD/bench/halvorn-bench-install" ]]; then
  cmake -S "$repo" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target halvorn-bench-install >/dev/null
bin="$BUILD/bench/halvorn-bench-install"

nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
mkdir -p "$WORK/www" "$WORK/nginx/logs"
echo "generating the client in $WORK ..."
python3 "$here/make_client.py" "$WORK/www" "$WORK/curl-out" "$FILES" "$TOTAL_MIB" "$LARGEST_MIB" "$base"

# nginx's workers may run as another user: let them read the tree.
chmod 755 "$WORK"
chmod -R a+rX "$WORK/www"

cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $WORK/www;
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g "daemon off;" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "$base/classic/manifest.json" && break
  sleep 0.1
done

sync
echo "engine install ..."
/usr/bin/time -f "%e %M" -o "$WORK/engine.time" "$bin" "$base" "$WORK/engine" > "$WORK/engine.out" 2> "$WORK/engine.err" || {
  echo "engine install failed:"; tail -20 "$WORK/engine.err"; cat "$WORK/engine.out"; exit 1; }
cat "$WORK/engine.out"

sync
echo "curl --parallel --parallel-max 5 ..."
/usr/bin/time -f "%e %M" -o "$WORK/curl.time" \
  curl --parallel --parallel-max 5 --create-dirs --no-progress-meter -sSf -K "$WORK/www/curl.cfg"

bytes=$(sed -n 's/.*transfer_bytes=\([0-9]*\).*/\1/p' "$WORK/engine.out")
read -r e_sec e_kib < "$WORK/engine.time"
read -r c_sec c_kib < "$WORK/curl.time"
python3 - "$bytes" "$e_sec" "$e_kib" "$c_sec" "$c_kib" "$FILES" "$TOTAL_MIB" "$LARGEST_MIB" <<'PY'
import sys
b, es, ek, cs, ck, files, total, largest = sys.argv[1:]
b, es, ek, cs, ck = int(b), float(es), int(ek), float(cs), int(ck)
mib = b / 1048576
print("client: %s files, %s MiB, largest %s MiB (compressed), %.0f MiB over the wire" % (files, total, largest, mib))
print("%-8s %10s %12s %14s" % ("", "wall s", "MiB/s", "peak RSS MiB"))
print("%-8s %10.2f %12.1f %14.1f" % ("engine", es, mib / es, ek / 1024))
print("%-8s %10.2f %12.1f %14.1f" % ("curl", cs, mib / cs, ck / 1024))
print("ratio engine/curl: wall %.2f, peak memory %.2f" % (es / cs, ek / ck))
print("engine peak memory under 100 MiB: %s" % ("yes" if ek / 1024 < 100 else "NO"))
PY
