#!/usr/bin/env bash
# tolvexget next to curl, measured in the same run on loopback, with a raw
# recv() loop as the upper bound. Prints one table; never fails on a figure.
#
#   bench/run_benchmarks.sh [build dir]        (default: build)
#   RUNS=5 REQUESTS=2000 CASES="1 2" bench/run_benchmarks.sh
#   TOLVEXGET=/path/to/other/tolvexget bench/run_benchmarks.sh   (an older build)
#
# 1. 1 GiB from nginx over HTTP and HTTPS: median throughput, peak RSS, and
#    the raw recv() bound for HTTP
# 2. REQUESTS GETs of 1 KiB over one kept-alive connection, HTTP and HTTPS
# 3. REQUESTS GETs, each on a new connection, HTTP and HTTPS (both tools
#    verify the server against the same CA file; TLS sessions may resume)
# 4. 100 MiB chunked in 4 KiB chunks (raw source) and as nginx cuts it, and
#    the same bytes with a Content-Length from each of the two servers
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-3}
requests=${REQUESTS:-2000}
cases=" ${CASES:-1 2 3 4 6} "
want() { [[ $cases == *" $1 "* ]]; }

for tool in curl nginx openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/deps.sh installs it)"; exit 1; }
done
cmake --build "$build" --target tolvexget raw_recv_bench http_bench -j2 >/dev/null
tolvexget=${TOLVEXGET:-$build/tools/tolvexget}
raw=$build/bench/raw_recv_bench

dir=$(mktemp -d /tmp/tolvex-bench-XXXXXX)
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

# ---- peers ----
mkdir -p "$dir/www" "$dir/tmp"
truncate -s 1G "$dir/www/big.bin"  # sparse: nginx serves zeros from the page cache
truncate -s 3G "$dir/www/huge.bin"
head -c 1024 /dev/urandom >"$dir/www/1k.bin"
mkdir -p "$dir/www/n"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$dir/www/n/100m.bin"
mkdir -p "$dir/www/l"
ln "$dir/www/n/100m.bin" "$dir/www/l/100m.bin"
: >"$dir/www/empty.txt"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
http_port=$(free_port)
https_port=$(free_port)
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  log_format conn '\$connection';
  access_log $dir/access.log conn;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    root $dir/www;
    # An empty addition makes the length unknown: nginx sends the file
    # chunked, one chunk per output buffer.
    location /n/ { add_after_body /empty.txt; addition_types *; sendfile off; output_buffers 2 32k; }
    # The same file with its length, sent through the same buffers: the
    # framing is the only difference from /n/.
    location /l/ { sendfile off; output_buffers 2 32k; }
  }
}
EOF
nginx -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
pids+=($!)
wait_port "$http_port"
wait_port "$https_port"

chunk_port=$(free_port)
"$raw" serve "$chunk_port" $((100 * 1024 * 1024)) 4096 &
pids+=($!)
wait_port "$chunk_port"

# ---- measuring ----
# Runs a command once; prints "seconds peak_rss_kib".
measure() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f %M -o "$dir/rss" "$@" >/dev/null 2>"$dir/err" || {
    echo "failed: $*" >&2
    cat "$dir/err" >&2
    echo "nan 0"
    return
  }
  t1=$(date +%s%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') $(tail -1 "$dir/rss")"
}
# Median of `runs` runs; prints "median_seconds max_rss_kib".
median_of() {
  local out=() rss=0 line s m
  for _ in $(seq "$runs"); do
    line=$(measure "$@")
    s=${line% *}
    m=${line#* }
    out+=("$s")
    ((m > rss)) && rss=$m
  done
  printf '%s\n' "${out[@]}" | sort -g | awk -v r="$rss" '{ a[NR] = $1 } END { printf "%s %s\n", a[int((NR + 1) / 2)], r }'
}
rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() { printf '  %-44s %14s %14s %8s\n' "$@"; }
# Distinct nginx connections per run since the log was emptied.
connections() { echo $(($(sort -u "$dir/access.log" | wc -l) / runs)); }

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo);" \
  "load average $(cut -d" " -f1-3 /proc/loadavg); $runs runs per figure, median"
echo "tolvexget: $tolvexget   curl: $(curl --version | head -1 | cut -d' ' -f1-2)"
echo

# Both tools check the server's certificate against the same CA file.
ca=(--cacert "$dir/cert.pem")
http_base="http://127.0.0.1:$http_port"
https_base="https://127.0.0.1:$https_port"

