#!/bin/sh
# vardlen-gate from the shell: one curl per call. Run it whole (sh examples/curl.sh) or copy
# single lines. VG_URL (default http://127.0.0.1:8768) is the service; the account is the
# terminal simulator's demo account (docs/simulator.md).
#
# Every answer is one line of JSON. Success begins with {"id": and error answers with {"error":
# (members are sorted), so `rpc` below stops the script at the first error.
set -eu
URL=${VG_URL:-http://127.0.0.1:8768}

# rpc <session or empty> <method> <params>: prints the answer, fails on an error answer.
rpc() {
  answer=$(curl -sS "$URL/$1" -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$2\",\"params\":$3}")
  printf '%s\n' "$answer"
  case $answer in '{"error":'*) echo "error answer to $2" >&2; return 1 ;; esac
}

# Is the service there, and who is it?
curl -sS "$URL/"; echo
rpc "" bridge.status '{}'

# Start a session "sh1" for the demo account (waits until the terminal is logged in).
rpc "" bridge.launch '{"id":"sh1","login":51234567,"password":"demo1234","server":"VardlenSim-Demo"}'

# Calls for a session go to POST /<id>/.
rpc sh1 mt5.account_info '{}'
rpc sh1 mt5.symbol_info_tick '{"symbol":"EURUSD"}'
rpc sh1 mt5.copy_rates_from_pos '{"symbol":"EURUSD","tf":"H1","count":3}'
rpc sh1 mt5.copy_ticks_from '{"symbol":"EURUSD","from_server_s":1741780800,"count":3}'

# Buy 0.1 lot at market, then close that position by its ticket.
rpc sh1 mt5.order_send '{"request":{"action":1,"symbol":"EURUSD","volume":0.1,"type":0,"deviation":20}}'
ticket=$(rpc sh1 mt5.positions_get '{"symbol":"EURUSD"}' | grep -o '"ticket":[0-9]*' | head -n 1 | cut -d: -f2)
rpc sh1 mt5.order_send "{\"request\":{\"action\":1,\"symbol\":\"EURUSD\",\"volume\":0.1,\"type\":1,\"position\":$ticket,\"deviation\":20}}"
rpc sh1 mt5.positions_total '{}'

# Every session, then end this one (its terminal is killed; remove_dir also deletes its copy).
rpc "" bridge.sessions '{}'
rpc "" bridge.shutdown '{"id":"sh1"}'
