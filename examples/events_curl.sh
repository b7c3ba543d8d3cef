#!/bin/sh
# vardlen-gate events from the shell: a server-sent event stream read by curl while another
# curl trades. Run it whole (sh examples/events_curl.sh). VG_URL (default
# http://127.0.0.1:8768) is the service, VG_TOKEN its VARDLEN_TOKEN when it has one; the
# account is the terminal simulator's demo account (docs/simulator.md).
#
# The stream is a GET with "Accept: text/event-stream"; the topics are the query string. Each
# event is "event: <name>", "id: <n>", "data: <JSON>" and a blank line; lines starting with
# ":" are comments. bridge.shutdown ends the stream with an "end" event and closes it.
set -eu
URL=${VG_URL:-http://127.0.0.1:8768}
SESSION=${VG_SESSION:-ev1}
AUTH=""
[ -n "${VG_TOKEN:-}" ] && AUTH="Authorization: Bearer $VG_TOKEN"

# rpc <session or empty> <method> <params>: prints the answer, fails on an error answer.
rpc() {
  answer=$(curl -sS "$URL/$1" -H 'Content-Type: application/json' ${AUTH:+-H "$AUTH"} \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$2\",\"params\":$3}")
  case $answer in '{"error":'*) echo "error answer to $2: $answer" >&2; return 1 ;; esac
  printf '%s\n' "$answer"
}

# wait_for <pattern>: waits (at most 30 s) until the stream holds a line matching it.
wait_for() {
  tries=300
  until grep -q "$1" "$stream"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then echo "no \"$1\" in the stream:" >&2; cat "$stream" >&2; return 1; fi
    sleep 0.1
  done
}

stream=$(mktemp)
curl_pid=""
launched=""
cleanup() {
  [ -n "$launched" ] && rpc "" bridge.shutdown "{\"id\":\"$SESSION\"}" >/dev/null 2>&1
  [ -n "$curl_pid" ] && kill "$curl_pid" 2>/dev/null
  rm -f "$stream"
  return 0
}
trap cleanup EXIT

rpc "" bridge.launch "{\"id\":\"$SESSION\",\"login\":${VG_LOGIN:-51234567},\"password\":\"${VG_PASSWORD:-demo1234}\",\"server\":\"${VG_SERVER:-VardlenSim-Demo}\"}" >/dev/null
launched=1
echo "session $SESSION launched"

# The stream: trades, account figures and the session's state. A refusal (unknown topic or
# session) would be one line of JSON holding {"error":...} instead.
curl -sN -H 'Accept: text/event-stream' ${AUTH:+-H "$AUTH"} \
  "$URL/$SESSION/?trades&account&session" >"$stream" &
curl_pid=$!
# The current account figures come first; once they are there, every trade is an event.
wait_for '^event: account'

rpc "$SESSION" mt5.order_send '{"request":{"action":1,"symbol":"EURUSD","volume":0.1,"type":0,"deviation":20}}' \
  | grep -o '"retcode":[0-9]*'
wait_for '"deal":'
wait_for '"position":'

rpc "" bridge.shutdown "{\"id\":\"$SESSION\"}" >/dev/null
launched=""
wait "$curl_pid"   # the service closes the stream after "end"
curl_pid=""

grep '^data: {"change":"added","deal"' "$stream" | sed 's/^data: /deal event: /'
grep -A2 '^event: end' "$stream" | sed -n 's/^data: /stream ended: /p'
printf 'events:'; sed -n 's/^event: / /p' "$stream" | tr -d '\n'; echo
