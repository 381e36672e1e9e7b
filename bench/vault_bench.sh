#!/usr/bin/env bash
# Backup comparison, run by hand (never part of ctest): `bidvault create`
# followed by `bidvault verify` against the baseline of `pg_dump
# --format=custom` plus a plain `cp -r` of the same data folder, on a
# PostgreSQL cluster with its durable default settings. Three runs each,
# alternating; prints every time, the medians and their ratio.
#   bench/vault_bench.sh               1024 MiB of table data, 1024 MiB of files
#   DB_MB=256 DATA_MB=256 bench/vault_bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps"

db_mb=${DB_MB:-1024}
data_mb=${DATA_MB:-1024}
runs=${RUNS:-3}

# Its own build folder, so that the benchmark build keeps its option; JOBS
# bounds the build on a shared machine.
build=${BUILD_DIR:-$root/build/vault-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBH_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target bidvault bidshift >/dev/null

work=$(mktemp -d /tmp/bidvault-bench.XXXXXX)
chmod 755 "$work"
bin=/usr/lib/postgresql/15/bin
as_pg() { if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  set +e
  as_pg "$bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1
  [[ -n "${KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/pg"
[[ $(id -u) -eq 0 ]] && chown postgres:postgres "$work/pg"
as_pg "$bin/initdb" -D "$work/pg/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >/dev/null
# Durable defaults: fsync, synchronous_commit and full_page_writes stay on.
as_pg "$bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
  -o "-p $port -k $work/pg -c listen_addresses=127.0.0.1" start >/dev/null
url="postgres://postgres@127.0.0.1:$port/bench?sslmode=disable"
psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -qc "CREATE DATABASE bench"
DATABASE_URL="$url" "$build/cmd/bidshift/bidshift" 2>/dev/null
# One business table of about db_mb MiB (rows of 1 KiB of hexadecimal text).
rows=$((db_mb * 1024))
psql -h 127.0.0.1 -p "$port" -U postgres -d bench -qc "
  CREATE TABLE public.bench_rows (id bigint PRIMARY KEY, payload text NOT NULL);
  INSERT INTO public.bench_rows
    SELECT g, repeat(md5(g::text), 32) FROM generate_series(1, $rows) g;"
psql -h 127.0.0.1 -p "$port" -U postgres -d bench -qc "VACUUM ANALYZE public.bench_rows"

# The data folder: 64 files of random bytes.
data="$work/data"
mkdir -p "$data/sources"
per=$((data_mb * 1024 / 64))
for i in $(seq 1 64); do
  head -c $((per * 1024)) /dev/urandom >"$data/sources/f$i.bin"
done

export DATABASE_URL="$url" RFQ_DATA_DIR="$data" RFQ_HEALTH_URL="http://127.0.0.1:1/health/live"
now() { date +%s.%N; }
ours=()
base=()
for r in $(seq 1 "$runs"); do
  sync
  t0=$(now)
  "$build/cmd/bidvault/bidvault" create "$work/out-$r" 2>/dev/null
  tc=$(now)
  "$build/cmd/bidvault/bidvault" verify "$work/out-$r"/bidvault-* 2>/dev/null
  t1=$(now)
  ours+=("$(echo "$t1 - $t0" | bc)")
  split="create $(echo "$tc - $t0" | bc) s + verify $(echo "$t1 - $tc" | bc) s"
  rm -rf "$work/out-$r"
  sync
  t0=$(now)
  mkdir -p "$work/base-$r"
  PGPASSWORD= pg_dump --format=custom --no-owner --no-privileges \
    --dbname="postgres://postgres@127.0.0.1:$port/bench" >"$work/base-$r/database.dump"
  cp -r "$data" "$work/base-$r/data"
  t1=$(now)
  base+=("$(echo "$t1 - $t0" | bc)")
  rm -rf "$work/base-$r"
  echo "run $r: bidvault create+verify ${ours[-1]} s ($split), pg_dump+cp ${base[-1]} s"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours[@]}")
m_base=$(median "${base[@]}")
echo "settings: durable PostgreSQL defaults, database ${db_mb} MiB of rows, data folder ${data_mb} MiB in 64 files, ${runs} runs"
echo "median: bidvault ${m_ours} s, baseline ${m_base} s, ratio $(echo "scale=2; $m_ours / $m_base" | bc) (aim <= 1.3); load average $(cut -d' ' -f1-3 /proc/loadavg)"
