# Shared by the cloudflared stand-ins: refuse any command line but the one
# the server gives, and report the environment on standard error.
if [ "$#" -ne 7 ] || [ "$1" != tunnel ] || [ "$2" != --no-autoupdate ] ||
   [ "$3" != --loglevel ] || [ "$4" != error ] || [ "$5" != --pidfile ] ||
   [ "$7" != run ]; then
  echo "unexpected arguments: $*" >&2
  exit 2
fi
pidfile=$6
echo "env: $(/usr/bin/tr '\0' ',' < /proc/$$/environ)" >&2

run_forever() {
  while :; do /bin/sleep 1 & wait $!; done
}
