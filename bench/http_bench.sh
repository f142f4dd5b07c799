#!/usr/bin/env bash
# Downloads a 1 GiB file from a local nginx with THTTPSend and with curl, then
# chunked bodies of many small chunks, and prints MiB/s and peak RSS of each.
#   bench/http_bench.sh [build dir]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target http_bench -j2 >/dev/null

dir=$(mktemp -d /tmp/tolvex-bench-XXXXXX)
chmod 755 "$dir"
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/tmp"
truncate -s 1G "$dir/www/big.bin"   # sparse: nginx reads zeros from the page cache
# A port nothing listens on (a connect to it is refused).
while :; do
  port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $dir/www; }
}
EOF
/usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

echo "1 GiB file from nginx on loopback:"
"$build/bench/http_bench" "http://127.0.0.1:$port/big.bin"
echo "Chunked bodies of 16-byte chunks from a loopback server:"
"$build/bench/http_bench" --chunked
