"""What the synchronous and the asyncio clients share: the calls, their parameters and the
conversion of their results. Neither does any I/O here."""

from __future__ import annotations

import datetime as _dt
import json
import os
import ssl
from dataclasses import dataclass
from typing import Any, Callable, Generic, Mapping, Optional, TypeVar, Union
from urllib.parse import quote, urlsplit

from . import tables
from .errors import GateError, Restarting, bad_answer, error_from_answer
from .backtest import Report
from .records import (Account, AttachResult, Bar, CheckResult, Deal, HealthResult, LaunchResult,
                      LogEntry, Readiness, ReloadResult,
                      Order, Position, QuitResult, ReplayResult, SendResult, SessionEntry, Status, Symbol,
                      Terminal, Tick, Version, from_list)

T = TypeVar("T")

#: A time of the trade server's clock: seconds, or a naive datetime or date of that clock.
ServerTime = Union[int, _dt.datetime, _dt.date]

DEFAULT_URL = "http://127.0.0.1:8768"
#: The type of the service's binary answer for bars and ticks (a NumPy .npy file).
NPY_TYPE = "application/x-npy"
DEFAULT_TIMEOUT = 60.0
# A launch waits for the terminal to start, log in and connect, up to timeout_ms (90 s by
# default) for each of several stages.
DEFAULT_LAUNCH_TIMEOUT = 600.0


@dataclass(frozen=True, slots=True)
class Call(Generic[T]):
    method: str
    params: dict[str, Any]
    convert: Callable[[Any], T]
    # May be sent again when a kept-alive connection turned out to be closed before any answer
    # came: everything but a trade, which must never be placed twice.
    resend: bool = True
    launch: bool = False
    # Converts a .npy answer (NPY_TYPE): the call then asks for one. None: JSON only.
    npy: Optional[Callable[[bytearray], T]] = None


@dataclass(frozen=True, slots=True)
class Endpoint:
    host: str
    port: int
    prefix: str  # path before the session part, without a trailing slash
    headers: dict[str, str]
    tls: bool = False  # https://: the service behind a proxy that speaks TLS

    def path(self, session: Optional[str]) -> str:
        if session is None:
            return self.prefix + "/"
        if not session or any(c in session for c in "/\\?"):
            raise ValueError("not a session id: %r" % (session,))
        if any(c < " " or c == "\x7f" for c in session):  # CR/LF would end the request line
            raise ValueError("not a session id (control character): %r" % (session,))
        # Percent-encoded as a browser would ("zürich", "a&b"); the service decodes it.
        return "%s/%s/" % (self.prefix, quote(session, safe=""))


def settings(url: Optional[str], token: Optional[str]) -> tuple[str, Optional[str]]:
    """The service's URL and token: as given, else VARDLEN_URL and VARDLEN_TOKEN, else the
    default URL and no token (an empty token means none)."""
    if url is None:
        url = os.environ.get("VARDLEN_URL") or DEFAULT_URL
    if token is None:
        token = os.environ.get("VARDLEN_TOKEN")
    return url, token or None


def retry_wait(error: Restarting, call: Call[Any], retry: bool, now: float,
               deadline: float) -> Optional[float]:
    """Seconds to wait before a call refused by a restarting session goes again; None when
    it must not: retries not asked for, a trade, or past the call's deadline."""
    if not retry or not call.resend:
        return None
    wait = min(max(error.retry_after, 0.05), 5.0)
    return wait if now + wait <= deadline else None


def endpoint(url: str, token: Optional[str]) -> Endpoint:
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https"):
        raise ValueError("not an http:// or https:// URL: %r" % (url,))
    if parts.hostname is None:
        raise ValueError("no host in %r" % (url,))
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    tls = parts.scheme == "https"
    return Endpoint(parts.hostname, parts.port or (443 if tls else 80), parts.path.rstrip("/"),
                    headers, tls)


_TLS: Optional[ssl.SSLContext] = None


def tls_context() -> ssl.SSLContext:
    """The system's trust store and checks, for https:// (a proxy in front of the service)."""
    global _TLS
    if _TLS is None:
        _TLS = ssl.create_default_context()
    return _TLS


def _json_default(value: Any) -> Any:
    # numpy scalars (an int64 volume or ticket taken from an array) as plain numbers.
    item = getattr(value, "item", None)
    if callable(item):
        return item()
    raise TypeError("%s is not JSON serializable" % type(value).__name__)


def encode(call_id: int, method: str, params: Mapping[str, Any]) -> bytes:
    return json.dumps({"jsonrpc": "2.0", "id": call_id, "method": method, "params": params},
                      ensure_ascii=False, separators=(",", ":"),
                      default=_json_default).encode("utf-8")


