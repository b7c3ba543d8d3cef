"""Record a session's history into a folder the simulator replays (``replay=<folder>``).

    python -m vardlen_gate.record --session live --symbols EURUSD,GBPUSD --timeframes M1 \\
        --from 2025-03-03 --to 2025-04-01 --ticks history/

Bars go to ``<SYMBOL>.<TF>.csv`` and ticks to ``<SYMBOL>.ticks.csv``, in the terminal's own
export format (tab-separated, a header row, server time). The history is asked for in chunks, as
the terminal caps one answer. Only closed bars are written. A file that exists already is
carried on from its last complete row: an interrupted recording started again with the same
arguments ends with the same files as one that ran through.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

from .client import Gate, Session

BAR_HEADER = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>"
TICK_HEADER = "<DATE>\t<TIME>\t<BID>\t<ASK>\t<LAST>\t<VOLUME>\t<FLAGS>"
#: Ticks the terminal gives in one answer at most; a chunk that fills it is asked again in halves.
TICK_CAP = 1000000
_SECONDS = {"M1": 60, "M2": 120, "M3": 180, "M4": 240, "M5": 300, "M6": 360, "M10": 600,
            "M12": 720, "M15": 900, "M20": 1200, "M30": 1800, "H1": 3600, "H2": 7200,
            "H3": 10800, "H4": 14400, "H6": 21600, "H8": 28800, "H12": 43200, "D1": 86400}

Progress = Callable[[str, float], None]


@dataclass
class Recorded:
    """One file written: its path and the rows added this time."""

    path: Path
    rows: int


def _stamp(seconds: int, msc: Optional[int] = None) -> str:
    t = _dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=seconds)
    text = t.strftime("%Y.%m.%d\t%H:%M:%S")
    return text if msc is None else "%s.%03d" % (text, msc % 1000)


def _parse_stamp(date: str, time: str) -> int:
    """Server milliseconds of a row's date and time."""
    whole, _, frac = time.partition(".")
    t = _dt.datetime.strptime(date + " " + whole, "%Y.%m.%d %H:%M:%S")
    ms = int((frac + "000")[:3]) if frac else 0
    return int((t - _dt.datetime(1970, 1, 1)).total_seconds()) * 1000 + ms


def _resume(path: Path, header: str) -> Optional[int]:
    """Prepares ``path`` for appending; answers the time (ms) to carry on from, or None for a
    new file. Rows after the last complete one, and every row of the last row's time (a chunk
    may have stopped among ticks of one millisecond), are cut off: they are written again."""
    if not path.exists() or path.stat().st_size == 0:
        path.write_bytes((header + "\r\n").encode())
        return None
    data = path.read_bytes()
    first = data.split(b"\n", 1)[0].rstrip(b"\r").decode("utf-8", "replace")
    if first != header:
        raise ValueError("%s: not a file of this recording (header %r)" % (path, first))
    end = data.rfind(b"\n") + 1
    lines = data[:end].split(b"\n")[1:-1]
    if not lines:
        with open(path, "r+b") as f:
            f.truncate(end)
        return None
    date, time = lines[-1].decode().split("\t")[:2]
    last = _parse_stamp(date, time)
    keep = end
    for line in reversed(lines):
        d, t = line.decode().split("\t")[:2]
        if _parse_stamp(d, t) != last:
            break
        keep -= len(line) + 1
    with open(path, "r+b") as f:
        f.truncate(keep)
    return last


def _price(value: Optional[float], digits: int) -> str:
    return "" if not value else "%.*f" % (digits, value)


def _server_now(session: Session[Any, Any], symbol: str) -> int:
    tick = session.gate.call("mt5.symbol_info_tick", {"symbol": symbol}, session=session.id)
    return int(tick["time"])


