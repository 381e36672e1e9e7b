#!/usr/bin/env bash
# Load comparison, run by hand (never part of ctest), each figure the median
# of RUNS runs:
#  - bidhall's liveness route and a 1 MiB static file against nginx serving
#    the same on loopback, wrk at 256 connections (aim: no failures, at least
#    0.85 of nginx's rate for the liveness route, 0.9 for the file). With
#    CPUS (a list such as 0-11) bidhall, nginx and the database are started
#    held to those cores and wrk runs on the others; bidhall sizes its event
#    loops from the cores it may use, nginx is given one worker a core;
#  - a signed-in GET /api/v1/precon/projects through the whole gate chain,
#    wrk at AUTH_CONNECTIONS (default 64) connections, against pgbench at as
#    many clients running exactly the statements bidhall ran for one such
#    request (taken from the database's log: prepared, same data, same
#    values) (aim: at least 0.7); the same GET at one connection against
#    "/health/live" at one connection (aim: at least 0.3); the sides
#    alternate within each run. For this phase the database, bidhall and the
#    load generators run on cores of their own (DB_CPUS, SERVER_CPUS,
#    LOAD_CPUS; PIN=none: unpinned);
#  - floods of slow connections against "/health/live", with health probes
#    on new connections meanwhile: SLOW (default 10,000, the server's
#    limit) each sending a header line every 10 s (aim: every probe
#    answered, p99 under 50 ms); SLOW_BODIES (default 9,000) each sending 2
#    of 100 body bytes (aim: their 405 within 100 ms, under 100 threads,
#    under 200 MB); READ_BODIES (default 9,000) each sending 2 of 4,000
#    body bytes to the local administrator sign-in, which reads its body
#    (aim: threads bounded by the server's limit on waits for bodies, 256,
#    every probe answered); BIG_HEADERS (default 9,900) each holding 60 KiB
#    of an unfinished header (aim: memory bounded by the header allowance).
#    After each, resident memory within 64 MiB of what it was before;
#    threads are the most seen while the probes ran.
#   bench/http_load.sh            10 s a run, 3 runs
#   DURATION=30s RUNS=5 bench/http_load.sh
#   ONLY=auth bench/http_load.sh  only the signed-in comparisons
#   ONLY=rates bench/http_load.sh  only the comparison with nginx
#   ONLY=floods bench/http_load.sh  only the floods
#   CPUS=0-11 ONLY=rates bench/http_load.sh  servers on 12 cores, wrk on the rest
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps"

# The number of cores in a list such as "0-5,8".
cpus_in() {
  local n=0 part a b
  for part in ${1//,/ }; do
    a=${part%-*} b=${part#*-}
    n=$((n + b - a + 1))
  done
  echo "$n"
}

duration=${DURATION:-10s}
runs=${RUNS:-3}
threads=${THREADS:-8}
connections=${CONNECTIONS:-256}
auth_connections=${AUTH_CONNECTIONS:-64}
# Cores of the signed-in phase: by default the first three eighths of the
# machine for the database, the next three for bidhall, the rest for the
# load generators.
cpus=$(nproc)
db_cpus=${DB_CPUS:-0-$((cpus * 3 / 8 - 1))}
server_cpus=${SERVER_CPUS:-$((cpus * 3 / 8))-$((cpus * 6 / 8 - 1))}
load_cpus=${LOAD_CPUS:-$((cpus * 6 / 8))-$((cpus - 1))}
if [[ "${PIN:-}" == none ]]; then
  auth_threads=${AUTH_THREADS:-$threads}
else
  auth_threads=${AUTH_THREADS:-$(cpus_in "$load_cpus")}
fi
# Held cores of the rates phase: the servers on CPUS, wrk on the others.
held=${CPUS:-}
on_held=() on_rest=() nginx_workers=auto
if [[ -n "$held" ]]; then
  if [[ ! "$held" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]]; then
    echo "CPUS must be a list of cores such as 0-11 or 0-5,8" >&2
    exit 2
  fi
  rest=$(python3 - "$held" "$cpus" <<'PY'
import sys
held = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    held.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in range(int(sys.argv[2])) if c not in held))
PY
)
  if [[ -z "$rest" ]]; then
    echo "CPUS leaves no core for wrk" >&2
    exit 2
  fi
  on_held=(taskset -c "$held")
  # nginx's "auto" counts the machine's cores, not the ones it may use.
  nginx_workers=$(cpus_in "$held")
  on_rest=(taskset -c "$rest")
