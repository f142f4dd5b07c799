#!/usr/bin/env bash
# tolvexget next to curl, measured in the same run on loopback, with a bound
# client (plain system calls, page-aligned buffers, splice for files) as the
# upper bound. Prints one table; never fails on a figure. tolvexget and curl
# run in interleaved rounds (one of each per round) and each figure is the
# median, so a load that comes and goes hits both alike.
#
#   bench/run_benchmarks.sh [build dir]        (default: build)
#   RUNS=5 REQUESTS=2000 CASES="1 2" bench/run_benchmarks.sh
#   TOLVEXGET=/path/to/other/tolvexget bench/run_benchmarks.sh   (an older build)
#
# 0. The CPU and its copy-phase figures (bench/copy_phase_probe)
# 1. 1 GiB from nginx over HTTP and HTTPS: median throughput, peak RSS, and
#    the bound for HTTP; then 1 GiB to a file on disk and on tmpfs against
#    splice()
# 2. REQUESTS GETs of 1 KiB over one kept-alive connection, HTTP and HTTPS
# 3. REQUESTS GETs, each on a new connection, HTTP and HTTPS (both tools
#    verify the server against the same CA file; TLS sessions may resume)
# 4. 100 MiB chunked in 4 KiB chunks (raw source) and as nginx cuts it, and
#    the same bytes with a Content-Length from each of the two servers, with
#    the bound beside those two
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-3}
requests=${REQUESTS:-2000}
cases=" ${CASES:-0 1 2 3 4 6} "
want() { [[ $cases == *" $1 "* ]]; }

for tool in curl nginx openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/deps.sh installs it)"; exit 1; }
done
cmake --build "$build" --target tolvexget raw_recv_bench http_bench bound_client copy_phase_probe -j2 >/dev/null
tolvexget=${TOLVEXGET:-$build/tools/tolvexget}
raw=$build/bench/raw_recv_bench
bound=$build/bench/bound_client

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
# Median of a list of "seconds rss" lines; prints "median_seconds max_rss_kib".
median_lines() {
  sort -g | awk '{ a[NR] = $1; if ($2 > r) r = $2 } END { printf "%s %d\n", a[int((NR + 1) / 2)], r }'
}
# Runs two commands alternately, `runs` rounds; the commands are given as the
# names of two arrays. Prints "medianA rssA medianB rssB".
interleaved() {
  local -n first=$1 second=$2
  local a=() b=()
  for _ in $(seq "$runs"); do
    a+=("$(measure "${first[@]}")")
    b+=("$(measure "${second[@]}")")
  done
  echo "$(printf '%s\n' "${a[@]}" | median_lines) $(printf '%s\n' "${b[@]}" | median_lines)"
}
# Median of the rate a bound_client mode prints (its last-but-one field).
bound_median() {
  local out=()
  for _ in $(seq "$runs"); do out+=("$("$bound" "$@" | awk '{ print $(NF - 1) }')"); done
  printf '%s\n' "${out[@]}" | sort -g | awk '{ a[NR] = $1 } END { printf "%.0f", a[int((NR + 1) / 2)] }'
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

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo);" \
  "load average $(cut -d" " -f1-3 /proc/loadavg); $runs runs per figure, median"
echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
echo "tolvexget: $tolvexget   curl: $(curl --version | head -1 | cut -d' ' -f1-2)"
echo

if want 0; then
echo "0. Copy speed by destination minus source modulo 4096 (copy_phase_probe, GB/s)"
"$build/bench/copy_phase_probe" "${PROBE_MIB:-256}" | awk '
  { d = $2 + 0; m = $4; r = $8 }
  d == 0 || d == 32 || d == 64 || d == 2048 { printf "  %-44s %14s %14s\n", "dst-src " d ": memcpy, rep movsb", m, r; next }
  d >= 1 && d <= 31 { if (lo == "" || m < lo) lo = m; if (hi == "" || m > hi) hi = m; if (rlo == "" || r < rlo) rlo = r; if (rhi == "" || r > rhi) rhi = r }
  END { printf "  %-44s %14s %14s\n", "dst-src 1..31: memcpy, rep movsb (min-max)", lo "-" hi, rlo "-" rhi }'
echo
fi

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
  t_cmd=("$tolvexget" "${ca[@]}" -o /dev/null "$url")
  c_cmd=(curl -sS "${ca[@]}" -o /dev/null "$url")
  read -r ts trss cs crss < <(interleaved t_cmd c_cmd)
  row "$scheme throughput MiB/s" "$(rate 1024 "$ts")" "$(rate 1024 "$cs")" "$(ratio "$cs" "$ts")"
  row "$scheme peak RSS MiB" "$((trss / 1024))" "$((crss / 1024))" "$(ratio "$trss" "$crss")"
  if [[ $scheme == http ]]; then
    rb=$(bound_median get 127.0.0.1 "$http_port" /big.bin)
    row "http bound (aligned recv) MiB/s; of bound" "$rb" "$(ratio "$(rate 1024 "$ts")" "$rb")" \
      "$(ratio "$(rate 1024 "$cs")" "$rb")"
  fi
