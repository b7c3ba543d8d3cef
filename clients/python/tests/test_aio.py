"""The asyncio client: several sessions driven from one event loop at the same time."""

from __future__ import annotations

import asyncio
from typing import Any, Callable

import pytest
from conftest import ACCOUNTS, Service

from vardlen_gate import AttachResult, OrderType, Retcode, TerminalError, TradeAction, aio

FEB_3 = 1738540800
MAGIC = 4343


def test_two_sessions_concurrently(service: Service, launched: Any) -> None:
    raw_bars = service.rpc("mt5.copy_rates_from_pos",
                           {"symbol": "EURUSD", "tf": "M5", "count": 2000}, "c1")["result"]
    raw_ticks = service.rpc("mt5.copy_ticks_from",
                            {"symbol": "GBPUSD", "from_server_s": FEB_3, "count": 4000},
                            "c2")["result"]

    async def main() -> None:
        async with aio.Gate(service.url, service.token) as gate:
            c1, c2 = gate.session("c1"), gate.session("c2")
            accounts = await asyncio.gather(*[s.account_info() for s in (c1, c2, c1, c2)] * 4)
            assert [a.login for a in accounts] == [ACCOUNTS[s][0] for s in
                                                   ("c1", "c2", "c1", "c2")] * 4

            bars, ticks, symbols = await asyncio.gather(
                c1.copy_rates_from_pos("EURUSD", "M5", count=2000),
                c2.copy_ticks_from("GBPUSD", FEB_3, 4000),
                c2.symbols_get())
            assert _plain_rows(bars) == raw_bars["bars"]
            assert _plain_rows(ticks) == raw_ticks["ticks"]
            assert len(symbols) == 10

            # A trade on one session while the other is read: it lands on c1 only.
            buy = {"action": TradeAction.DEAL, "symbol": "EURUSD", "volume": 0.1,
                   "type": OrderType.BUY, "deviation": 20, "magic": MAGIC}
            sent, positions2 = await asyncio.gather(c1.order_send(buy), c2.positions_get())
            assert sent.retcode == Retcode.DONE and positions2 == []
            mine = [p for p in await c1.positions_get("EURUSD") if p.magic == MAGIC]
            assert [p.ticket for p in mine] == [sent.order]
            closed = await c1.order_send({**buy, "type": OrderType.SELL,
                                          "position": sent.order})
            assert closed.ok and await c2.positions_total() == 0

    asyncio.run(main())


def _plain_rows(table: Any) -> list[dict[str, Any]]:
    if hasattr(table, "dtype"):
        return [dict(zip(table.dtype.names, row.tolist())) for row in table]
    return [r.to_dict() for r in table]


def test_a_hung_call_holds_up_no_other(new_service: Callable[..., Service]) -> None:
    # The pipe time-out answers the hung call in the end (-32000).
    svc = new_service(env={"VARDLEN_PIPE_TIMEOUT_MS": "10000"})
    path = svc.start_sim("hung", "--sim-hang=symbols_total")

    async def main() -> None:
        async with aio.Gate(svc.url, svc.token) as gate:
            attached = await _attach(gate, path)
            assert isinstance(attached, AttachResult) and attached.terminal.connected
            await gate.launch("b1", *ACCOUNTS["c2"])
            default, b1 = gate.session("default"), gate.session("b1")

            hung = asyncio.ensure_future(default.symbols_total())
            others = await asyncio.gather(b1.account_info(), default.account_info(),
                                          b1.copy_rates_from_pos("USDCHF", "H4", count=300),
                                          gate.status())
            assert not hung.done()
            assert others[0].login == ACCOUNTS["c2"][0] and others[1].login == 51234567
            assert len(others[2]) == 300 and others[3].sessions == 2
            with pytest.raises(TimeoutError):
                await default.symbols_total(timeout=0.3)
            with pytest.raises(TerminalError):
                await hung
            assert await default.terminal_info() == attached.terminal
            assert await gate.detach() is True

    asyncio.run(main())


async def _attach(gate: aio.Gate, path: str) -> AttachResult:
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 60
    while True:
        try:
            return await gate.attach(path)
        except TerminalError:
            if loop.time() > deadline:
                raise
            await asyncio.sleep(0.05)  # the simulator's pipe is not there yet
