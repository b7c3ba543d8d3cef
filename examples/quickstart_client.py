#!/usr/bin/env python3
"""vardlen-gate quick start with the Python client (clients/python, package vardlen_gate).

The same steps as quickstart.py: launches a session, pulls 1,000 hourly bars of two symbols
as numpy arrays, buys at market and closes the position again, prints the account and shuts
the session down.

    # the client is taken from the checkout when it is not installed (clients/python/README.md)
    python3 examples/quickstart_client.py

Needs numpy (Debian: python3-numpy). Settings come from the environment; the defaults are the
terminal simulator's demo account (docs/simulator.md):

    VG_URL           http://127.0.0.1:8768
    VG_TOKEN         the service's VARDLEN_TOKEN, when it has one
    VG_SESSION       py1
    VG_LOGIN, VG_PASSWORD, VG_SERVER    51234567, demo1234, VardlenSim-Demo
    VG_SYMBOLS       EURUSD,GBPUSD  (bars of these)
    VG_TRADE_SYMBOL  EURUSD         (the order goes here; the simulator trades BTCUSD at weekends)
    VG_VOLUME        0.1

Exit code 0 when everything worked, 1 on an error answer or a refused trade.
"""

import os
import sys

try:
    import vardlen_gate  # noqa: F401
except ImportError:  # not installed: take the package from this checkout
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "clients", "python", "src"))

from vardlen_gate import Gate, GateError, OrderType, TradeAction, server_datetime

URL = os.environ.get("VG_URL", "http://127.0.0.1:8768")
TOKEN = os.environ.get("VG_TOKEN") or None
SESSION = os.environ.get("VG_SESSION", "py1")
LOGIN = int(os.environ.get("VG_LOGIN", "51234567"))
PASSWORD = os.environ.get("VG_PASSWORD", "demo1234")
SERVER = os.environ.get("VG_SERVER", "VardlenSim-Demo")
SYMBOLS = os.environ.get("VG_SYMBOLS", "EURUSD,GBPUSD").split(",")
TRADE_SYMBOL = os.environ.get("VG_TRADE_SYMBOL", "EURUSD")
VOLUME = float(os.environ.get("VG_VOLUME", "0.1"))
MAGIC = 20250312  # marks this script's orders and positions


def main(gate: Gate) -> int:
    launched = gate.launch(SESSION, LOGIN, PASSWORD, SERVER)
    print(f"session {launched.id}: login {launched.login} on {launched.server}"
          f" ({'reused' if launched.reused else 'started'})")
    if launched.trade_allowed is False:
        print(f"algorithmic trading is off: {launched.note}", file=sys.stderr)
        return 1

    session = gate.session(SESSION)
    try:
        for symbol in SYMBOLS:
            # A numpy structured array: columns time, open, high, low, close, ...
            bars = session.copy_rates_from_pos(symbol, "H1", count=1000)
            if len(bars) == 0:
                print(f"{symbol}: no bars", file=sys.stderr)
                return 1
            print(f"{symbol}: {len(bars)} bars, last opened at"
                  f" {server_datetime(int(bars['time'][-1]))} (server time),"
                  f" close {bars['close'][-1]}, mean close {bars['close'].mean():.5f}")

        sent = session.order_send({
            "action": TradeAction.DEAL, "symbol": TRADE_SYMBOL, "volume": VOLUME,
            "type": OrderType.BUY, "deviation": 20, "magic": MAGIC, "comment": "quickstart"})
        if not sent.ok:  # a refused trade is a result, not an exception
            print(f"buy refused: retcode {sent.retcode} ({sent.meaning})", file=sys.stderr)
            return 1
        print(f"bought {sent.volume} {TRADE_SYMBOL} at {sent.price} (deal {sent.deal})")

        for p in session.positions_get(TRADE_SYMBOL):
            if p.magic != MAGIC:
                continue
            closed = session.order_send({
                "action": TradeAction.DEAL, "symbol": TRADE_SYMBOL, "volume": p.volume,
                "type": OrderType.SELL if p.type == OrderType.BUY else OrderType.BUY,
                "position": p.ticket, "deviation": 20, "magic": MAGIC})
            if not closed.ok:
                print(f"close refused: retcode {closed.retcode} ({closed.meaning})",
                      file=sys.stderr)
                return 1
            print(f"closed position {p.ticket} at {closed.price}")

        account = session.account_info()
        print(f"account: {account.to_json(ensure_ascii=False)}")
        return 0
    finally:
        gate.shutdown(SESSION)
        print(f"session {SESSION} shut down")


if __name__ == "__main__":
    try:
        with Gate(URL, TOKEN) as g:
            sys.exit(main(g))
    except GateError as e:  # code, message and data of the error answer
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
    except OSError as e:
        print(f"cannot reach {URL}: {e} (is the service running?)", file=sys.stderr)
        sys.exit(1)
