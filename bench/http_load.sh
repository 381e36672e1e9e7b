#!/usr/bin/env bash
# Load comparison, run by hand (never part of ctest), each figure the median
# of RUNS runs:
#  - bidhall's liveness route and a 1 MiB static file against nginx serving
#    the same on loopback, wrk at 256 connections (aim: no failures, at least
#    0.85 of nginx's rate for the liveness route, 0.8 for the file);
#  - a signed-in GET /api/v1/precon/projects, through the whole gate chain,
#    against "/health/live", both at AUTH_CONNECTIONS (default 64)
#    connections, alternating within each run (aim: at least 0.5);
#  - floods of slow connections against "/health/live", with health probes
#    on new connections meanwhile: SLOW (default 10,000, the server's
#    limit) each sending a header line every 10 s (aim: every probe
#    answered, p99 under 50 ms); SLOW_BODIES (default 9,000) each sending 2
#    of 100 body bytes (aim: their 405 within 100 ms, under 100 threads,
#    under 200 MB); BIG_HEADERS (default 9,900) each holding 60 KiB of an
#    unfinished header (aim: memory bounded by the header allowance). After
#    each, resident memory within 64 MiB of what it was before.
#   bench/http_load.sh            10 s a run, 3 runs
#   DURATION=30s RUNS=5 bench/http_load.sh
#   ONLY=auth bench/http_load.sh  only the signed-in comparison
#   ONLY=rates bench/http_load.sh  only the comparison with nginx
#   ONLY=floods bench/http_load.sh  only the floods
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps"

duration=${DURATION:-10s}
runs=${RUNS:-3}
slow=${SLOW:-9900}
threads=${THREADS:-8}
connections=${CONNECTIONS:-256}
auth_connections=${AUTH_CONNECTIONS:-64}
only=${ONLY:-}
case "$only" in
  "" | rates | auth | floods) ;;
  *) echo "ONLY must be empty, rates, auth or floods" >&2; exit 2 ;;
esac