def record_bars(session: Session[Any, Any], folder: Path, symbol: str, timeframe: str, from_s: int,
                to_s: int, *, chunk: int = 10000, progress: Optional[Progress] = None) -> Recorded:
    """Closed bars of ``symbol`` opening in [from_s, to_s), ``chunk`` bars a request."""
    tf = _SECONDS[timeframe]
    digits = int(session.gate.call("mt5.symbol_info", {"symbol": symbol}, session=session.id)["digits"])
    path = folder / ("%s.%s.csv" % (symbol, timeframe))
    last = _resume(path, BAR_HEADER)
    start = from_s - from_s % tf if last is None else max(from_s, last // 1000)
    end = min(to_s, _server_now(session, symbol) // tf * tf)  # the forming bar is left out
    rows = 0
    with open(path, "ab") as out:
        a = start
        while a < end:
            b = min(end, a + chunk * tf)
            bars = session.gate.call("mt5.copy_rates_range", {
                "symbol": symbol, "tf": timeframe, "from_server_s": a, "to_server_s": b - 1},
                session=session.id)["bars"]
            text = []
            for bar in bars:
                if not a <= bar["time"] < b:
                    continue
                text.append("%s\t%s\t%s\t%s\t%s\t%d\t%d\t%d\r\n" % (
                    _stamp(bar["time"]), _price(bar["open"], digits), _price(bar["high"], digits),
                    _price(bar["low"], digits), _price(bar["close"], digits),
                    bar["tick_volume"], bar["real_volume"], bar["spread"]))
            out.write("".join(text).encode())
            out.flush()
            rows += len(text)
            a = b
            if progress:
                progress("%s %s" % (symbol, timeframe), (a - start) / max(1, end - start))
    return Recorded(path, rows)


def record_ticks(session: Session[Any, Any], folder: Path, symbol: str, from_s: int, to_s: int, *,
                 chunk_seconds: int = 3600, progress: Optional[Progress] = None) -> Recorded:
    """Ticks of ``symbol`` in [from_s, to_s), a window of ``chunk_seconds`` a request (halved
    while an answer comes back full)."""
    digits = int(session.gate.call("mt5.symbol_info", {"symbol": symbol}, session=session.id)["digits"])
    path = folder / ("%s.ticks.csv" % symbol)
    last = _resume(path, TICK_HEADER)
    start_ms = from_s * 1000 if last is None else max(from_s * 1000, last)
    end = min(to_s, _server_now(session, symbol))
    rows = 0
    with open(path, "ab") as out:
        a = start_ms // 1000
        window = chunk_seconds
        while a < end:
            b = min(end, a + window)
            ticks = session.gate.call("mt5.copy_ticks_range", {
                "symbol": symbol, "from_server_s": a, "to_server_s": b - 1},
                session=session.id)["ticks"]
            if len(ticks) >= TICK_CAP and b - a > 1:
                window = max(1, (b - a) // 2)
                continue
            text = []
            for t in ticks:
                msc = int(t["time_msc"])
                if msc < start_ms or msc >= b * 1000:
                    continue
                text.append("%s\t%s\t%s\t%s\t%d\t%d\r\n" % (
                    _stamp(msc // 1000, msc), _price(t["bid"], digits), _price(t["ask"], digits),
                    _price(t["last"], digits), t["volume"], t["flags"]))
            out.write("".join(text).encode())
            out.flush()
            rows += len(text)
            a = b
            window = chunk_seconds
            if progress:
                progress(symbol + " ticks", (a - start_ms // 1000) / max(1, end - start_ms // 1000))
    return Recorded(path, rows)


def record(session: Session[Any, Any], folder: os.PathLike[str] | str, symbols: Sequence[str],
           from_server_s: int, to_server_s: int, *, timeframes: Sequence[str] = ("M1",),
           ticks: bool = False, chunk: int = 10000, chunk_seconds: int = 3600,
           progress: Optional[Progress] = None) -> list[Recorded]:
    """Writes the bars of each timeframe (and the ticks with ``ticks``) of ``symbols`` from
    ``from_server_s`` to ``to_server_s`` (seconds of the server's clock) into ``folder``."""
    for tf in timeframes:
        if tf not in _SECONDS:
            raise ValueError("timeframe %r: one of %s" % (tf, ", ".join(_SECONDS)))
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    done: list[Recorded] = []
    for symbol in symbols:
        for tf in timeframes:
            done.append(record_bars(session, out, symbol, tf, from_server_s, to_server_s,
                                    chunk=chunk, progress=progress))
        if ticks:
            done.append(record_ticks(session, out, symbol, from_server_s, to_server_s,
                                     chunk_seconds=chunk_seconds, progress=progress))
    return done


def _when(text: str) -> int:
    """Server seconds of ``YYYY-MM-DD[THH:MM[:SS]]`` or a number of seconds."""
    if text.isdigit():
        return int(text)
    t = _dt.datetime.fromisoformat(text)
    return int((t - _dt.datetime(1970, 1, 1)).total_seconds())


def _bar(what: str, share: float) -> None:
    width = 30
    filled = int(width * min(1.0, share))
    sys.stderr.write("\r%-18s [%s%s] %3d%%" % (what, "#" * filled, " " * (width - filled),
                                               int(100 * min(1.0, share))))
    if share >= 1:
        sys.stderr.write("\n")
    sys.stderr.flush()


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = argparse.ArgumentParser(
        prog="python -m vardlen_gate.record",
        description="Record bars and ticks of a session into a folder the simulator replays "
                    "(setting replay=<folder>). Started again, it carries on where it stopped.")
    p.add_argument("folder", help="where the files go (made if missing)")
    p.add_argument("--url", default="http://127.0.0.1:8768", help="the service (default %(default)s)")
    p.add_argument("--token", default=os.environ.get("VARDLEN_TOKEN"),
                   help="access token (default: $VARDLEN_TOKEN)")
    p.add_argument("--session", default=None, help="session id (default: the only session)")
    p.add_argument("--symbols", required=True, help="comma-separated, e.g. EURUSD,XAUUSD")
    p.add_argument("--timeframes", default="M1", help="comma-separated bar timeframes, or '' for "
                   "none (default %(default)s)")
    p.add_argument("--ticks", action="store_true", help="record ticks too")
    p.add_argument("--from", dest="from_", required=True, type=_when,
                   help="server time YYYY-MM-DD[THH:MM[:SS]] or seconds")
    p.add_argument("--to", required=True, type=_when, help="end (excluded), same forms")
    p.add_argument("--chunk", type=int, default=10000, help="bars a request (default %(default)s)")
    p.add_argument("--chunk-seconds", type=int, default=3600,
                   help="seconds of ticks a request (default %(default)s)")
    a = p.parse_args(argv)
    timeframes = [t for t in a.timeframes.split(",") if t]
    with Gate(a.url, a.token, arrays=False) as gate:
        done = record(gate.session(a.session), a.folder, [s for s in a.symbols.split(",") if s],
                      a.from_, a.to, timeframes=timeframes, ticks=a.ticks, chunk=a.chunk,
                      chunk_seconds=a.chunk_seconds,
                      progress=_bar if sys.stderr.isatty() else None)
    for r in done:
        print("%s\t%d rows" % (r.path, r.rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