def is_npy(content_type: Optional[str]) -> bool:
    return content_type is not None and (
        content_type.split(";", 1)[0].strip().lower() == NPY_TYPE)


def decode(call: Call[T], status: int, body: Union[bytes, bytearray],
           content_type: Optional[str] = None) -> T:
    """The converted result of an answer, or the GateError it carries. A .npy answer goes to
    the call's npy converter; everything else (errors among it) is a JSON envelope."""
    if call.npy is not None and status == 200 and is_npy(content_type):
        try:
            return call.npy(body if isinstance(body, bytearray) else bytearray(body))
        except ValueError as e:
            raise bad_answer(call.method, status, "not a .npy answer (%s)" % (e,)) from None
    try:
        answer = json.loads(body)
    except ValueError:
        raise bad_answer(call.method, status, "not JSON (HTTP %d): %r" % (status, body[:200])
                         ) from None
    if not isinstance(answer, dict):
        raise bad_answer(call.method, status, "not a JSON-RPC envelope: %r" % (body[:200],))
    if "error" in answer:
        raise error_from_answer(answer["error"], call.method, status)
    if "result" not in answer:
        raise bad_answer(call.method, status, "no result: %r" % (body[:200],))
    try:
        return call.convert(answer["result"])
    except GateError:
        raise
    except (KeyError, TypeError, ValueError, IndexError) as e:
        raise bad_answer(call.method, status, "unexpected result (%s: %s)"
                         % (type(e).__name__, e)) from None


def _ok(result: Any) -> bool:
    return bool(result["ok"])


def _count(result: Any) -> int:
    if not isinstance(result, int) or isinstance(result, bool):
        raise TypeError("not a count: %r" % (result,))
    return result


# Control methods.

def status() -> Call[Status]:
    return Call("bridge.status", {}, Status.from_json)


def version() -> Call[Version]:
    return Call("bridge.version", {}, Version.from_json)


def sessions() -> Call[list[SessionEntry]]:
    return Call("bridge.sessions", {}, lambda r: from_list(SessionEntry, r["sessions"]))


def launch(id: str, login: int, password: str, server: str,
           timeout_ms: Optional[int], keep_alive: Optional[bool] = None) -> Call[LaunchResult]:
    params: dict[str, Any] = {"id": id, "login": login, "password": password, "server": server}
    if timeout_ms is not None:
        params["timeout_ms"] = timeout_ms
    if keep_alive is not None:
        params["keep_alive"] = keep_alive
    return Call("bridge.launch", params, LaunchResult.from_json, launch=True)


def attach(path: Optional[str]) -> Call[AttachResult]:
    return Call("bridge.attach", {} if path is None else {"path": path}, AttachResult.from_json)


def detach() -> Call[bool]:
    return Call("bridge.detach", {}, _ok)


def shutdown(id: str, remove_dir: bool) -> Call[bool]:
    return Call("bridge.shutdown", {"id": id, "remove_dir": remove_dir}, _ok)


def terminal_log() -> Call[list[LogEntry]]:
    return Call("bridge.terminal_log", {}, lambda r: from_list(LogEntry, r["logs"]))


def quit() -> Call[QuitResult]:
    return Call("bridge.quit", {}, QuitResult.from_json)


def health() -> Call[HealthResult]:
    return Call("bridge.health", {}, HealthResult.from_json)


def restart(id: str) -> Call[bool]:
    return Call("bridge.restart", {"id": id}, _ok)


def replay(id: str, until_server_s: Optional[int], steps: Optional[int],
           speed: Optional[Union[float, str]]) -> Call[ReplayResult]:
    params: dict[str, Any] = {"id": id}
    for key, value in (("until_server_s", until_server_s), ("steps", steps), ("speed", speed)):
        if value is not None:
            params[key] = value
    return Call("bridge.replay", params, ReplayResult.from_json)


def reload() -> Call[ReloadResult]:
    # It answers once its launches have ended: the launch time limit applies.
    return Call("bridge.reload", {}, ReloadResult.from_json, launch=True)


def ready() -> Call[Readiness]:
    return Call("bridge.ready", {}, Readiness.from_json)


def replay_report(id: str, timeframe: str, max_points: int) -> Call[Report]:
    return Call("bridge.replay_report", {"id": id, "timeframe": timeframe,
                                         "max_points": max_points}, Report)


# Terminal methods (routed to a session by the path).

def account_info() -> Call[Account]:
    return Call("mt5.account_info", {}, Account.from_json)


def terminal_info() -> Call[Terminal]:
    return Call("mt5.terminal_info", {}, Terminal.from_json)


def symbols_total() -> Call[int]:
    return Call("mt5.symbols_total", {}, _count)