build=${BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target bidhall >/dev/null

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
# Durable settings, as a customer's server runs (no --fast).
"$root/scripts/pgcluster" start "$work/pg" "$pg_port"
psql -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qc "CREATE DATABASE bench" >/dev/null
pg_settings=$(psql -h 127.0.0.1 -p "$pg_port" -U postgres -d bench -AtF' ' -c \
  "SELECT 'fsync=' || current_setting('fsync'), 'synchronous_commit=' ||
   current_setting('synchronous_commit'), 'full_page_writes=' || current_setting('full_page_writes')")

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

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

echo "PostgreSQL on loopback: $pg_settings; bidhall Release build"
echo "wrk: $threads threads, $connections connections, $duration a run, median of $runs runs"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
if [[ -z "$only" || "$only" == rates ]]; then
printf '%-14s %14s %8s %14s %8s %7s\n' target "bidhall req/s" failed "nginx req/s" failed ratio
for path in /health/live /blob.bin; do
  b_rates=() n_rates=() b_bad=0 n_bad=0
  for _ in $(seq 1 "$runs"); do
    read -r rate bad < <(measure "http://127.0.0.1:$bidhall_port$path")
    b_rates+=("$rate"); b_bad=$((b_bad + bad))
    read -r rate bad < <(measure "http://127.0.0.1:$nginx_port$path")
    n_rates+=("$rate"); n_bad=$((n_bad + bad))
  done
  b_rate=$(printf '%s\n' "${b_rates[@]}" | median)
  n_rate=$(printf '%s\n' "${n_rates[@]}" | median)
  ratio=$(awk -v b="$b_rate" -v n="$n_rate" 'BEGIN {printf "%.2f", (n > 0 ? b / n : 0)}')
  printf '%-14s %14s %8s %14s %8s %7s\n' "$path" "$b_rate" "$b_bad" "$n_rate" "$n_bad" "$ratio"
  aim=0.8
  [[ "$path" == /health/live ]] && aim=0.85
  if [[ "$b_bad" != 0 ]] || awk -v r="$ratio" -v a="$aim" 'BEGIN {exit !(r < a)}'; then status=1; fi
done
fi

base="http://127.0.0.1:$bidhall_port"
if [[ -z "$only" || "$only" == auth || "$only" == floods ]]; then
# A signed-in administrator: first-run setup, then the terms.
jar="$work/cookies"
curl -fsS -c "$jar" -b "$jar" -H 'Content-Type: application/json' \
  -d '{"password":"bench-pass-1234"}' "$base/api/auth/local-admin/setup" >/dev/null
csrf=$(awk '$6 == "rfq_local_csrf" {print $7}' "$jar")
curl -fsS -c "$jar" -b "$jar" -H 'Content-Type: application/json' -H "X-CSRF-Token: $csrf" \
  -d '{"accepted":true}' "$base/api/auth/local-admin/terms-acceptance" >/dev/null
cookie=$(awk '(/^#HttpOnly_/ || !/^#/) && NF >= 7 {printf "%s%s=%s", (n++ ? "; " : ""), $6, $7}' "$jar")
curl -fsS -o /dev/null -H "Cookie: $cookie" "$base/api/v1/precon/projects"
fi

if [[ -z "$only" || "$only" == auth ]]; then
many() {  # url [header]
  local out
  if [[ -n "${2:-}" ]]; then
    out=$(wrk -t"$threads" -c"$auth_connections" -d"$duration" -H "$2" "$1")
  else
    out=$(wrk -t"$threads" -c"$auth_connections" -d"$duration" "$1")
  fi
  printf '%s\n' "$out" >>"$work/wrk.log"
  if grep -q "Non-2xx" <<<"$out"; then echo "failed answers on $1" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
a_rates=() h_rates=()
for _ in $(seq 1 "$runs"); do
  a_rates+=("$(many "$base/api/v1/precon/projects" "Cookie: $cookie")")
  h_rates+=("$(many "$base/health/live")")
done
a_rate=$(printf '%s\n' "${a_rates[@]}" | median)
h_rate=$(printf '%s\n' "${h_rates[@]}" | median)
ratio=$(awk -v a="$a_rate" -v h="$h_rate" 'BEGIN {printf "%.2f", (h > 0 ? a / h : 0)}')
echo "runs: signed-in ${a_rates[*]}; /health/live ${h_rates[*]}"
db_conns=$(psql -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -Atc \
  "SELECT count(*) FROM pg_stat_activity WHERE datname = 'bench'")
echo "bidhall after them: $db_conns database connections, $(awk '/^Threads:/ {print $2}' "/proc/$bidhall_pid/status") threads"
echo "$auth_connections connections: signed-in /api/v1/precon/projects $a_rate req/s, /health/live $h_rate req/s, ratio $ratio (aim >= 0.5)"
if awk -v r="$ratio" 'BEGIN {exit !(r < 0.5)}'; then status=1; fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if [[ -z "$only" || "$only" == floods ]]; then
# Floods of slow connections, each against the liveness route:
#  - slow headers: a request line, then one header line every 10 s;
#  - slow bodies: "POST /health/live" with "Content-Length: 100" and then 2
#    bytes (the 405 is decided before the body);
#  - large headers: about 60 KiB of a header that never ends.
# Prints "open" once every connection is open (slow bodies: once every one
# has its answer, with the answers' latencies), then holds them until killed.
cat >"$work/flood.py" <<'PY'
import asyncio, resource, socket, sys, time
mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))

def bodies():
    # One at a time, so each answer's time is the server's, not this
    # script's; every connection stays open behind it.
    held, waits, statuses = [], [], {}
    for _ in range(count):
        start = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"POST /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab")
            line = s.recv(64)
            waits.append(time.monotonic() - start)
            status = line.split(b" ")[1].decode() if line.count(b" ") >= 2 else "none"
            held.append(s)
        except OSError:
            status = "error"
        statuses[status] = statuses.get(status, 0) + 1
    waits.sort()
    p99 = waits[int(len(waits) * 0.99) - 1] if waits else 0
    print("open answers %s p99 %.1f ms max %.1f ms" % (
        ",".join("%s:%d" % kv for kv in sorted(statuses.items())), p99 * 1000,
        (waits[-1] if waits else 0) * 1000), flush=True)
    time.sleep(3600)

