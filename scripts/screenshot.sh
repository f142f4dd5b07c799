#!/usr/bin/env bash
# Takes docs/brantwell.png: the brantwell window under a virtual display
# (Xvfb) after a successful fetch from a local nginx on a free loopback port.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j2 --target brantwell
out=${1:-$root/docs/brantwell.png}

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=18080
while ! port_free "$port"; do port=$((port + 1)); done

mkdir -p "$work/html" "$work/logs" "$work/fb"
cat >"$work/html/index.html" <<'HTML'
<!DOCTYPE html>
<html>
<head><title>brantwell</title></head>
<body>
<h1>Hello from a local web server</h1>
<p>brantwell fetched this page with an HTTP/1.0 GET
and shows its text, line by line.</p>
</body>
</html>
HTML
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
user root;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/html;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do port_free "$port" || break; sleep 0.1; done

# Under the virtual display: start the window with the address prefilled,
# click "Fetch page", then cut the window out of the frame buffer.
export WORK=$work PORT=$port OUT=$out BRANTWELL=$root/build/brantwell
xvfb-run -a -s "-screen 0 1600x900x24 -fbdir $work/fb" bash -c '
  set -euo pipefail
  "$BRANTWELL" "127.0.0.1:$PORT/" &
  app=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name "^brantwell_f1\$" | head -n1)
  sleep 1
  xdotool mousemove --window "$wid" 40 20 click 1 mousemove 0 0
  sleep 2
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xwdtopnm "$WORK/fb/Xvfb_screen0" 2>/dev/null |
    pamcut -left "$X" -top "$Y" -width "$WIDTH" -height "$HEIGHT" | pnmtopng >"$OUT"
  kill "$app"
  wait "$app" 2>/dev/null || true
'
echo "Wrote $out"
