"""The asyncio client: the same surface as :mod:`vardlen_gate.client`, as coroutines.

Calls made concurrently (``asyncio.gather``, tasks) each run on a connection of their own
from a small pool of kept-alive connections, so many sessions can be driven from one event
loop. A Gate belongs to the event loop that first uses it. Standard library streams only.
"""

from __future__ import annotations

import asyncio
import itertools
from typing import (TYPE_CHECKING, Any, AsyncIterator, Iterable, Literal, Mapping, Optional,
                    TypeVar, Union, overload)

from . import _api, _events
from . import backtest as _backtest
from ._events import BarTopic, Event
from ._api import DEFAULT_LAUNCH_TIMEOUT, DEFAULT_TIMEOUT, DEFAULT_URL, ServerTime
from .client import Bars, DataFrame, Ticks
from .constants import Timeframe
from .errors import GateError
from .records import (Account, AttachResult, CheckResult, Deal, LaunchResult, LogEntry, Order,
                      HealthResult, Position, QuitResult, ReplayResult, SendResult, SessionEntry, Status,
                      Symbol, Terminal,
                      Tick, TradeRequest, Version)
from .tables import have_numpy

if TYPE_CHECKING:
    _Conn = tuple[asyncio.StreamReader, asyncio.StreamWriter]

T = TypeVar("T")

# The stream's buffer: large answers (100,000 bars are about 12 MB) arrive in big pieces.
_STREAM_LIMIT = 1 << 20


class _NoAnswer(Exception):
    """The connection ended before the first byte of an answer."""


class _Pool:
    """Kept-alive HTTP/1.1 connections, one per call in flight."""

    def __init__(self, endpoint: _api.Endpoint, max_connections: int) -> None:
        self._endpoint = endpoint
        self._idle: list[_Conn] = []
        self._slots = asyncio.Semaphore(max_connections)
        host = endpoint.host if ":" not in endpoint.host else "[%s]" % endpoint.host
        self._host = host if endpoint.port == 80 else "%s:%d" % (host, endpoint.port)
        self._fields = "".join("%s: %s\r\n" % kv for kv in endpoint.headers.items())

    async def _acquire(self) -> tuple[_Conn, bool]:
        while self._idle:
            conn = self._idle.pop()
            if conn[0].at_eof() or conn[1].is_closing():
                conn[1].close()  # closed by the service while idle
                continue
            return conn, True
        reader, writer = await asyncio.open_connection(self._endpoint.host, self._endpoint.port,
                                                       limit=_STREAM_LIMIT)
        return (reader, writer), False

    async def _exchange(self, conn: _Conn, path: str, body: bytes) -> tuple[int, bytes, bool]:
        reader, writer = conn
        head = "POST %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %d\r\n\r\n" % (
            path, self._host, self._fields, len(body))
        writer.write(head.encode("utf-8") + body)
        await writer.drain()
        line = await reader.readline()
        if not line:
            raise _NoAnswer()
        parts = line.split(None, 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit():
            raise ConnectionError("not an HTTP answer: %r" % (line[:100],))
        status = int(parts[1])
        keep = parts[0] == b"HTTP/1.1"
        length: Optional[int] = None
        while True:
            field = await reader.readline()
            if field in (b"\r\n", b"\n"):
                break
            if not field:
                raise asyncio.IncompleteReadError(b"", None)
            name, _, value = field.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value.strip())
            elif name == b"connection":
                token = value.strip().lower()
                keep = token == b"keep-alive" or (keep and token != b"close")
        if length is None:
            return status, await reader.read(), False
        return status, await reader.readexactly(length), keep

    async def post(self, path: str, body: bytes, timeout: float,
                   resend: bool) -> tuple[int, bytes]:
        async with self._slots:
            while True:
                conn, reused = await self._acquire()
                try:
                    status, data, keep = await asyncio.wait_for(
                        self._exchange(conn, path, body), timeout)
                except (_NoAnswer, ConnectionResetError, BrokenPipeError) as e:
                    conn[1].close()
                    if reused and resend:
                        continue  # the service had closed the idle connection: once more
                    if isinstance(e, _NoAnswer):
                        raise ConnectionResetError(
                            "the service closed the connection without answering") from None
                    raise
                except asyncio.IncompleteReadError:
                    conn[1].close()
                    raise ConnectionResetError(
                        "the service closed the connection mid-answer") from None
                except asyncio.TimeoutError:
                    conn[1].close()
                    raise TimeoutError("no answer within %g s" % timeout) from None
                except BaseException:
                    conn[1].close()  # cancelled or failed mid-exchange: the stream is unusable
                    raise
                if keep:
                    self._idle.append(conn)
                else:
                    conn[1].close()
                return status, data

    async def close(self) -> None:
        idle, self._idle = self._idle, []
        for _, writer in idle:
            writer.close()
        for _, writer in idle:
            try:
                await writer.wait_closed()
            except OSError:
                pass