def symbols_get() -> Call[list[Symbol]]:
    return Call("mt5.symbols_get", {}, lambda r: from_list(Symbol, r["symbols"]))


def symbol_info(symbol: str) -> Call[Symbol]:
    return Call("mt5.symbol_info", {"symbol": symbol}, Symbol.from_json)


def symbol_select(symbol: str, enable: bool) -> Call[bool]:
    return Call("mt5.symbol_select", {"symbol": symbol, "enable": enable}, _ok)


def symbol_info_tick(symbol: str) -> Call[Tick]:
    return Call("mt5.symbol_info_tick", {"symbol": symbol}, Tick.from_json)


def _table(kind: type[Bar] | type[Tick], member: str, arrays: bool,
           frame: bool) -> Callable[[Any], Any]:
    if frame:
        return lambda r: tables.to_frame(tables.rows_to_table(kind, r[member], arrays))
    if arrays:
        return lambda r: tables.rows_to_array(kind, r[member])
    return lambda r: from_list(kind, r[member])


def _npy(kind: type[Bar] | type[Tick], arrays: bool,
         frame: bool) -> Optional[Callable[[bytearray], Any]]:
    if not arrays:
        return None
    if frame:
        return lambda b: tables.to_frame(tables.npy_to_array(kind, b))
    return lambda b: tables.npy_to_array(kind, b)


def copy_rates_from_pos(symbol: str, tf: str, start_pos: int, count: int, arrays: bool,
                        frame: bool) -> Call[Any]:
    return Call("mt5.copy_rates_from_pos",
                {"symbol": symbol, "tf": tf, "start_pos": start_pos, "count": count},
                _table(Bar, "bars", arrays, frame), npy=_npy(Bar, arrays, frame))


def copy_rates_range(symbol: str, tf: str, from_server_s: ServerTime, to_server_s: ServerTime,
                     arrays: bool, frame: bool) -> Call[Any]:
    return Call("mt5.copy_rates_range",
                {"symbol": symbol, "tf": tf, "from_server_s": tables.server_seconds(from_server_s),
                 "to_server_s": tables.server_seconds(to_server_s)},
                _table(Bar, "bars", arrays, frame), npy=_npy(Bar, arrays, frame))


def copy_ticks_from(symbol: str, from_server_s: ServerTime, count: int, arrays: bool,
                    frame: bool) -> Call[Any]:
    return Call("mt5.copy_ticks_from",
                {"symbol": symbol, "from_server_s": tables.server_seconds(from_server_s),
                 "count": count},
                _table(Tick, "ticks", arrays, frame), npy=_npy(Tick, arrays, frame))


def copy_ticks_range(symbol: str, from_server_s: ServerTime, to_server_s: ServerTime,
                     arrays: bool, frame: bool) -> Call[Any]:
    return Call("mt5.copy_ticks_range",
                {"symbol": symbol, "from_server_s": tables.server_seconds(from_server_s),
                 "to_server_s": tables.server_seconds(to_server_s)},
                _table(Tick, "ticks", arrays, frame), npy=_npy(Tick, arrays, frame))


def orders_total() -> Call[int]:
    return Call("mt5.orders_total", {}, _count)


def orders_get(symbol: Optional[str]) -> Call[list[Order]]:
    return Call("mt5.orders_get", {} if symbol is None else {"symbol": symbol},
                lambda r: from_list(Order, r["orders"]))


def positions_total() -> Call[int]:
    return Call("mt5.positions_total", {}, _count)


def positions_get(symbol: Optional[str]) -> Call[list[Position]]:
    return Call("mt5.positions_get", {} if symbol is None else {"symbol": symbol},
                lambda r: from_list(Position, r["positions"]))


def history_deals_get(from_server_s: ServerTime, to_server_s: ServerTime) -> Call[list[Deal]]:
    return Call("mt5.history_deals_get",
                {"from_server_s": tables.server_seconds(from_server_s),
                 "to_server_s": tables.server_seconds(to_server_s)},
                lambda r: from_list(Deal, r["deals"]))


def order_check(request: Mapping[str, Any]) -> Call[CheckResult]:
    return Call("mt5.order_check", {"request": dict(request)}, CheckResult.from_json)


def order_send(request: Mapping[str, Any],
               client_order_id: Optional[str] = None) -> Call[SendResult]:
    params: dict[str, Any] = {"request": dict(request)}
    if client_order_id is not None:
        params["client_order_id"] = client_order_id
    # With a client order id the service sends at most once, so a repeat is safe.
    return Call("mt5.order_send", params, SendResult.from_json,
                resend=client_order_id is not None)


def generic(method: str, params: Optional[Mapping[str, Any]]) -> Call[Any]:
    return Call(method, dict(params or {}), lambda r: r, resend=method != "mt5.order_send")
