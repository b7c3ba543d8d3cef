"""The backtest side of a replaying session: the step loop and the report as pandas frames."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from .tables import _pandas, server_seconds

#: Seconds of one bar of each timeframe a replay can step by.
STEP_SECONDS = {"M1": 60, "M2": 120, "M3": 180, "M4": 240, "M5": 300, "M6": 360, "M10": 600,
                "M12": 720, "M15": 900, "M20": 1200, "M30": 1800, "H1": 3600, "H2": 7200,
                "H3": 10800, "H4": 14400, "H6": 21600, "H8": 28800, "H12": 43200, "D1": 86400}


def step_seconds(step: str) -> int:
    if step not in STEP_SECONDS:
        raise ValueError("step %r: one of %s" % (step, ", ".join(STEP_SECONDS)))
    return STEP_SECONDS[step]


def first_target(now_msc: int, step: int) -> int:
    """The next bar boundary after the clock at ``now_msc``."""
    return (now_msc // 1000) // step * step + step


@dataclass(frozen=True)
class Report:
    """bridge.replay_report: ``raw`` as the service sent it; ``trades`` and ``curve`` as pandas
    frames (times as naive datetimes of the server's clock), ``figures`` as a dict."""

    raw: dict[str, Any]

    @property
    def figures(self) -> dict[str, Any]:
        return dict(self.raw["figures"])

    @property
    def trades(self) -> Any:
        pd = _pandas()
        frame = pd.DataFrame(self.raw["trades"], columns=[
            "position", "symbol", "side", "type", "volume", "entry_msc", "entry_price",
            "exit_msc", "exit_price", "profit", "commission", "swap", "net"])
        frame["entry_time"] = pd.to_datetime(frame["entry_msc"], unit="ms")
        frame["exit_time"] = pd.to_datetime(frame["exit_msc"], unit="ms")
        return frame

    @property
    def curve(self) -> Any:
        pd = _pandas()
        frame = pd.DataFrame(self.raw["curve"], columns=["time_msc", "balance", "equity"])
        frame.index = pd.to_datetime(frame.pop("time_msc"), unit="ms")
        frame.index.name = "time"
        return frame


__all__ = ["Report", "STEP_SECONDS", "first_target", "server_seconds", "step_seconds"]