fi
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
"${on_held[@]}" "$root/scripts/pgcluster" start "$work/pg" "$pg_port"
psql -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qc "CREATE DATABASE bench" >/dev/null
pg_settings=$(psql -h 127.0.0.1 -p "$pg_port" -U postgres -d bench -AtF' ' -c \
  "SELECT 'fsync=' || current_setting('fsync'), 'synchronous_commit=' ||
   current_setting('synchronous_commit'), 'full_page_writes=' || current_setting('full_page_writes')")

bidhall_port=$(free_port)
DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/bench?sslmode=disable" \
  RFQ_LISTEN="127.0.0.1:$bidhall_port" RFQ_WEB_DIR="$web" RFQ_DATA_DIR="$work/data" \
  "${on_held[@]}" "$build/cmd/bidhall/bidhall" >"$work/bidhall.log" 2>&1 &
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
worker_processes $nginx_workers;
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
"${on_held[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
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
  out=$("${on_rest[@]}" wrk -t"$threads" -c"$connections" -d"$duration" "$1")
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
if [[ -n "$held" ]]; then
  echo "cores: bidhall, nginx and the database on $held; wrk on $rest"
else
  echo "cores: not pinned"
fi
echo "bidhall: $(awk '/^Threads:/ {print $2}' "/proc/$bidhall_pid/status") threads at rest;" \
  "nginx: $(pgrep -c -P "$nginx_pid") workers"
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
  aim=0.9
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
projects=$(curl -fsS -H "Cookie: $cookie" "$base/api/v1/precon/projects")

# The database, bidhall and the load generators each get cores of their own
# for this phase (PIN=none leaves them all on every core). Processes started
# later by the database or bidhall inherit their cores.
pin() {  # cpus pid...
  local cpus=$1 p c
  shift
  for p in "$@"; do
    taskset -a -p -c "$cpus" "$p" >/dev/null
    for c in $(pgrep -P "$p" || true); do taskset -a -p -c "$cpus" "$c" >/dev/null; done
  done
}
pg_pid=$(head -1 "$work/pg/data/postmaster.pid")
all_cpus=${held:-0-$(($(nproc) - 1))}
on_load=()
if [[ "${PIN:-}" != none ]]; then
  pin "$db_cpus" "$pg_pid"
  pin "$server_cpus" "$bidhall_pid"
  on_load=(taskset -c "$load_cpus")
fi

many() {  # connections url [header]
  local out args=(-t"$auth_threads" -c"$1" -d"$duration")
  [[ "$1" -lt "$auth_threads" ]] && args=(-t"$1" -c"$1" -d"$duration")
  [[ -n "${3:-}" ]] && args+=(-H "$3")
  out=$("${on_load[@]}" wrk "${args[@]}" "$2")
  printf '%s\n' "$out" >>"$work/wrk.log"
  if grep -q "Non-2xx" <<<"$out"; then echo "failed answers on $2" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# The statements of one signed-in request as the database ran them, after
# every request thread has served a few (as in a running server). Each
# "execute" line of the log with its parameters becomes a line of the
# pgbench script, the parameters its variables: bound, as bidhall binds them.
"${on_load[@]}" wrk -t"$auth_threads" -c"$auth_connections" -d2s -H "Cookie: $cookie" \
  "$base/api/v1/precon/projects" >/dev/null
psql_admin() { psql -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt "$@"; }
psql_admin -c "ALTER SYSTEM SET log_min_duration_statement = 0" -c "SELECT pg_reload_conf()" >/dev/null
sleep 0.5
log_from=$(wc -l <"$work/pg/server.log")
curl -fsS -o /dev/null -H "Cookie: $cookie" "$base/api/v1/precon/projects"
sleep 0.5
psql_admin -c "ALTER SYSTEM RESET log_min_duration_statement" -c "SELECT pg_reload_conf()" >/dev/null
tail -n +"$((log_from + 1))" "$work/pg/server.log" >"$work/request.log"
mapfile -t defines < <(python3 - "$work/request.log" "$work/request.sql" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
out = open(sys.argv[2], "w", encoding="utf-8")
n = 0
for i, line in enumerate(lines):
    m = re.search(r"LOG:  duration: [0-9.]+ ms  execute [^:]+: (.*)$", line)
    if not m:
        continue
    sql = m.group(1)
    if ":" in sql.replace("::", ""):
        sys.exit("a statement holds a colon that pgbench would take for a variable")
    d = re.search(r"DETAIL:  parameters: (.*)$", lines[i + 1] if i + 1 < len(lines) else "")
    for k, v in re.findall(r"\$(\d+) = (NULL|'(?:[^']|'')*')", d.group(1) if d else ""):
        if v == "NULL":
            sys.exit("a NULL parameter cannot be given to pgbench")
        print("-D")
        print("s%d_%s=%s" % (n, k, v[1:-1].replace("''", "'")))
    out.write(re.sub(r"\$(\d+)", lambda p: ":s%d_%s" % (n, p.group(1)), sql) + ";\n")
    n += 1
if n == 0:
    sys.exit("no statement of the request was found in the database's log")
PY
)
pgbench_rate() {
  local out
  out=$("${on_load[@]}" pgbench -h 127.0.0.1 -p "$pg_port" -U postgres -n -M prepared \
    -c "$auth_connections" -j "$auth_threads" -T "${duration%s}" -f "$work/request.sql" \
    "${defines[@]}" bench 2>&1)
  printf '%s\n' "$out" >>"$work/pgbench.log"
  if ! grep -q '^tps' <<<"$out"; then
    echo "pgbench failed:" >&2
    tail -5 <<<"$out" >&2
    exit 1
  fi
  awk '/^tps/ {print $3}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

echo "signed-in phase: $pg_settings"
if [[ "${PIN:-}" == none ]]; then
  echo "cores: not pinned"
else
  echo "cores: database $db_cpus, bidhall $server_cpus, wrk and pgbench $load_cpus"
fi
echo "wrk and pgbench: $auth_threads threads; data: $(grep -o '"id"' <<<"$projects" | wc -l) projects;" \
  "$(wc -l <"$work/request.sql") statement(s) per signed-in request"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
a_rates=() p_rates=() h_rates=() a1_rates=() h1_rates=() ratios=() ratios1=() ratios_h=()
for _ in $(seq 1 "$runs"); do
  a=$(many "$auth_connections" "$base/api/v1/precon/projects" "Cookie: $cookie")
  p=$(pgbench_rate)
  h=$(many "$auth_connections" "$base/health/live")
  h1=$(many 1 "$base/health/live")
  a1=$(many 1 "$base/api/v1/precon/projects" "Cookie: $cookie")
  a_rates+=("$a") p_rates+=("$p") h_rates+=("$h") a1_rates+=("$a1") h1_rates+=("$h1")
  ratios+=("$(ratio "$a" "$p")") ratios_h+=("$(ratio "$a" "$h")") ratios1+=("$(ratio "$a1" "$h1")")
done
echo "runs at $auth_connections: signed-in ${a_rates[*]}; pgbench ${p_rates[*]}; /health/live ${h_rates[*]}"
echo "runs at 1: signed-in ${a1_rates[*]}; /health/live ${h1_rates[*]}"
db_conns=$(psql_admin -c "SELECT count(*) FROM pg_stat_activity WHERE datname = 'bench'")
echo "bidhall after them: $db_conns database connections, $(awk '/^Threads:/ {print $2}' "/proc/$bidhall_pid/status") threads"
r=$(printf '%s\n' "${ratios[@]}" | median)
r1=$(printf '%s\n' "${ratios1[@]}" | median)
median_of() { printf '%s\n' "$@" | median; }
echo "$auth_connections connections: signed-in /api/v1/precon/projects $(median_of "${a_rates[@]}") req/s," \
  "pgbench running its statements $(median_of "${p_rates[@]}") tps, ratio $r (runs: ${ratios[*]}; aim >= 0.7)"
echo "$auth_connections connections: signed-in against /health/live $(median_of "${h_rates[@]}") req/s," \
  "ratio $(median_of "${ratios_h[@]}")"
echo "1 connection: signed-in $(median_of "${a1_rates[@]}") req/s, /health/live $(median_of "${h1_rates[@]}") req/s," \
  "ratio $r1 (runs: ${ratios1[*]}; aim >= 0.3)"
if awk -v r="$r" -v r1="$r1" 'BEGIN {exit !(r < 0.7 || r1 < 0.3)}'; then status=1; fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ "${PIN:-}" != none ]]; then
  pin "$all_cpus" "$pg_pid" "$bidhall_pid"
fi
fi

if [[ -z "$only" || "$only" == floods ]]; then
# Floods of slow connections, each against the liveness route:
#  - slow headers: a request line, then one header line every 10 s;
#  - slow bodies: "POST /health/live" with "Content-Length: 100" and then 2
#    bytes (the 405 is decided before the body);
#  - slow bodies to a route that reads them: the local administrator
#    sign-in with "Content-Length: 4000" and then 2 bytes;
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
        elif mode == "read":
            w.write(b"POST /api/auth/local-admin/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n{\"")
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
# The most threads seen while the process `$1` runs.
peak_threads() {
  local most=0 now
  while kill -0 "$1" 2>/dev/null; do
    now=$(threads_of)
    ((now > most)) && most=$now
    sleep 0.2
  done
  echo "$most"
}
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
  local held threads rss probe probe_pid
  held=$(ss -Htn state established "( sport = :$bidhall_port )" | wc -l)
  rss=$(rss_mb)
  python3 "$work/probe.py" "$bidhall_port" "${PROBES:-100}" >"$work/probe.log" &
  probe_pid=$!
  threads=$(peak_threads "$probe_pid")
  wait "$probe_pid" || true
  probe=$(cat "$work/probe.log")
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  settle 8
  line=${line#open}
  echo "$1 flood of $2:${line:+$line;} $held held; $threads threads; memory before $before MB, during $rss MB, after $(rss_mb) MB; probes answered/sent p50 p99 ms: $probe"
}
echo "floods (server limits: 10000 connections, 64 MiB of unfinished headers):"
flood header "${SLOW:-10000}"
flood body "${SLOW_BODIES:-9000}"
flood read "${READ_BODIES:-9000}"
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
