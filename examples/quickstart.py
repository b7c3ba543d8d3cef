#!/usr/bin/env python3
"""vardlen-gate quick start (Python 3, standard library only).

Launches a session, pulls 1,000 hourly bars of two symbols, buys at market and closes the
position again, prints the account and shuts the session down.

    python3 examples/quickstart.py

Settings come from the environment; the defaults are the terminal simulator's demo account
(docs/simulator.md):

    VG_URL           http://127.0.0.1:8768
    VG_TOKEN         the service's VARDLEN_TOKEN, when it has one
    VG_SESSION       py1
    VG_LOGIN, VG_PASSWORD, VG_SERVER    51234567, demo1234, VardlenSim-Demo
    VG_SYMBOLS       EURUSD,GBPUSD  (bars of these)
    VG_TRADE_SYMBOL  EURUSD         (the order goes here; the simulator trades BTCUSD at weekends)
    VG_VOLUME        0.1

Exit code 0 when everything worked, 1 on an error answer or a refused trade.
"""

import json
import os
import sys
import urllib.error
import urllib.request

URL = os.environ.get("VG_URL", "http://127.0.0.1:8768").rstrip("/")
TOKEN = os.environ.get("VG_TOKEN", "")
SESSION = os.environ.get("VG_SESSION", "py1")
LOGIN = int(os.environ.get("VG_LOGIN", "51234567"))
PASSWORD = os.environ.get("VG_PASSWORD", "demo1234")
SERVER = os.environ.get("VG_SERVER", "VardlenSim-Demo")
SYMBOLS = os.environ.get("VG_SYMBOLS", "EURUSD,GBPUSD").split(",")
TRADE_SYMBOL = os.environ.get("VG_TRADE_SYMBOL", "EURUSD")
VOLUME = float(os.environ.get("VG_VOLUME", "0.1"))

TRADE_ACTION_DEAL = 1
ORDER_TYPE_BUY, ORDER_TYPE_SELL = 0, 1
RETCODE_DONE = 10009
MAGIC = 20250312  # marks this script's orders and positions


class RpcError(Exception):
    def __init__(self, method, error):
        super().__init__(f"{method}: {error.get('code')} {error.get('message')}"
                         + (f" {json.dumps(error['data'], ensure_ascii=False)}" if "data" in error else ""))
        self.error = error


_next_id = 0


def call(method, params=None, session=""):
    """One JSON-RPC call. `session` picks the session by path (POST /<session>/)."""
    global _next_id
    _next_id += 1
    body = json.dumps({"jsonrpc": "2.0", "id": _next_id, "method": method,
                       "params": params or {}}).encode()
    request = urllib.request.Request(f"{URL}/{session}/" if session else f"{URL}/", data=body,
                                     headers={"Content-Type": "application/json"})
    if TOKEN:
        request.add_header("Authorization", f"Bearer {TOKEN}")
    try:
        # A launch waits for the terminal to start and log in: allow minutes.
        with urllib.request.urlopen(request, timeout=600) as response:
            answer = json.load(response)
    except urllib.error.HTTPError as e:  # refused caller (401, 403), oversize request (413)
        answer = json.loads(e.read() or b"{}")
        if "error" not in answer:
            raise
    if "error" in answer:
        raise RpcError(method, answer["error"])
    return answer["result"]


def main():
    launched = call("bridge.launch", {"id": SESSION, "login": LOGIN, "password": PASSWORD,
                                      "server": SERVER})
    print(f"session {launched['id']}: login {launched['login']} on {launched['server']}"
          f" ({'reused' if launched['reused'] else 'started'})")
    if launched.get("trade_allowed") is False:
        print(f"algorithmic trading is off: {launched.get('note')}", file=sys.stderr)
        return 1

    try:
        for symbol in SYMBOLS:
            bars = call("mt5.copy_rates_from_pos",
                        {"symbol": symbol, "tf": "H1", "start_pos": 0, "count": 1000},
                        SESSION)["bars"]
            if not bars:
                print(f"{symbol}: no bars", file=sys.stderr)
                return 1
            last = bars[-1]
            print(f"{symbol}: {len(bars)} bars, last opened at {last['time']} (server time),"
                  f" close {last['close']}")

        sent = call("mt5.order_send", {"request": {
            "action": TRADE_ACTION_DEAL, "symbol": TRADE_SYMBOL, "volume": VOLUME,
            "type": ORDER_TYPE_BUY, "deviation": 20, "magic": MAGIC,
            "comment": "quickstart"}}, SESSION)
        if sent["retcode"] != RETCODE_DONE:
            print(f"buy refused: retcode {sent['retcode']} {sent['comment']}", file=sys.stderr)
            return 1
        print(f"bought {sent['volume']} {TRADE_SYMBOL} at {sent['price']} (deal {sent['deal']})")

        positions = call("mt5.positions_get", {"symbol": TRADE_SYMBOL}, SESSION)["positions"]
        for p in (p for p in positions if p["magic"] == MAGIC):
            closed = call("mt5.order_send", {"request": {
                "action": TRADE_ACTION_DEAL, "symbol": TRADE_SYMBOL, "volume": p["volume"],
                "type": ORDER_TYPE_SELL if p["type"] == ORDER_TYPE_BUY else ORDER_TYPE_BUY,
                "position": p["ticket"], "deviation": 20, "magic": MAGIC}}, SESSION)
            if closed["retcode"] != RETCODE_DONE:
                print(f"close refused: retcode {closed['retcode']} {closed['comment']}",
                      file=sys.stderr)
                return 1
            print(f"closed position {p['ticket']} at {closed['price']}")

        account = call("mt5.account_info", {}, SESSION)
        print("account:", json.dumps(account, ensure_ascii=False))
        return 0
    finally:
        call("bridge.shutdown", {"id": SESSION})
        print(f"session {SESSION} shut down")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RpcError as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
    except urllib.error.URLError as e:
        print(f"cannot reach {URL}: {e.reason} (is the service running?)", file=sys.stderr)
        sys.exit(1)
