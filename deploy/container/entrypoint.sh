#!/bin/sh
# The container's service process, started by tini.
#
#   serve   the service with the template in $VARDLEN_TEMPLATE (default)
#   demo    the service with the terminal simulator as its template, nothing to prepare
#   <cmd>   any other command, run as it is (a shell for a look around)
#
# Wine ends a Windows program on SIGTERM without running its console handler, so this script
# holds the signals itself: SIGTERM and SIGINT become SIGINT for the service (its orderly quit:
# terminals and streams ended, one line), SIGHUP becomes a bridge.reload call.
set -eu

mode=${1:-serve}
port=${PORT:-8768}
dir=/opt/vardlen-gate

# A Linux path as the Windows build sees it (Wine maps / to Z:).
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

case "$mode" in
  serve) template=${VARDLEN_TEMPLATE:-/data/template} ;;
  demo)
    template=$HOME/demo-template
    mkdir -p "$template/Config" "$template/MQL5" "$template/logs"
    cp "$dir/terminal64.exe" "$template/terminal64.exe"
    printf 'VGSIMSRV1\r\nVardlenSim-Demo\r\nVardlenSim-Live\r\n' >"$template/Config/servers.dat"
    printf '[Common]\r\nNewsEnable=0\r\n' >"$template/Config/common.ini"
    # A few ticks a second per symbol, so that a first event stream shows life.
    printf 'tick_rate=%s\r\n' "${VARDLEN_DEMO_TICK_RATE:-3}" >"$template/simulator.ini" ;;
  *) exec "$@" ;;
esac
term_root=${VARDLEN_TERM_ROOT:-/data/sessions}
mkdir -p "$term_root"

if [ "${VARDLEN_XVFB:-1}" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  # Real terminals draw windows; they get a virtual screen. The simulator needs none.
  Xvfb :99 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  export DISPLAY=:99
fi

# Paths the service reads as given (VARDLEN_SESSIONS, each entry's password_file) are Linux
# paths: from / they name the same files on Wine's drive Z:.
cd /
wine "$dir/vardlen-gate.exe" "$port" "$(winpath "$template")" "$(winpath "$term_root")" &
service=$!

quit() { kill -INT "$service" 2>/dev/null || true; }
# In the background: a reload waits for its launches, and a SIGTERM meanwhile must not wait.
reload() {
  curl -s -o /dev/null -m 600 ${VARDLEN_TOKEN:+-H "Authorization: Bearer $VARDLEN_TOKEN"} -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","id":1,"method":"bridge.reload","params":{}}' \
    "http://127.0.0.1:$port/" || echo "[entrypoint] bridge.reload failed" >&2
}
trap quit TERM INT
trap 'reload &' HUP

# `wait` returns early whenever a trapped signal arrives: wait again until the service is gone.
status=0
while kill -0 "$service" 2>/dev/null; do
  wait "$service" && status=0 || status=$?
done
[ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
# Terminals outlive no service: end whatever of the prefix is left.
wineserver -k 2>/dev/null || true
exit "$status"