async def client(i):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        if mode == "header":
            w.write(b"GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        else:
            w.write(b"GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 60000)
        await w.drain()
        while True:
            await asyncio.sleep(10)
            if mode == "header":
                w.write(b"X-Slow: %d\r\n" % i)
                await w.drain()
    except Exception:
        pass

async def main():
    tasks = []
    for i in range(count):
        tasks.append(asyncio.create_task(client(i)))
        if i % 500 == 499:
            await asyncio.sleep(0.05)
    await asyncio.sleep(1)
    print("open", flush=True)
    await asyncio.gather(*tasks)

if mode == "body":
    bodies()
else:
    asyncio.run(main())
PY
# Health probes as a monitor makes them: a new connection each, one a
# 50 ms; prints "answered/sent p50 p99" (milliseconds).
cat >"$work/probe.py" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
waits, ok = [], 0
for _ in range(count):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        if s.recv(4096).startswith(b"HTTP/1.1 204"):
            ok += 1
            waits.append(time.monotonic() - start)
        s.close()
    except OSError:
        pass
    time.sleep(0.05)
waits.sort()
pick = lambda q: waits[min(len(waits) - 1, int(len(waits) * q))] * 1000 if waits else 0
print("%d/%d %.1f %.1f" % (ok, count, pick(0.5), pick(0.99)))
PY
rss_mb() { awk '/^VmRSS:/ {printf "%d", $2 / 1024}' "/proc/$bidhall_pid/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$bidhall_pid/status"; }
# Waits for the server to close what the flood left and give memory back.
settle() { sleep "${1:-8}"; }

flood() {  # mode count
  local before out pid line
  settle 3
  before=$(rss_mb)
  python3 "$work/flood.py" "$1" "$bidhall_port" "$2" >"$work/flood.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do grep -q open "$work/flood.log" 2>/dev/null && break; sleep 0.1; done
  line=$(grep -m1 open "$work/flood.log" || echo "never opened")
  local held threads rss probe
  held=$(ss -Htn state established "( sport = :$bidhall_port )" | wc -l)
  threads=$(threads_of)
  rss=$(rss_mb)
  probe=$(python3 "$work/probe.py" "$bidhall_port" "${PROBES:-100}")
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  settle 8
  line=${line#open}
  echo "$1 flood of $2:${line:+$line;} $held held; $threads threads; memory before $before MB, during $rss MB, after $(rss_mb) MB; probes answered/sent p50 p99 ms: $probe"
}
echo "floods (server limits: 10000 connections, 64 MiB of unfinished headers):"
flood header "${SLOW:-10000}"
flood body "${SLOW_BODIES:-9000}"
flood big "${BIG_HEADERS:-9900}"

# An IFC import whose form holds 300,000 tiny parts (about 21 MB), through
# the whole gate chain: refused 400 once the part limit shows, and the
# server's peak memory meanwhile (VmHWM, reset first) against before.
project=$(curl -fsS -b "$jar" -H 'Content-Type: application/json' -H "X-CSRF-Token: $csrf" \
  -d '{"name":"bench"}' "$base/api/v1/precon/projects" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])')
cat >"$work/parts.py" <<'PY'
import socket, sys
port, path, cookie, csrf, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
part = b"--B\r\nContent-Disposition: form-data; name=\"p\"; filename=\"p.txt\"\r\n\r\nv\r\n"
body = part * count + b"--B--\r\n"
head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nCookie: %s\r\nX-CSRF-Token: %s\r\n"
        "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: %d\r\n\r\n"
        % (path, port, cookie, csrf, len(body))).encode()
s = socket.create_connection(("127.0.0.1", int(port)))
print("ready", flush=True)
sys.stdin.readline()
try:
    s.sendall(head + body)
except OSError:
    pass
try:
    answer = s.recv(4096).split(b"\r\n")[0].decode() or "closed"
except OSError as e:
    answer = "failed: %s" % e
print("%s (%d MB body)" % (answer, len(body) >> 20), flush=True)
PY
settle 3
coproc parts { python3 "$work/parts.py" "$bidhall_port" "/api/v1/precon/projects/$project/sources" "$cookie" "$csrf" 300000; }
read -r _ <&"${parts[0]}"
before=$(rss_mb)
echo 5 >"/proc/$bidhall_pid/clear_refs"
echo go >&"${parts[1]}"
read -r answer <&"${parts[0]}"
peak=$(awk '/^VmHWM:/ {printf "%d", $2 / 1024}' "/proc/$bidhall_pid/status")
wait "$parts_PID" 2>/dev/null || true
echo "multipart body of 300000 parts: $answer; memory before $before MB, peak $peak MB (aim: under 8 MiB more)"
fi

if [[ -n "${KEEP_WRK_LOG:-}" ]]; then cp "$work/wrk.log" "$KEEP_WRK_LOG"; fi
if [[ $status -ne 0 ]]; then echo "below goal: failed requests or a rate ratio under its aim"; fi
exit 0
