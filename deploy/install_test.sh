#!/usr/bin/env bash
# Installs into a temporary root with a cluster of its own, runs bidhall in
# installed mode as the rfq account, and checks readiness and first-run
# setup; then uninstalls everything. Needs root; runs without systemd.
#   install_test.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$1
if [[ $(id -u) -ne 0 ]]; then echo "skipped: needs root" >&2; exit 77; fi

# One run at a time on this machine: the installed database port is fixed.
# Only this script holds the lock; every child gets it closed (9>&-), so a
# process left behind can never keep the next run waiting.
exec 9>/tmp/rfq-install-test.lock
flock -w 600 9
# A run that was killed (a test timeout gives no chance to clean up) leaves
# its cluster, account and folder behind; holding the lock, no other run
# owns them, so they go before they can fail this one. Only what this test
# makes is recognised: clusters "rfqtestPID" and an rfq account whose home
# is in a test folder.
for old in $(pg_lsclusters -h | awk '$1 == 15 && $2 ~ /^rfqtest[0-9]+$/ {print $2}'); do
  echo "removing cluster $old of an earlier run" >&2
  pg_dropcluster --stop 15 "$old"
done
if [[ $(getent passwd rfq | cut -d: -f6) == /tmp/rfq-install.*/home/rfq ]]; then
  echo "removing the rfq account of an earlier run" >&2
  userdel rfq
  if getent group rfq >/dev/null; then groupdel rfq; fi
fi
rm -rf /tmp/rfq-install.*
if (exec 3<>/dev/tcp/127.0.0.1/15433) 2>/dev/null; then
  echo "port 15433 is taken; stop what listens there" >&2; exit 1
fi
if getent passwd rfq >/dev/null; then
  echo "an rfq account exists already; the test creates and removes its own" >&2; exit 1
fi

tmp=$(mktemp -d /tmp/rfq-install.XXXXXX)
chmod 755 "$tmp"
cluster=rfqtest$$
export RFQ_ROOT=$tmp RFQ_BUILD_DIR=$build RFQ_PG_CLUSTER=$cluster \
  RFQ_PG_DATA=$tmp/var/lib/postgresql/15/$cluster RFQ_SKIP_PACKAGES=1
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  "$src/deploy/uninstall" --purge 9>&- || true
  # The cluster's name is this run's own: nothing else uses its config.
  rm -rf "$tmp" "/etc/postgresql/15/$cluster" "/var/log/postgresql/postgresql-15-$cluster.log"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$src/deploy/install" 9>&-
secret=$tmp/var/lib/Orvaling/RFQ/config/database.dpapi
[[ $(stat -c '%U %a' "$secret") == "rfq 600" ]] || { echo "password file: $(stat -c '%U %a' "$secret")" >&2; exit 1; }
before=$(sha256sum "$secret")
"$src/deploy/install" 9>&-  # a second run keeps what works
[[ $(sha256sum "$secret") == "$before" ]] || { echo "second run changed the password file" >&2; exit 1; }

home=$(getent passwd rfq | cut -d: -f6)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
setpriv --reuid=rfq --regid=rfq --init-groups env -i PATH=/usr/bin:/bin HOME="$home" \
  RFQ_RUNTIME_MODE=installed PROGRAMDATA="$tmp/var/lib" \
  RFQ_DATA_DIR="$tmp/var/lib/Orvaling/RFQ/data" \
  RFQ_WEB_DIR="$tmp/opt/orvaling/rfq/web/dist" RFQ_LISTEN="127.0.0.1:$port" \
  ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
  "$tmp/opt/orvaling/rfq/bin/bidhall" 9>&- &
server=$!

status() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" || true; }
for _ in $(seq 1 100); do
  [[ $(status "http://127.0.0.1:$port/health/ready") == 204 ]] && break
  kill -0 "$server" 2>/dev/null || { echo "bidhall exited" >&2; exit 1; }
  sleep 0.2
done
got=$(status "http://127.0.0.1:$port/health/ready")
[[ $got == 204 ]] || { echo "ready: $got" >&2; exit 1; }
got=$(status -X POST -H 'Content-Type: application/json' \
  -d '{"password":"install-test-pass"}' "http://127.0.0.1:$port/api/auth/local-admin/setup")
[[ $got == 201 ]] || { echo "setup: $got" >&2; exit 1; }

kill -TERM "$server"
wait "$server" || { echo "bidhall did not stop cleanly" >&2; exit 1; }
server=
echo "installer test passed" >&2
