#!/usr/bin/env python3
"""Two accounts side by side with the asyncio client (clients/python, vardlen_gate.aio).

The same steps as multi_account.py, with both sessions driven from one event loop: launches
one session per account (at the same time), shows that every session answers for its own
account, trades on one of them only, and shuts both down.

    # the client is taken from the checkout when it is not installed (clients/python/README.md)
    python3 examples/multi_account_client.py

VG_URL (default http://127.0.0.1:8768) is the service, VG_TOKEN its VARDLEN_TOKEN when it has
one; VG_ACCOUNTS lists the accounts as id:login:password:server items separated by commas
(default: the simulator's two demo accounts, docs/simulator.md). VG_TRADE_SYMBOL (EURUSD) is
where the first account buys 0.1 lot and sells it again.
"""

import asyncio
import os
import sys

try:
    import vardlen_gate  # noqa: F401
except ImportError:  # not installed: take the package from this checkout
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "clients", "python", "src"))

from vardlen_gate import GateError, NotFound, OrderType, TradeAction, aio

URL = os.environ.get("VG_URL", "http://127.0.0.1:8768")
TOKEN = os.environ.get("VG_TOKEN") or None
ACCOUNTS = os.environ.get(
    "VG_ACCOUNTS",
    "alice:51234567:demo1234:VardlenSim-Demo,bob:51234568:demo5678:VardlenSim-Demo")
TRADE_SYMBOL = os.environ.get("VG_TRADE_SYMBOL", "EURUSD")
MAGIC = 20250313  # marks this script's positions


async def main(gate: aio.Gate) -> int:
    accounts = []
    for item in ACCOUNTS.split(","):
        sid, login, password, server = item.split(":", 3)
        accounts.append((sid, int(login), password, server))
    # Both launches at once; whichever succeeded is shut down at the end.
    launched = await asyncio.gather(*(gate.launch(*a) for a in accounts),
                                    return_exceptions=True)
    sessions = [gate.session(a[0]) for a, r in zip(accounts, launched)
                if not isinstance(r, BaseException)]
    try:
        failed = [r for r in launched if isinstance(r, BaseException)]
        if failed:
            raise failed[0]

        # With more than one session a call must name one; the unnamed session is refused.
        try:
            await gate.session().account_info()
            print("unexpected: an unnamed session was accepted", file=sys.stderr)
            return 1
        except NotFound as e:
            print(f"empty path refused as expected: {e.message}")

        infos = await asyncio.gather(*(s.account_info() for s in sessions))
        for s, (_, login, _, _), account in zip(sessions, accounts, infos):
            print(f"{s.id}: login {account.login} ({account.name}), "
                  f"balance {account.balance} {account.currency}")
            if account.login != login:
                print(f"{s.id} answered for login {account.login}", file=sys.stderr)
                return 1

        first = sessions[0]
        buy = {"action": TradeAction.DEAL, "symbol": TRADE_SYMBOL, "volume": 0.1,
               "type": OrderType.BUY, "deviation": 20, "magic": MAGIC}
        sent = await first.order_send(buy)
        print(f"{first.id} bought: retcode {sent.retcode} ({sent.meaning})")
        if not sent.ok:
            return 1
        totals = await asyncio.gather(*(s.positions_total() for s in sessions))
        for s, total in zip(sessions, totals):
            print(f"{s.id}: {total} open position(s)")
        if any(totals[1:]):
            print("the trade reached another account", file=sys.stderr)
            return 1

        # Close what this script opened (on the first account only).
        for p in await first.positions_get(TRADE_SYMBOL):
            if p.magic == MAGIC:
                closed = await first.order_send({**buy, "type": OrderType.SELL,
                                                 "volume": p.volume, "position": p.ticket})
                print(f"{first.id} closed position {p.ticket}: retcode {closed.retcode}")

        listing = sorted(await gate.sessions(), key=lambda e: e.id)
        print("sessions:", ", ".join(f"{e.id}={e.login}" for e in listing))
        return 0
    finally:
        await asyncio.gather(*(gate.shutdown(s.id) for s in sessions if s.id is not None))


async def run() -> int:
    async with aio.Gate(URL, TOKEN) as gate:
        return await main(gate)


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(run()))
    except GateError as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
    except OSError as e:
        print(f"cannot reach {URL}: {e} (is the service running?)", file=sys.stderr)
        sys.exit(1)