if want 1; then
echo "1. 1 GiB download, -o /dev/null"
row "" "tolvexget" "curl" "ratio"
for base in "$http_base" "$https_base"; do
  url="$base/big.bin"
  scheme=${url%%:*}
  read -r ts trss < <(median_of "$tolvexget" "${ca[@]}" -o /dev/null "$url")
  read -r cs crss < <(median_of curl -sS "${ca[@]}" -o /dev/null "$url")
  row "$scheme throughput MiB/s" "$(rate 1024 "$ts")" "$(rate 1024 "$cs")" "$(ratio "$cs" "$ts")"
  row "$scheme peak RSS MiB" "$((trss / 1024))" "$((crss / 1024))" "$(ratio "$trss" "$crss")"
  if [[ $scheme == http ]]; then
    bound=()
    for _ in $(seq "$runs"); do
      bound+=("$("$raw" get 127.0.0.1 "$http_port" /big.bin | awk '{ print $(NF - 1) }')")
    done
    rb=$(printf '%s\n' "${bound[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    row "http raw recv() bound MiB/s" "$(rate 1024 "$ts")" "${rb%.*}" "$(awk -v t="$(rate 1024 "$ts")" -v b="$rb" 'BEGIN { printf "%.2f", t / b }')"
  fi
done
echo
fi

# Runs REQUESTS GETs of 1 KiB with both tools; $1: label, $2: base URL,
# then tolvexget's and curl's extra options separated by "--".
many_gets() {
  local label=$1 base=$2 topts=() copts=() ts cs tconn cconn
  shift 2
  while [[ $# -gt 0 && $1 != -- ]]; do topts+=("$1"); shift; done
  shift
  copts=("$@")
  local urls=()
  for _ in $(seq "$requests"); do urls+=("$base/1k.bin"); done
  : >"$dir/access.log"
  read -r ts _ < <(median_of "$tolvexget" "${ca[@]}" "${topts[@]}" -o /dev/null "${urls[@]}")
  tconn=$(connections)
  : >"$dir/access.log"
  read -r cs _ < <(median_of curl -sS "${ca[@]}" "${copts[@]}" -o /dev/null "${urls[@]}")
  cconn=$(connections)
  row "$label requests/s" "$(rate "$requests" "$ts")" "$(rate "$requests" "$cs")" "$(ratio "$cs" "$ts")"
  row "$label TCP connections" "$tconn" "$cconn" ""
}

if want 2; then
echo "2. $requests GETs of 1 KiB over one kept-alive connection"
row "" "tolvexget" "curl" "ratio"
many_gets http "$http_base" --http1.1 --
many_gets https "$https_base" --http1.1 --
for _ in $(seq "$runs"); do
  echo "  raw recv() bound, http:      $("$raw" keepalive 127.0.0.1 "$http_port" /1k.bin "$requests")"
done
echo
fi

if want 3; then
echo "3. $requests GETs of 1 KiB, a new connection each"
row "" "tolvexget" "curl" "ratio"
many_gets http "$http_base" -- -H "Connection: close"
many_gets https "$https_base" -- -H "Connection: close"
echo
fi

if want 4; then
echo "4. 100 MiB, -o /dev/null"
row "" "tolvexget" "curl" "ratio"
declare -A tput
for kind in chunk4k nginx length nginxlen; do
  case $kind in
    chunk4k) url="http://127.0.0.1:$chunk_port/chunked" label="4 KiB chunks" ;;
    nginx) url="$http_base/n/100m.bin" label="nginx chunks" ;;
    length) url="http://127.0.0.1:$chunk_port/length" label="Content-Length" ;;
    nginxlen) url="$http_base/l/100m.bin" label="nginx Content-Length" ;;
  esac
  read -r ts trss < <(median_of "$tolvexget" --http1.1 -o /dev/null "$url")
  read -r cs crss < <(median_of curl -sS -o /dev/null "$url")
  tput[$kind]=$(rate 100 "$ts")
  row "$label MiB/s" "${tput[$kind]}" "$(rate 100 "$cs")" "$(ratio "$cs" "$ts")"
  row "$label peak RSS MiB" "$((trss / 1024))" "$((crss / 1024))" "$(ratio "$trss" "$crss")"
done
# Each chunked source against the same server sending the same bytes with a
# length; the last row keeps nginx's chunks against the faster raw source.
row "tolvexget chunked over length-framed" "$(ratio "${tput[chunk4k]}" "${tput[length]}") (4K)" \
  "$(ratio "${tput[nginx]}" "${tput[nginxlen]}") (nginx)" ""
row "  nginx chunks over the raw length source" "$(ratio "${tput[nginx]}" "${tput[length]}")" "" ""
echo
fi
if want 6; then
echo "6. 1 GiB and 3 GiB sparse files through a pipe into sha256sum"
row "" "tolvexget" "curl" "ratio"
# Peak RSS of the fetcher alone; the sum of what it wrote to its output.
sum_of() {
  /usr/bin/time -f %M -o "$dir/rss" "$@" | sha256sum | cut -d' ' -f1
}
same() { [[ $1 == "$2" ]] && echo yes || echo NO; }
for file in big.bin huge.bin; do
  size=$(($(stat -c %s "$dir/www/$file") >> 30))
  want_sum=$(sha256sum "$dir/www/$file" | cut -d' ' -f1)
  url="$http_base/$file"
  tsum=$(sum_of "$tolvexget" "$url") || true
  trss=$(tail -1 "$dir/rss")
  csum=$(sum_of curl -sS "$url") || true
  crss=$(tail -1 "$dir/rss")
  # The client library alone, its body going through an output stream.
  ssum=$(sum_of "$build/bench/http_bench" --stream "$url" 2>/dev/null) || true
  srss=$(tail -1 "$dir/rss")
  row "$size GiB peak RSS MiB" "$((trss / 1024))" "$((crss / 1024))" "$(ratio "$trss" "$crss")"
  row "$size GiB sha256 equals the file's" "$(same "$tsum" "$want_sum")" "$(same "$csum" "$want_sum")" ""
  row "$size GiB THTTPSend output stream: RSS MiB" "$((srss / 1024))" "" ""
  row "$size GiB THTTPSend output stream: sha256" "$(same "$ssum" "$want_sum")" "" ""
done
echo
fi
echo "ratio: tolvexget's speed over curl's (below 1: tolvexget is slower); for RSS tolvexget's over curl's;"
echo "for the bound, tolvexget's speed over the raw recv() loop's"
