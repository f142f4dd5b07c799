#!/usr/bin/env bash
# Round trips of tolvexget and curl behind a delay relay (bench/delay_proxy.py,
# DELAY ms each way, 25 by default: one round trip is 50 ms). Prints each
# case's median time and that time in round trips; never fails on a figure.
#
#   bench/roundtrip_bench.sh [build dir]      (default: build)
#   RUNS=3 DELAY=25 bench/roundtrip_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-3}
delay=${DELAY:-25}
for tool in curl nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/deps.sh installs it)"; exit 1; }
done
cmake --build "$build" --target tolvexget -j2 >/dev/null
tolvexget=${TOLVEXGET:-$build/tools/tolvexget}

dir=$(mktemp -d /tmp/tolvex-rtt-XXXXXX)
chmod 755 "$dir"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

mkdir -p "$dir/www" "$dir/tmp"
head -c 1024 /dev/urandom >"$dir/www/1k.bin"
head -c 1024 /dev/urandom >"$dir/1k.post"
head -c $((1024 * 1024)) /dev/urandom >"$dir/1m.post"
nginx_port=$(free_port)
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
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/www;
    location = /post { return 200 "ok\n"; }
    location = /r1 { return 302 /r2; }
    location = /r2 { return 302 /r3; }
    location = /r3 { return 302 /1k.bin; }
  }
}
EOF
nginx -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
pids+=($!)
# A server that does not know "Expect: 100-continue": it waits for the body.
ignore_port=$(free_port)
python3 - "$ignore_port" <<'EOF' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        more = c.recv(65536)
        if not more:
            break
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        more = c.recv(65536)
        if not more:
            break
        body += more
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
    c.close()
EOF
pids+=($!)
wait_port "$nginx_port"
wait_port "$ignore_port"
proxy_port=$(free_port)
python3 bench/delay_proxy.py "$proxy_port" "$nginx_port" "$delay" &
pids+=($!)
proxy_ignore=$(free_port)
python3 bench/delay_proxy.py "$proxy_ignore" "$ignore_port" "$delay" &
pids+=($!)
wait_port "$proxy_port"
wait_port "$proxy_ignore"

seconds() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>"$dir/err" || { echo "failed: $* ($(head -c 200 "$dir/err"))" >&2; echo nan; return; }
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
row() { printf '  %-40s %16s %16s\n' "$@"; }
show() { awk -v s="$1" -v d="$delay" 'BEGIN { if (s == "nan") print "failed"; else printf "%.3f s %4.1f RTT", s, s / (2 * d / 1000) }'; }

# $1: label; then tolvexget's arguments, "--", curl's arguments. Interleaved.
compare() {
  local label=$1 t=() c=() ts=() cs=()
  shift
  while [[ $1 != -- ]]; do t+=("$1"); shift; done
  shift
  c=("$@")
  for _ in $(seq "$runs"); do
    ts+=("$(seconds "$tolvexget" "${t[@]}")")
    cs+=("$(seconds curl -sS "${c[@]}")")
  done
  row "$label" "$(show "$(printf '%s\n' "${ts[@]}" | median)")" "$(show "$(printf '%s\n' "${cs[@]}" | median)")"
}

base="http://127.0.0.1:$proxy_port"
ignore="http://127.0.0.1:$proxy_ignore"
urls20=()
for _ in $(seq 20); do urls20+=("$base/1k.bin"); done
echo "Round trips behind a ${delay} ms relay each way (one round trip $((2 * delay)) ms), median of $runs, interleaved"
row "" "tolvexget" "curl"
compare "GET, new connection" -o /dev/null "$base/1k.bin" -- -o /dev/null "$base/1k.bin"
for size in 1k 1m; do
  compare "POST $size, no Expect" --http1.1 --data-file "$dir/$size.post" -o /dev/null "$base/post" -- \
    -H "Expect:" --data-binary "@$dir/$size.post" -o /dev/null "$base/post"
  compare "POST $size, Expect" --http1.1 --expect100 --data-file "$dir/$size.post" -o /dev/null "$base/post" -- \
    -H "Expect: 100-continue" --data-binary "@$dir/$size.post" -o /dev/null "$base/post"
done
compare "POST 1k, Expect ignored by the server" --http1.1 --expect100 --data-file "$dir/1k.post" -o /dev/null \
  "$ignore/post" -- -H "Expect: 100-continue" --data-binary "@$dir/1k.post" -o /dev/null "$ignore/post"
compare "redirect chain of 3, -L" -L -o /dev/null "$base/r1" -- -L -o /dev/null "$base/r1"
compare "20 GETs kept alive" --http1.1 -o /dev/null "${urls20[@]}" -- -o /dev/null "${urls20[@]}"
