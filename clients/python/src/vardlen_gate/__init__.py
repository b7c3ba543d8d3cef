"""Python client of vardlen-gate: MetaTrader 5 terminals over JSON-RPC on 127.0.0.1.

    from vardlen_gate import Gate

    gate = Gate()                   # VARDLEN_URL (http://127.0.0.1:8768) and VARDLEN_TOKEN
    gate.launch("s1", login=51234567, password="demo1234", server="VardlenSim-Demo")
    s1 = gate.session("s1")
    bars = s1.copy_rates_from_pos("EURUSD", "H1", count=1000)   # numpy structured array
    frame = s1.copy_rates_from_pos("EURUSD", "H1", count=1000, frame=True)   # pandas

:mod:`vardlen_gate.aio` has the same surface on asyncio; :mod:`vardlen_gate.mt5` is the
terminal's documented Python API (``import vardlen_gate.mt5 as mt5``).
"""

from ._events import BarTopic, Event
from .backtest import Report
from .client import Bars, DataFrame, EventStream, Gate, Session, Ticks
from .constants import (TIMEFRAMES, DealEntry, DealType, Filling, OrderTime, OrderType,
                        Retcode, Timeframe, TradeAction, retcode_meaning)
from .errors import (BadParameter, CallTimedOut, ConnectionFailed, GateError, MethodNotFound,
                     NotFound, ProtocolError, Refused, Restarting, SessionNotFound,
                     SymbolNotFound, TerminalError)
from .records import (Account, AttachResult, Bar, Boot, CheckResult, Deal, LaunchResult,
                      HealthResult, LogEntry, Order, Position, QuitResult, Readiness, Record,
                      ReloadResult, ReplayResult, SendResult,
                      SessionEntry,
                      Status, Symbol, Terminal, Tick, TradeRequest, Version)
from .tables import (BAR_DTYPE_SPEC, TICK_DTYPE_SPEC, dtype_of, server_datetime,
                     server_seconds, to_frame)

# The package's one version number (pyproject.toml reads it from here).
__version__ = "0.1.0"

__all__ = [
    "Account", "AttachResult", "BAR_DTYPE_SPEC", "BadParameter", "Bar", "BarTopic", "Bars",
    "Boot", "CallTimedOut", "CheckResult", "ConnectionFailed", "Restarting", "SessionNotFound",
    "SymbolNotFound", "DataFrame", "Deal", "DealEntry", "DealType", "Event", "EventStream",
    "Filling", "Gate",
    "GateError", "LaunchResult", "LogEntry", "MethodNotFound", "NotFound", "Order",
    "HealthResult", "OrderTime", "OrderType", "Position", "ProtocolError", "QuitResult",
    "Readiness", "Record", "ReloadResult", "ReplayResult", "Report",
    "Refused",
    "Retcode", "SendResult", "Session", "SessionEntry", "Status", "Symbol", "TICK_DTYPE_SPEC",
    "TIMEFRAMES", "Terminal", "TerminalError", "Tick", "Ticks", "Timeframe", "TradeAction",
    "TradeRequest", "Version", "__version__", "dtype_of", "retcode_meaning", "server_datetime",
    "server_seconds", "to_frame",
]
