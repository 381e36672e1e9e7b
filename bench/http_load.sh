#!/usr/bin/env bash
# Load comparison, run by hand (never part of ctest): bidhall's liveness
# route and a 1 MiB static file against nginx serving the same on loopback,
# both driven by wrk at 256 connections. Prints both request rates, their
# ratio and any failed requests. Aim: no failures and at least half of
# nginx's rate on both.
#   bench/http_load.sh            10 s a run
#   DURATION=30s bench/http_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps"

duration=${DURATION:-10s}
threads=${THREADS:-8}
connections=${CONNECTIONS:-256}

build=${BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBH_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bidhall >/dev/null

work=$(mktemp -d /tmp/bidhall-load.XXXXXX)
# The postgres account (as root) and nginx's workers read below it.
chmod 755 "$work"
bidhall_pid=""
nginx_pid=""
cleanup() {
  set +e
  if [[ -n "$bidhall_pid" ]]; then
    kill -TERM "$bidhall_pid" 2>/dev/null
    wait "$bidhall_pid" 2>/dev/null
  fi
  if [[ -n "$nginx_pid" ]]; then
    kill -QUIT "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  "$root/scripts/pgcluster" stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The served folder: an index page and 1 MiB of random bytes.
web="$work/web"
mkdir -p "$web" "$work/data" "$work/nginx/logs"
printf '<!doctype html><title>load</title>\n' >"$web/index.html"
head -c 1048576 /dev/urandom >"$web/blob.bin"
chmod 755 "$web"
chmod 644 "$web/index.html" "$web/blob.bin"

pg_port=$(free_port)
"$root/scripts/pgcluster" start "$work/pg" "$pg_port"
psql -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qc "CREATE DATABASE bench" >/dev/null

bidhall_port=$(free_port)
DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/bench?sslmode=disable" \
  RFQ_LISTEN="127.0.0.1:$bidhall_port" RFQ_WEB_DIR="$web" RFQ_DATA_DIR="$work/data" \
  "$build/cmd/bidhall/bidhall" >"$work/bidhall.log" 2>&1 &
bidhall_pid=$!

nginx_port=$(free_port)
# As root the master hands the workers to an unprivileged account; they only
# need to read the served folder.
user_line=""
if [[ $(id -u) -eq 0 ]]; then
  user_line="user nobody $(id -gn nobody);"
fi
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $web;
    location = /health/live { return 204; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!

wait_up() {  # name url pid
  for _ in $(seq 1 300); do
    if curl -fsS -o /dev/null "$2" 2>/dev/null; then return 0; fi
    if ! kill -0 "$3" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$1 did not come up" >&2
  [[ "$1" == bidhall ]] && tail -20 "$work/bidhall.log" >&2
  [[ "$1" == nginx ]] && tail -20 "$work/nginx/logs/error.log" >&2
  exit 1
}
wait_up bidhall "http://127.0.0.1:$bidhall_port/health/ready" "$bidhall_pid"
wait_up nginx "http://127.0.0.1:$nginx_port/blob.bin" "$nginx_pid"

# Both must serve the same bytes, or the comparison means nothing.
for port in "$bidhall_port" "$nginx_port"; do
  if ! curl -fsS "http://127.0.0.1:$port/blob.bin" | cmp -s - "$web/blob.bin"; then
    echo "127.0.0.1:$port does not serve the test file as written" >&2
    exit 1
  fi
done

# Runs wrk; prints "rate failures" (failures: non-2xx/3xx answers plus
# socket errors of any kind).
measure() {
  local out rate bad
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" "$1")
  printf '%s\n' "$out" >>"$work/wrk.log"
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  bad=$(awk '
    /Non-2xx or 3xx responses:/ {n += $NF}
    /Socket errors:/ {for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i + 0}
    END {print n + 0}' <<<"$out")
  echo "${rate:-0} $bad"
}

printf '%-14s %14s %8s %14s %8s %7s\n' target "bidhall req/s" failed "nginx req/s" failed ratio
status=0
for path in /health/live /blob.bin; do
  read -r b_rate b_bad < <(measure "http://127.0.0.1:$bidhall_port$path")
  read -r n_rate n_bad < <(measure "http://127.0.0.1:$nginx_port$path")
  ratio=$(awk -v b="$b_rate" -v n="$n_rate" 'BEGIN {printf "%.2f", (n > 0 ? b / n : 0)}')
  printf '%-14s %14s %8s %14s %8s %7s\n' "$path" "$b_rate" "$b_bad" "$n_rate" "$n_bad" "$ratio"
  if [[ "$b_bad" != 0 ]] || awk -v r="$ratio" 'BEGIN {exit !(r < 0.5)}'; then status=1; fi
done
if [[ -n "${KEEP_WRK_LOG:-}" ]]; then cp "$work/wrk.log" "$KEEP_WRK_LOG"; fi
if [[ $status -ne 0 ]]; then echo "below goal: failed requests or under half of nginx's rate"; fi
exit 0
