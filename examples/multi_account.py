#!/usr/bin/env python3
"""Two accounts side by side (Python 3, standard library only).

Launches one session per account, routes each call by the request path (POST /<session id>/),
shows that every session answers for its own account, trades on one of them only, and shuts
both down.

    python3 examples/multi_account.py

VG_URL (default http://127.0.0.1:8768) is the service; VG_ACCOUNTS lists the accounts as
id:login:password:server items separated by commas (default: the simulator's two demo
accounts, docs/simulator.md). VG_TRADE_SYMBOL (EURUSD) is where the first account buys
0.1 lot and sells it again.
"""

import json
import os
import sys
import urllib.request

URL = os.environ.get("VG_URL", "http://127.0.0.1:8768").rstrip("/")
ACCOUNTS = os.environ.get(
    "VG_ACCOUNTS",
    "alice:51234567:demo1234:VardlenSim-Demo,bob:51234568:demo5678:VardlenSim-Demo")
TRADE_SYMBOL = os.environ.get("VG_TRADE_SYMBOL", "EURUSD")
MAGIC = 20250313  # marks this script's positions


def call(method, params=None, session=""):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                       "params": params or {}}).encode()
    url = f"{URL}/{session}/" if session else f"{URL}/"
    with urllib.request.urlopen(urllib.request.Request(url, data=body), timeout=600) as r:
        answer = json.load(r)
    if "error" in answer:
        raise RuntimeError(f"{method} ({session or 'no session'}): {answer['error']['message']}")
    return answer["result"]


def main():
    sessions = []
    for item in ACCOUNTS.split(","):
        sid, login, password, server = item.split(":", 3)
        call("bridge.launch", {"id": sid, "login": int(login), "password": password,
                               "server": server})
        sessions.append((sid, int(login)))
    try:
        # With more than one session the path must name one; an empty path is refused.
        try:
            call("mt5.account_info")
            print("unexpected: an empty path was accepted", file=sys.stderr)
            return 1
        except RuntimeError as e:
            print(f"empty path refused as expected: {e}")

        for sid, login in sessions:
            account = call("mt5.account_info", session=sid)
            print(f"{sid}: login {account['login']} ({account['name']}), "
                  f"balance {account['balance']} {account['currency']}")
            if account["login"] != login:
                print(f"{sid} answered for login {account['login']}", file=sys.stderr)
                return 1

        first = sessions[0][0]
        sent = call("mt5.order_send", {"request": {
            "action": 1, "symbol": TRADE_SYMBOL, "volume": 0.1, "type": 0,
            "deviation": 20, "magic": MAGIC}}, first)
        print(f"{first} bought: retcode {sent['retcode']} {sent['comment']}")
        if sent["retcode"] != 10009:
            return 1
        for sid, _ in sessions:
            print(f"{sid}: {call('mt5.positions_total', session=sid)} open position(s)")
        if call("mt5.positions_total", session=sessions[1][0]) != 0:
            print("the trade reached the other account", file=sys.stderr)
            return 1

        # Close what this script opened (the position of the first account only).
        for p in call("mt5.positions_get", {"symbol": TRADE_SYMBOL}, first)["positions"]:
            if p["magic"] == MAGIC:
                closed = call("mt5.order_send", {"request": {
                    "action": 1, "symbol": TRADE_SYMBOL, "volume": p["volume"], "type": 1,
                    "position": p["ticket"], "deviation": 20, "magic": MAGIC}}, first)
                print(f"{first} closed position {p['ticket']}: retcode {closed['retcode']}")

        listing = sorted(call("bridge.sessions")["sessions"], key=lambda s: s["id"])
        print("sessions:", ", ".join(f"{s['id']}={s['login']}" for s in listing))
        return 0
    finally:
        for sid, _ in sessions:
            call("bridge.shutdown", {"id": sid})


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
