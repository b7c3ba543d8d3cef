"""Record a session's history, replay it, step a bot through it and read its report."""

from __future__ import annotations

import asyncio
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

from vardlen_gate import Session, aio
from vardlen_gate.record import BAR_HEADER, main as record_main, record

from conftest import ACCOUNTS, HERE, Service

DAY = 1741737600            # 2025-03-12 00:00, the frozen clock's day
FROM, TO = DAY + 10 * 3600, DAY + 12 * 3600


def bars_of(session: Session, symbol: str, a: int, b: int) -> list[dict[str, Any]]:
    got = session.gate.call("mt5.copy_rates_range", {"symbol": symbol, "tf": "M1",
                                                     "from_server_s": a, "to_server_s": b},
                            session=session.id)
    return list(got["bars"])


def ticks_of(session: Session, symbol: str, a: int, b: int) -> list[tuple[int, float, float]]:
    got = session.gate.call("mt5.copy_ticks_range", {"symbol": symbol, "from_server_s": a,
                                                     "to_server_s": b}, session=session.id)
    return [(t["time_msc"], t["bid"], t["ask"]) for t in got["ticks"]]


def test_help() -> None:
    out = subprocess.run([sys.executable, "-m", "vardlen_gate.record", "--help"],
                         capture_output=True, text=True, cwd=HERE.parent / "src")
    assert out.returncode == 0 and "--symbols" in out.stdout


def test_recorded_history_replays_to_the_same_answers(
        c2: Session, tmp_path: Path, new_service: Callable[..., Service]) -> None:
    folder = tmp_path / "history"
    # In two runs, the first cut short and its file left with half a row, as an interrupted
    # recording leaves it; small chunks so that the answers come in several.
    record(c2, folder, ["EURUSD"], FROM, FROM + 3600, chunk=25)
    bars_file = folder / "EURUSD.M1.csv"
    with open(bars_file, "ab") as f:
        f.write(b"2025.03.12\t11:00:00\t1.0")
    done = record(c2, folder, ["EURUSD"], FROM, TO, chunk=25)
    assert done[0].rows == 61  # the last complete row is written again, then 60 more
    text = bars_file.read_bytes().decode()
    assert text.startswith(BAR_HEADER + "\r\n") and text.count("\n") == 121
    # Ticks of another symbol, through the command line.
    assert record_main([str(folder), "--url", c2.gate.url, "--token", "client-test-token",
                        "--session", "c2", "--symbols", "GBPUSD", "--timeframes", "",
                        "--ticks", "--from", str(FROM), "--to", str(FROM + 600),
                        "--chunk-seconds", "120"]) == 0

    live_bars = bars_of(c2, "EURUSD", FROM, TO - 60)
    live_ticks = ticks_of(c2, "GBPUSD", FROM, FROM + 599)
    assert len(live_bars) == 120 and live_ticks

    svc = new_service(env={"VARDLEN_SIM_REPLAY": str(folder)})
    with svc.gate(arrays=False) as gate:
        gate.launch("r1", *ACCOUNTS["c1"])
        r1 = gate.session("r1")
        boundaries = list(r1.replay(step="M1", until=TO))
        assert boundaries[0] == FROM + 60 and boundaries[-1] == TO
        assert bars_of(r1, "EURUSD", FROM, TO - 60) == live_bars
        assert ticks_of(r1, "GBPUSD", FROM, FROM + 599) == live_ticks


def test_stepping_bot_and_its_report(tmp_path: Path, new_service: Callable[..., Service]) -> None:
    pd = pytest.importorskip("pandas")
    folder = tmp_path / "history"
    folder.mkdir()
    rows = [BAR_HEADER]
    for m in range(30):
        o = 1.085 + 0.0001 * m
        rows.append("2025.03.12\t00:%02d:00\t%.5f\t%.5f\t%.5f\t%.5f\t10\t0\t10"
                    % (m, o, o + 0.00012, o - 0.00005, o + 0.0001))
    (folder / "EURUSD.M1.csv").write_text("\r\n".join(rows) + "\r\n")
    svc = new_service(env={"VARDLEN_SIM_REPLAY": str(folder)})
    with svc.gate(arrays=False) as gate:
        gate.launch("r1", *ACCOUNTS["c1"])
        s = gate.session("r1")
        ticket = 0
        for now in s.replay(step="M1", until=DAY + 20 * 60):
            if now == DAY + 5 * 60:
                ticket = s.order_send({"action": 1, "symbol": "EURUSD", "volume": 0.1,
                                       "type": 0}).order
            if now == DAY + 15 * 60:
                s.order_send({"action": 1, "symbol": "EURUSD", "volume": 0.1, "type": 1,
                              "position": ticket})
        report = s.replay_report()

    # The same loop on asyncio, on a session of its own: M5 steps, nothing traded.
    async def on_asyncio() -> tuple[list[int], dict[str, Any]]:
        async with aio.Gate(svc.url, svc.token) as g:
            await g.launch("r2", *ACCOUNTS["c2"])
            r2 = g.session("r2")
            reached = [now async for now in r2.replay(step="M5", until=DAY + 20 * 60)]
            return reached, (await r2.replay_report(timeframe="M5")).figures
    reached, figures = asyncio.run(on_asyncio())
    assert reached == [DAY + 300 * k for k in range(1, 5)]
    assert figures["trades"] == 0 and figures["exposure"] == 0

    trades = report.trades
    assert len(trades) == 1 and trades.loc[0, "side"] == "buy"
    # Bought at the ask of minute 5, sold at the bid of minute 15: ten points less the spread.
    assert trades.loc[0, "net"] == pytest.approx(9.0)
    assert trades.loc[0, "entry_time"] == pd.Timestamp("2025-03-12 00:05")
    curve = report.curve
    assert curve.index.name == "time" and list(curve.columns) == ["balance", "equity"]
    assert curve["balance"].iloc[-1] == pytest.approx(10009.0)
    assert report.figures["trades"] == 1 and report.figures["win_rate"] == 1.0