done
# Written to a file on disk (the folder of the temporary files; FILE_DIR
# chooses another) and on tmpfs (/dev/shm, when there is one).
out_dirs=("${FILE_DIR:-$dir}")
[[ $(df -T /dev/shm 2>/dev/null | awk 'NR == 2 { print $2 }') == tmpfs && -w /dev/shm ]] && out_dirs+=(/dev/shm)
url="$http_base/big.bin"
for out_dir in "${out_dirs[@]}"; do
  fs=$(df -T "$out_dir" | awk 'NR == 2 { print $2 }')
  t_cmd=("$tolvexget" -o "$out_dir/t.out" "$url")
  c_cmd=(curl -sS -o "$out_dir/c.out" "$url")
  read -r ts _ cs _ < <(interleaved t_cmd c_cmd)
  row "to a file ($fs) MiB/s" "$(rate 1024 "$ts")" "$(rate 1024 "$cs")" "$(ratio "$cs" "$ts")"
  rb=$(bound_median splice 127.0.0.1 "$http_port" /big.bin "$out_dir/b.out")
  row "to a file ($fs), bound (splice) MiB/s; of bound" "$rb" "$(ratio "$(rate 1024 "$ts")" "$rb")" \
    "$(ratio "$(rate 1024 "$cs")" "$rb")"
  rm -f "$out_dir/t.out" "$out_dir/c.out" "$out_dir/b.out"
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
  t_cmd=("$tolvexget" "${ca[@]}" "${topts[@]}" -o /dev/null "${urls[@]}")
  c_cmd=(curl -sS "${ca[@]}" "${copts[@]}" -o /dev/null "${urls[@]}")
  # One run of each for the connection counts, then the timed rounds.
  : >"$dir/access.log"
  measure "${t_cmd[@]}" >/dev/null
  tconn=$(sort -u "$dir/access.log" | wc -l)
  : >"$dir/access.log"
  measure "${c_cmd[@]}" >/dev/null
  cconn=$(sort -u "$dir/access.log" | wc -l)
  read -r ts _ cs _ < <(interleaved t_cmd c_cmd)
  last_t=$ts last_c=$cs
  row "$label requests/s" "$(rate "$requests" "$ts")" "$(rate "$requests" "$cs")" "$(ratio "$cs" "$ts")"
  row "$label TCP connections" "$tconn" "$cconn" ""
}

if want 2; then
echo "2. $requests GETs of 1 KiB over one kept-alive connection"
row "" "tolvexget" "curl" "ratio"
many_gets http "$http_base" --http1.1 --
t_http=$last_t c_http=$last_c
many_gets https "$https_base" --http1.1 --
rb=$(bound_median keepalive 127.0.0.1 "$http_port" /1k.bin "$requests")
row "http bound requests/s; of bound" "$rb" "$(ratio "$(rate "$requests" "$t_http")" "$rb")" \
  "$(ratio "$(rate "$requests" "$c_http")" "$rb")"
echo
fi

if want 3; then
echo "3. $requests GETs of 1 KiB, a new connection each"
row "" "tolvexget" "curl" "ratio"
many_gets http "$http_base" -- -H "Connection: close"
t_http=$last_t c_http=$last_c
many_gets https "$https_base" -- -H "Connection: close"
rb=$(bound_median connect 127.0.0.1 "$http_port" /1k.bin "$requests")
row "http bound requests/s; of bound" "$rb" "$(ratio "$(rate "$requests" "$t_http")" "$rb")" \
  "$(ratio "$(rate "$requests" "$c_http")" "$rb")"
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
  t_cmd=("$tolvexget" --http1.1 -o /dev/null "$url")
  c_cmd=(curl -sS -o /dev/null "$url")
  read -r ts trss cs crss < <(interleaved t_cmd c_cmd)
  tput[$kind]=$(rate 100 "$ts")
  row "$label MiB/s" "${tput[$kind]}" "$(rate 100 "$cs")" "$(ratio "$cs" "$ts")"
  row "$label peak RSS MiB" "$((trss / 1024))" "$((crss / 1024))" "$(ratio "$trss" "$crss")"
  # With a length the source sets the pace: the bound (timed from connect
  # to the last byte, no process start) shows how fast it can send.
  if [[ $kind == length || $kind == nginxlen ]]; then
    path=/${url#http://*/}
    port=${url#http://127.0.0.1:}
    port=${port%%/*}
    rb=$(bound_median get 127.0.0.1 "$port" "$path")
    row "$label bound MiB/s; of bound" "$rb" "$(ratio "${tput[$kind]}" "$rb")" "$(ratio "$(rate 100 "$cs")" "$rb")"
  fi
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
echo "for a bound row: the bound's figure, then tolvexget's and curl's speed over it"