async def _read_head(reader: asyncio.StreamReader) -> tuple[int, dict[bytes, bytes]]:
    """The status and header fields (names in lower case) of an HTTP answer."""
    line = await reader.readline()
    parts = line.split(None, 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit():
        raise ConnectionError("not an HTTP answer: %r" % (line[:100],))
    fields: dict[bytes, bytes] = {}
    while True:
        field = await reader.readline()
        if field in (b"\r\n", b"\n"):
            return int(parts[1]), fields
        if not field:
            raise ConnectionResetError("the service closed the connection mid-answer")
        name, _, value = field.partition(b":")
        fields[name.strip().lower()] = value.strip()


class EventStream:
    """An open event stream on asyncio; see :class:`vardlen_gate.client.EventStream`.
    ``async for event in stream``; ``await stream.aclose()`` or ``async with`` ends it."""

    def __init__(self, gate: Gate, path: str, last_event_id: Optional[int],
                 timeout: Optional[float]) -> None:
        self._endpoint = gate._endpoint
        self._host = gate._pool._host
        self._path = path
        self._silence = _events.DEFAULT_SILENCE if timeout is None else timeout
        self.last_event_id = last_event_id
        self._reader = _events.Reader()
        self._conn: Optional[_Conn] = None
        self._done = False

    def __repr__(self) -> str:
        return "aio.EventStream(%r, last_event_id=%r)" % (self._path, self.last_event_id)

    async def __aenter__(self) -> EventStream:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __aiter__(self) -> AsyncIterator[Event]:
        return self

    async def aclose(self) -> None:
        """End the stream; iteration stops."""
        self._done = True
        self._disconnect()

    def _disconnect(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            conn[1].close()

    async def _open(self) -> None:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(
            self._endpoint.host, self._endpoint.port, limit=_STREAM_LIMIT), self._silence)
        try:
            fields = "".join("%s: %s\r\n" % kv for kv in
                             _events.headers(self._endpoint, self.last_event_id).items())
            writer.write(("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (
                self._path, self._host, fields)).encode("utf-8"))
            await writer.drain()
            status, head = await asyncio.wait_for(_read_head(reader), self._silence)
            content_type = head.get(b"content-type", b"").decode("latin-1")
            if status != 200 or not _events.is_stream(content_type):
                length = head.get(b"content-length")
                body = await asyncio.wait_for(
                    reader.readexactly(int(length)) if length else reader.read(), self._silence)
                raise _events.refusal(status, content_type, body)
        except BaseException:
            writer.close()
            raise
        self._conn = (reader, writer)

    async def _reopen(self) -> None:
        self._disconnect()
        self._reader.reset()
        error: Optional[BaseException] = None
        for delay in _events.RECONNECT_DELAYS:
            await asyncio.sleep(delay)
            if self._done:
                return
            try:
                await self._open()
                return
            except GateError:
                raise
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                error = e
        assert error is not None
        raise error

    async def _line(self) -> bytes:
        conn = self._conn
        if conn is None:
            return b""
        try:
            return await asyncio.wait_for(conn[0].readline(), self._silence)
        except (OSError, ValueError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return b""  # cut or timed out

    async def __anext__(self) -> Event:
        while not self._done:
            line = await self._line()
            if not line.endswith(b"\n"):  # the connection ended, perhaps inside a line
                if not self._done:
                    await self._reopen()
                continue
            event = self._reader.feed(line.decode("utf-8", "replace"))
            if event is None:
                continue
            if event.id is not None and (self.last_event_id is None
                                         or event.id > self.last_event_id):
                # A new stream's first events are the current state under their own,
                # older ids: resume after the newest one seen.
                self.last_event_id = event.id
            if event.name == "end":
                await self.aclose()
            return event
        raise StopAsyncIteration


class Gate:
    """The service at ``url`` on asyncio; see :class:`vardlen_gate.Gate` for the arguments.
    ``max_connections`` bounds the calls in flight at once (more wait their turn)."""

    def __init__(self, url: str = DEFAULT_URL, token: Optional[str] = None, *,
                 timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Optional[bool] = None, max_connections: int = 64) -> None:
        self.url = url
        self.timeout = timeout
        self.launch_timeout = launch_timeout
        self.arrays = have_numpy() if arrays is None else arrays
        if self.arrays and not have_numpy():
            raise ImportError("arrays=True needs numpy (python3-numpy, or pip install numpy)")
        self._endpoint = _api.endpoint(url, token)
        self._pool = _Pool(self._endpoint, max_connections)
        self._ids = itertools.count(1)

    def __repr__(self) -> str:
        return "aio.Gate(%r)" % (self.url,)

    async def __aenter__(self) -> Gate:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def close(self) -> None:
        """Close the idle kept-alive connections."""
        await self._pool.close()

    def session(self, id: Optional[str] = None) -> Session:
        """The session ``id``; without an id, the only session."""
        if id is not None:
            self._endpoint.path(id)
        return Session(self, id)

    async def _run(self, call: _api.Call[T], session: Optional[str],
                   timeout: Optional[float]) -> T:
        if timeout is None:
            timeout = self.launch_timeout if call.launch else self.timeout
        body = _api.encode(next(self._ids), call.method, call.params)
        status, data = await self._pool.post(self._endpoint.path(session), body, timeout,
                                             call.resend)
        return _api.decode(call, status, data)

    async def call(self, method: str, params: Optional[Mapping[str, Any]] = None, *,
                   session: Optional[str] = None, timeout: Optional[float] = None) -> Any:
        """Any method by name; the result as the service sent it (decoded JSON)."""
        return await self._run(_api.generic(method, params), session, timeout)

    async def status(self, *, timeout: Optional[float] = None) -> Status:
        return await self._run(_api.status(), None, timeout)

    async def version(self, *, timeout: Optional[float] = None) -> Version:
        return await self._run(_api.version(), None, timeout)

    async def sessions(self, *, timeout: Optional[float] = None) -> list[SessionEntry]:
        return await self._run(_api.sessions(), None, timeout)

    async def launch(self, id: str, login: int, password: str, server: str,
                     timeout_ms: Optional[int] = None, keep_alive: Optional[bool] = None, *,
                     timeout: Optional[float] = None) -> LaunchResult:
        return await self._run(_api.launch(id, login, password, server, timeout_ms, keep_alive),
                               None, timeout)

    async def attach(self, path: Optional[str] = None, *,
                     timeout: Optional[float] = None) -> AttachResult:
        return await self._run(_api.attach(path), None, timeout)

    async def detach(self, *, timeout: Optional[float] = None) -> bool:
        return await self._run(_api.detach(), None, timeout)

    async def shutdown(self, id: str, remove_dir: bool = False, *,
                       timeout: Optional[float] = None) -> bool:
        return await self._run(_api.shutdown(id, remove_dir), None, timeout)

    async def terminal_log(self, *, timeout: Optional[float] = None) -> list[LogEntry]:
        return await self._run(_api.terminal_log(), None, timeout)

    async def quit(self, *, timeout: Optional[float] = None) -> QuitResult:
        return await self._run(_api.quit(), None, timeout)

    async def health(self, *, timeout: Optional[float] = None) -> HealthResult:
        return await self._run(_api.health(), None, timeout)

    async def restart(self, id: str, *, timeout: Optional[float] = None) -> bool:
        return await self._run(_api.restart(id), None, timeout)

    async def replay(self, id: str, until_server_s: Optional[int] = None,
                     steps: Optional[int] = None, speed: Optional[Union[float, str]] = None, *,
                     timeout: Optional[float] = None) -> ReplayResult:
        return await self._run(_api.replay(id, until_server_s, steps, speed), None, timeout)

    async def replay_report(self, id: str, timeframe: str = "M1", max_points: int = 2000, *,
                            timeout: Optional[float] = None) -> _backtest.Report:
        return await self._run(_api.replay_report(id, timeframe, max_points), None, timeout)


class Session:
    """One terminal session on asyncio; see :class:`vardlen_gate.Session`."""

    def __init__(self, gate: Gate, id: Optional[str]) -> None:
        self.gate = gate
        self.id = id

    def __repr__(self) -> str:
        return "aio.Session(%r, %r)" % (self.gate.url, self.id)

    async def _run(self, call: _api.Call[T], timeout: Optional[float]) -> T:
        return await self.gate._run(call, self.id, timeout)

    async def replay(self, step: str = "M1", until: Optional[ServerTime] = None, *,
                     timeout: Optional[float] = None) -> AsyncIterator[int]:
        """Steps this replaying session's clock bar by bar: yields the server time (seconds)
        of each bar boundary reached, up to ``until`` or the end of the data."""
        seconds = _backtest.step_seconds(step)
        end = None if until is None else _backtest.server_seconds(until)
        # A target in the past moves nothing: it tells where the clock stands.
        at = await self.gate.replay(self.id or "default", until_server_s=0, timeout=timeout)
        target = _backtest.first_target(at.now_msc, seconds)
        while end is None or target <= end:
            at = await self.gate.replay(self.id or "default", until_server_s=target,
                                        timeout=timeout)
            yield target
            if at.end:
                return
            target += seconds

    async def replay_report(self, timeframe: str = "M1", max_points: int = 2000, *,
                            timeout: Optional[float] = None) -> _backtest.Report:
        """bridge.replay_report of this session: trades, curve and figures."""
        return await self.gate.replay_report(self.id or "default", timeframe, max_points,
                                             timeout=timeout)

    async def account_info(self, *, timeout: Optional[float] = None) -> Account:
        return await self._run(_api.account_info(), timeout)

    async def terminal_info(self, *, timeout: Optional[float] = None) -> Terminal:
        return await self._run(_api.terminal_info(), timeout)

    async def symbols_total(self, *, timeout: Optional[float] = None) -> int:
        return await self._run(_api.symbols_total(), timeout)

    async def symbols_get(self, *, timeout: Optional[float] = None) -> list[Symbol]:
        return await self._run(_api.symbols_get(), timeout)

    async def symbol_info(self, symbol: str, *, timeout: Optional[float] = None) -> Symbol:
        return await self._run(_api.symbol_info(symbol), timeout)

    async def symbol_select(self, symbol: str, enable: bool = True, *,
                            timeout: Optional[float] = None) -> bool:
        return await self._run(_api.symbol_select(symbol, enable), timeout)

    async def symbol_info_tick(self, symbol: str, *, timeout: Optional[float] = None) -> Tick:
        return await self._run(_api.symbol_info_tick(symbol), timeout)

    @overload
    async def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                                  count: int = 10, *, frame: Literal[False] = False,
                                  timeout: Optional[float] = None) -> Bars: ...

    @overload
    async def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                                  count: int = 10, *, frame: Literal[True],
                                  timeout: Optional[float] = None) -> DataFrame: ...

    async def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                                  count: int = 10, *, frame: bool = False,
                                  timeout: Optional[float] = None) -> Union[Bars, DataFrame]:
        return await self._run(_api.copy_rates_from_pos(symbol, tf, start_pos, count,
                                                        self.gate.arrays, frame), timeout)

    @overload
    async def copy_rates_range(self, symbol: str, tf: Timeframe,
                               from_server_s: ServerTime = 0, to_server_s: ServerTime = 0, *,
                               frame: Literal[False] = False,
                               timeout: Optional[float] = None) -> Bars: ...

    @overload
    async def copy_rates_range(self, symbol: str, tf: Timeframe,
                               from_server_s: ServerTime = 0, to_server_s: ServerTime = 0, *,
                               frame: Literal[True],
                               timeout: Optional[float] = None) -> DataFrame: ...

    async def copy_rates_range(self, symbol: str, tf: Timeframe,
                               from_server_s: ServerTime = 0, to_server_s: ServerTime = 0, *,
                               frame: bool = False,
                               timeout: Optional[float] = None) -> Union[Bars, DataFrame]:
        return await self._run(_api.copy_rates_range(symbol, tf, from_server_s, to_server_s,
                                                     self.gate.arrays, frame), timeout)

    @overload
    async def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0,
                              count: int = 1000, *, frame: Literal[False] = False,
                              timeout: Optional[float] = None) -> Ticks: ...

    @overload
    async def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0,
                              count: int = 1000, *, frame: Literal[True],
                              timeout: Optional[float] = None) -> DataFrame: ...

    async def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0,
                              count: int = 1000, *, frame: bool = False,
                              timeout: Optional[float] = None) -> Union[Ticks, DataFrame]:
        return await self._run(_api.copy_ticks_from(symbol, from_server_s, count,
                                                    self.gate.arrays, frame), timeout)

    @overload
    async def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: Literal[False] = False,
                               timeout: Optional[float] = None) -> Ticks: ...

    @overload
    async def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: Literal[True],
                               timeout: Optional[float] = None) -> DataFrame: ...

    async def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: bool = False,
                               timeout: Optional[float] = None) -> Union[Ticks, DataFrame]:
        return await self._run(_api.copy_ticks_range(symbol, from_server_s, to_server_s,
                                                     self.gate.arrays, frame), timeout)

    async def orders_total(self, *, timeout: Optional[float] = None) -> int:
        return await self._run(_api.orders_total(), timeout)

    async def orders_get(self, symbol: Optional[str] = None, *,
                         timeout: Optional[float] = None) -> list[Order]:
        return await self._run(_api.orders_get(symbol), timeout)

    async def positions_total(self, *, timeout: Optional[float] = None) -> int:
        return await self._run(_api.positions_total(), timeout)

    async def positions_get(self, symbol: Optional[str] = None, *,
                            timeout: Optional[float] = None) -> list[Position]:
        return await self._run(_api.positions_get(symbol), timeout)

    async def history_deals_get(self, from_server_s: ServerTime = 0,
                                to_server_s: ServerTime = 0, *,
                                timeout: Optional[float] = None) -> list[Deal]:
        return await self._run(_api.history_deals_get(from_server_s, to_server_s), timeout)

    async def order_check(self, request: Union[TradeRequest, Mapping[str, Any]], *,
                          timeout: Optional[float] = None) -> CheckResult:
        return await self._run(_api.order_check(request), timeout)

    async def order_send(self, request: Union[TradeRequest, Mapping[str, Any]], *,
                         timeout: Optional[float] = None) -> SendResult:
        return await self._run(_api.order_send(request), timeout)

    async def events(self, ticks: Iterable[str] = (), bars: Iterable[BarTopic] = (),
                     trades: bool = False, account: bool = False, session: bool = False,
                     last_event_id: Optional[int] = None, *,
                     timeout: Optional[float] = None) -> EventStream:
        """Open an event stream; see :meth:`vardlen_gate.Session.events`.
        ``async for event in await session.events(trades=True): ...``"""
        path = self.gate._endpoint.path(self.id) + "?" + _events.query(ticks, bars, trades,
                                                                       account, session)
        stream = EventStream(self.gate, path, last_event_id, timeout)
        await stream._open()
        return stream
