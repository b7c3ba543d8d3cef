"""The asyncio client: the same surface as :mod:`vardlen_gate.client`, as coroutines.

Calls made concurrently (``asyncio.gather``, tasks) each run on a connection of their own
from a small pool of kept-alive connections, so many sessions can be driven from one event
loop. A Gate belongs to the event loop that first uses it. Standard library streams only.
"""

from __future__ import annotations

import asyncio
import itertools
import time
from typing import (TYPE_CHECKING, Any, AsyncIterator, Generic, Iterable, Literal, Mapping,
                    Optional, TypeVar, Union, overload)

from . import _api, _events
from . import backtest as _backtest
from ._events import BarTopic, Event
from ._api import DEFAULT_LAUNCH_TIMEOUT, DEFAULT_TIMEOUT, ServerTime
from .client import Bars, BarsT, DataFrame, Ticks, TicksT
from .constants import Timeframe
from .errors import GateError, Restarting, connection_failed
from .records import (Account, AttachResult, Bar, CheckResult, Deal, LaunchResult, LogEntry,
                      Order, HealthResult, Position, QuitResult, Readiness, ReloadResult,
                      ReplayResult, SendResult,
                      SessionEntry, Status,
                      Symbol, Terminal,
                      Tick, TradeRequest, Version)
from .tables import have_numpy

if TYPE_CHECKING:
    from .tables import Array
    _Conn = tuple[asyncio.StreamReader, asyncio.StreamWriter]

T = TypeVar("T")
_G = TypeVar("_G", bound="Gate[Any, Any]")

# The stream's buffer: large answers (100,000 bars are about 12 MB) arrive in big pieces.
_STREAM_LIMIT = 1 << 20


class _NoAnswer(Exception):
    """The connection ended before the first byte of an answer."""


# Errors of a kept-alive connection that the service closed before it read the request.
_STALE = (_NoAnswer, ConnectionResetError, BrokenPipeError, ConnectionAbortedError)


async def _read_chunked(reader: asyncio.StreamReader) -> bytearray:
    """A body in chunked transfer coding (large list answers come so), trailer fields skipped,
    in one bytearray (arrays made on top of it are writable). A body that ends before its last
    chunk raises IncompleteReadError: the answer was cut short."""
    data = bytearray()
    while True:
        size = _chunk_size(await reader.readline())
        if size == 0:
            while (await reader.readline()) not in (b"\r\n", b"\n", b""):
                pass
            return data
        data += await reader.readexactly(size)
        await reader.readexactly(2)  # the chunk's CRLF


async def _read_into(reader: asyncio.StreamReader, length: int) -> bytearray:
    """A body of `length` bytes in one bytearray (arrays made on top of it are writable)."""
    data = bytearray(length)
    got = 0
    while got < length:
        piece = await reader.read(min(length - got, _STREAM_LIMIT))
        if not piece:
            raise asyncio.IncompleteReadError(bytes(data[:got]), length)
        data[got:got + len(piece)] = piece
        got += len(piece)
    return data


def _chunk_size(line: bytes) -> int:
    if not line:
        raise asyncio.IncompleteReadError(b"", None)
    try:
        return int(line.split(b";", 1)[0].strip(), 16)
    except ValueError:
        raise ConnectionError("not a chunk size: %r" % (line[:100],)) from None


class _ChunkedLines:
    """Lines of a stream in chunked transfer coding."""

    def __init__(self, reader: asyncio.StreamReader) -> None:
        self._reader = reader
        self._pending = b""
        self._ended = False

    async def readline(self) -> bytes:
        while b"\n" not in self._pending and not self._ended:
            size = _chunk_size(await self._reader.readline())
            if size == 0:
                self._ended = True
                break
            self._pending += await self._reader.readexactly(size)
            await self._reader.readexactly(2)
        line, sep, rest = self._pending.partition(b"\n")
        self._pending = rest
        return line + sep


class _Pool:
    """Kept-alive HTTP/1.1 connections, one per call in flight."""

    def __init__(self, endpoint: _api.Endpoint, max_connections: int) -> None:
        self._endpoint = endpoint
        self._idle: list[_Conn] = []
        self._busy: set[_Conn] = set()  # in flight, so that close() reaches them too
        self._generation = 0  # counts close() calls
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
        reader, writer = await asyncio.open_connection(
            self._endpoint.host, self._endpoint.port, limit=_STREAM_LIMIT,
            ssl=_api.tls_context() if self._endpoint.tls else None)
        return (reader, writer), False

    async def _exchange(self, conn: _Conn, path: str, body: bytes, accept: Optional[str]
                        ) -> tuple[int, Union[bytes, bytearray], Optional[str], bool]:
        reader, writer = conn
        fields = self._fields if accept is None else "%sAccept: %s\r\n" % (self._fields, accept)
        head = "POST %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %d\r\n\r\n" % (
            path, self._host, fields, len(body))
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
        content_type: Optional[str] = None
        chunked = False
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
            elif name == b"content-type":
                content_type = value.strip().decode("latin-1")
            elif name == b"transfer-encoding":
                chunked = value.strip().lower().endswith(b"chunked")
            elif name == b"connection":
                token = value.strip().lower()
                keep = token == b"keep-alive" or (keep and token != b"close")
        if chunked:  # takes precedence over a Content-Length
            return status, await _read_chunked(reader), content_type, keep
        if length is None:
            return status, await reader.read(), content_type, False
        if accept is not None and _api.is_npy(content_type):
            return status, await _read_into(reader, length), content_type, keep
        return status, await reader.readexactly(length), content_type, keep

    async def post(self, path: str, body: bytes, timeout: float, resend: bool,
                   accept: Optional[str] = None
                   ) -> tuple[int, Union[bytes, bytearray], Optional[str]]:
        async with self._slots:
            while True:
                conn, reused = await self._acquire()
                generation = self._generation
                self._busy.add(conn)
                try:
                    status, data, content_type, keep = await asyncio.wait_for(
                        self._exchange(conn, path, body, accept), timeout)
                except _STALE as e:
                    conn[1].close()
                    if reused and resend and generation == self._generation:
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
                finally:
                    self._busy.discard(conn)
                if keep and generation == self._generation:
                    self._idle.append(conn)
                else:
                    conn[1].close()  # not kept alive, or the gate was closed meanwhile
                return status, data, content_type

    async def close(self) -> None:
        # Calls in flight end with ConnectionFailed; a later call opens a new connection.
        idle, self._idle = self._idle + list(self._busy), []
        self._generation += 1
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

    def __init__(self, gate: Gate[Any, Any], path: str, last_event_id: Optional[int],
                 timeout: Optional[float]) -> None:
        self._endpoint = gate._endpoint
        self._host = gate._pool._host
        self._path = path
        self._silence = _events.DEFAULT_SILENCE if timeout is None else timeout
        self.last_event_id = last_event_id
        self._reader = _events.Reader()
        self._conn: Optional[_Conn] = None
        self._lines: Union[asyncio.StreamReader, _ChunkedLines, None] = None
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
        conn, self._conn, self._lines = self._conn, None, None
        if conn is not None:
            conn[1].close()

    async def _open(self) -> None:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(
            self._endpoint.host, self._endpoint.port, limit=_STREAM_LIMIT,
            ssl=_api.tls_context() if self._endpoint.tls else None), self._silence)
        try:
            fields = "".join("%s: %s\r\n" % kv for kv in
                             _events.headers(self._endpoint, self.last_event_id).items())
            writer.write(("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (
                self._path, self._host, fields)).encode("utf-8"))
            await writer.drain()
            status, head = await asyncio.wait_for(_read_head(reader), self._silence)
            content_type = head.get(b"content-type", b"").decode("latin-1")
            chunked = head.get(b"transfer-encoding", b"").lower().endswith(b"chunked")
            if status != 200 or not _events.is_stream(content_type):
                length = head.get(b"content-length")
                body = await asyncio.wait_for(
                    _read_chunked(reader) if chunked else
                    reader.readexactly(int(length)) if length else reader.read(), self._silence)
                raise _events.refusal(status, content_type, body)
        except BaseException:
            writer.close()
            raise
        self._conn = (reader, writer)
        self._lines = _ChunkedLines(reader) if chunked else reader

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
        if isinstance(error, OSError):
            raise connection_failed(error, "events") from error
        raise error

    async def _line(self) -> bytes:
        lines = self._lines
        if self._conn is None or lines is None:
            return b""
        try:
            return await asyncio.wait_for(lines.readline(), self._silence)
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


class Gate(Generic[BarsT, TicksT]):
    """The service at ``url`` on asyncio; see :class:`vardlen_gate.Gate` for the arguments.
    ``max_connections`` bounds the calls in flight at once (more wait their turn)."""

    @overload
    def __init__(self: Gate[Array, Array], url: Optional[str] = None,
                 token: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Literal[True, None] = None, retry: bool = False,
                 max_connections: int = 64) -> None: ...

    @overload
    def __init__(self: Gate[list[Bar], list[Tick]], url: Optional[str] = None,
                 token: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Literal[False], retry: bool = False,
                 max_connections: int = 64) -> None: ...

    @overload
    def __init__(self: Gate[Bars, Ticks], url: Optional[str] = None,
                 token: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Optional[bool] = None, retry: bool = False,
                 max_connections: int = 64) -> None: ...

    def __init__(self, url: Optional[str] = None, token: Optional[str] = None, *,
                 timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Optional[bool] = None, retry: bool = False,
                 max_connections: int = 64) -> None:
        url, token = _api.settings(url, token)
        self.url = url
        self.retry = retry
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

    async def __aenter__(self: _G) -> _G:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def close(self) -> None:
        """Close the idle kept-alive connections."""
        await self._pool.close()

    def session(self, id: Optional[str] = None) -> Session[BarsT, TicksT]:
        """The session ``id``; without an id, the only session."""
        if id is not None:
            self._endpoint.path(id)
        return Session(self, id)

    async def _run(self, call: _api.Call[T], session: Optional[str],
                   timeout: Optional[float]) -> T:
        if timeout is None:
            timeout = self.launch_timeout if call.launch else self.timeout
        path = self._endpoint.path(session)
        deadline = time.monotonic() + timeout
        while True:
            body = _api.encode(next(self._ids), call.method, call.params)
            try:
                status, data, content_type = await self._pool.post(
                    path, body, timeout, call.resend, _api.NPY_TYPE if call.npy else None)
            except GateError:
                raise
            except OSError as e:
                raise connection_failed(e, call.method) from e
            try:
                return _api.decode(call, status, data, content_type)
            except Restarting as e:
                wait = _api.retry_wait(e, call, self.retry, time.monotonic(), deadline)
                if wait is None:
                    raise
            await asyncio.sleep(wait)

    # <calls> client.py's copy of these is written by tools/make_sync.py: edit them here
    async def call(self, method: str, params: Optional[Mapping[str, Any]] = None, *,
                   session: Optional[str] = None, timeout: Optional[float] = None) -> Any:
        """Any method by name; the result as the service sent it (decoded JSON)."""
        return await self._run(_api.generic(method, params), session, timeout)

    async def status(self, *, timeout: Optional[float] = None) -> Status:
        """The service's clock and number of sessions."""
        return await self._run(_api.status(), None, timeout)

    async def version(self, *, timeout: Optional[float] = None) -> Version:
        """The service's identity and protocol version."""
        return await self._run(_api.version(), None, timeout)

    async def sessions(self, *, timeout: Optional[float] = None) -> list[SessionEntry]:
        """Every session with its login, server and the terminal's flags."""
        return await self._run(_api.sessions(), None, timeout)

    async def launch(self, id: str, login: int, password: str, server: str,
                     timeout_ms: Optional[int] = None, keep_alive: Optional[bool] = None, *,
                     timeout: Optional[float] = None) -> LaunchResult:
        """Start (or reuse) the session ``id`` logged in to ``login`` on ``server``; answers
        once the terminal is logged in and connected. ``timeout_ms`` is the service's budget
        for each readiness stage (90 s by default). ``keep_alive=True`` has the service watch
        the session and bring its terminal back when it dies, hangs or stays disconnected
        (None: the service's default)."""
        return await self._run(_api.launch(id, login, password, server, timeout_ms, keep_alive),
                               None, timeout)

    async def attach(self, path: Optional[str] = None, *,
                     timeout: Optional[float] = None) -> AttachResult:
        """Adopt a terminal already running (the one at ``path``, else the first found) as
        the session "default"."""
        return await self._run(_api.attach(path), None, timeout)

    async def detach(self, *, timeout: Optional[float] = None) -> bool:
        """Forget the session "default"; its terminal keeps running."""
        return await self._run(_api.detach(), None, timeout)

    async def shutdown(self, id: str, remove_dir: bool = False, *,
                       timeout: Optional[float] = None) -> bool:
        """End the session ``id`` (its terminal is killed; an attached one keeps running);
        ``remove_dir`` also removes the session's directory."""
        return await self._run(_api.shutdown(id, remove_dir), None, timeout)

    async def terminal_log(self, *, timeout: Optional[float] = None) -> list[LogEntry]:
        """Journal tails of every launched session and of the template installation."""
        return await self._run(_api.terminal_log(), None, timeout)

    async def quit(self, *, timeout: Optional[float] = None) -> QuitResult:
        """Shut every session down and end the service."""
        return await self._run(_api.quit(), None, timeout)

    async def health(self, *, timeout: Optional[float] = None) -> HealthResult:
        """Whether every kept-alive session is healthy, with the reasons when not."""
        return await self._run(_api.health(), None, timeout)

    async def restart(self, id: str, *, timeout: Optional[float] = None) -> bool:
        """Have the keep-alive watch of session ``id`` restart its terminal now."""
        return await self._run(_api.restart(id), None, timeout)

    async def replay(self, id: str, until_server_s: Optional[int] = None,
                     steps: Optional[int] = None, speed: Optional[Union[float, str]] = None, *,
                     timeout: Optional[float] = None) -> ReplayResult:
        """Move the replay clock of simulator session ``id``: to ``until_server_s``, by
        ``steps`` ticks, or switch its ``speed`` (0 lockstep, N times real time, "max"); give
        exactly one. Returns once the clock is there and the session's streams hold every
        event up to it."""
        return await self._run(_api.replay(id, until_server_s, steps, speed), None, timeout)

    async def reload(self, *, timeout: Optional[float] = None) -> ReloadResult:
        """Read the declared sessions file again and apply it (as SIGHUP does); answers once
        its launches have ended, so ``launch_timeout`` applies."""
        return await self._run(_api.reload(), None, timeout)

    async def replay_report(self, id: str, timeframe: str = "M1", max_points: int = 2000, *,
                            timeout: Optional[float] = None) -> _backtest.Report:
        """The backtest report of replaying session ``id``: trades and curve as pandas frames,
        the figures as a dict (docs/backtesting.md defines them)."""
        return await self._run(_api.replay_report(id, timeframe, max_points), None, timeout)

    async def ready(self, *, timeout: Optional[float] = None) -> Readiness:
        """Whether every declared session of the start was launched once."""
        return await self._run(_api.ready(), None, timeout)
    # </calls>


class Session(Generic[BarsT, TicksT]):
    """One terminal session on asyncio; see :class:`vardlen_gate.Session`."""

    def __init__(self, gate: Gate[BarsT, TicksT], id: Optional[str]) -> None:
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

    # <calls> client.py's copy of these is written by tools/make_sync.py: edit them here
    async def account_info(self, *, timeout: Optional[float] = None) -> Account:
        """The logged-in account."""
        return await self._run(_api.account_info(), timeout)

    async def terminal_info(self, *, timeout: Optional[float] = None) -> Terminal:
        """The terminal's state."""
        return await self._run(_api.terminal_info(), timeout)

    async def symbols_total(self, *, timeout: Optional[float] = None) -> int:
        """How many symbols the terminal knows."""
        return await self._run(_api.symbols_total(), timeout)

    async def symbols_get(self, *, timeout: Optional[float] = None) -> list[Symbol]:
        """Every symbol."""
        return await self._run(_api.symbols_get(), timeout)

    async def symbol_info(self, symbol: str, *, timeout: Optional[float] = None) -> Symbol:
        """One symbol (NotFound for an unknown one)."""
        return await self._run(_api.symbol_info(symbol), timeout)

    async def symbol_select(self, symbol: str, enable: bool = True, *,
                            timeout: Optional[float] = None) -> bool:
        """Add the symbol to the market watch, or remove it with ``enable=False``."""
        return await self._run(_api.symbol_select(symbol, enable), timeout)

    async def symbol_info_tick(self, symbol: str, *, timeout: Optional[float] = None) -> Tick:
        """The symbol's last tick."""
        return await self._run(_api.symbol_info_tick(symbol), timeout)

    @overload
    async def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                                  count: int = 10, *, frame: Literal[False] = False,
                                  timeout: Optional[float] = None) -> BarsT: ...

    @overload
    async def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                                  count: int = 10, *, frame: Literal[True],
                                  timeout: Optional[float] = None) -> DataFrame: ...

    async def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                                  count: int = 10, *, frame: bool = False,
                                  timeout: Optional[float] = None) -> Union[BarsT, DataFrame]:
        """``count`` bars ending at position ``start_pos`` (0 is the forming bar), oldest
        first; a DataFrame indexed by time with ``frame=True``."""
        return await self._run(_api.copy_rates_from_pos(symbol, tf, start_pos, count,
                                                        self.gate.arrays, frame), timeout)

    @overload
    async def copy_rates_range(self, symbol: str, tf: Timeframe, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: Literal[False] = False,
                               timeout: Optional[float] = None) -> BarsT: ...

    @overload
    async def copy_rates_range(self, symbol: str, tf: Timeframe, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: Literal[True],
                               timeout: Optional[float] = None) -> DataFrame: ...

    async def copy_rates_range(self, symbol: str, tf: Timeframe, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: bool = False,
                               timeout: Optional[float] = None) -> Union[BarsT, DataFrame]:
        """Bars whose open time lies between ``from_server_s`` and ``to_server_s``
        (both included)."""
        return await self._run(_api.copy_rates_range(symbol, tf, from_server_s, to_server_s,
                                                     self.gate.arrays, frame), timeout)

    @overload
    async def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0, count: int = 1000,
                              *, frame: Literal[False] = False,
                              timeout: Optional[float] = None) -> TicksT: ...

    @overload
    async def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0, count: int = 1000,
                              *, frame: Literal[True],
                              timeout: Optional[float] = None) -> DataFrame: ...

    async def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0, count: int = 1000,
                              *, frame: bool = False,
                              timeout: Optional[float] = None) -> Union[TicksT, DataFrame]:
        """``count`` ticks at or after ``from_server_s``."""
        return await self._run(_api.copy_ticks_from(symbol, from_server_s, count, self.gate.arrays,
                                                    frame), timeout)

    @overload
    async def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: Literal[False] = False,
                               timeout: Optional[float] = None) -> TicksT: ...

    @overload
    async def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: Literal[True],
                               timeout: Optional[float] = None) -> DataFrame: ...

    async def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                               to_server_s: ServerTime = 0, *, frame: bool = False,
                               timeout: Optional[float] = None) -> Union[TicksT, DataFrame]:
        """The ticks from ``from_server_s`` to the end of second ``to_server_s``."""
        return await self._run(_api.copy_ticks_range(symbol, from_server_s, to_server_s,
                                                     self.gate.arrays, frame), timeout)

    async def orders_total(self, *, timeout: Optional[float] = None) -> int:
        """How many pending orders there are."""
        return await self._run(_api.orders_total(), timeout)

    async def orders_get(self, symbol: Optional[str] = None, *,
                         timeout: Optional[float] = None) -> list[Order]:
        """Pending orders, of one symbol when given."""
        return await self._run(_api.orders_get(symbol), timeout)

    async def positions_total(self, *, timeout: Optional[float] = None) -> int:
        """How many positions are open."""
        return await self._run(_api.positions_total(), timeout)

    async def positions_get(self, symbol: Optional[str] = None, *,
                            timeout: Optional[float] = None) -> list[Position]:
        """Open positions, of one symbol when given."""
        return await self._run(_api.positions_get(symbol), timeout)

    async def history_deals_get(self, from_server_s: ServerTime = 0, to_server_s: ServerTime = 0, *,
                                timeout: Optional[float] = None) -> list[Deal]:
        """Deals whose time lies between ``from_server_s`` and ``to_server_s``."""
        return await self._run(_api.history_deals_get(from_server_s, to_server_s), timeout)

    async def order_check(self, request: Union[TradeRequest, Mapping[str, Any]], *,
                          timeout: Optional[float] = None) -> CheckResult:
        """What the account would look like after the request (retcode 0: it would pass)."""
        return await self._run(_api.order_check(request), timeout)

    async def order_send(self, request: Union[TradeRequest, Mapping[str, Any]],
                         client_order_id: Optional[str] = None, *,
                         timeout: Optional[float] = None) -> SendResult:
        """Place a trade request. A refusal is a result (``ok`` False, ``retcode`` and
        ``meaning`` say why), not an exception. Never sent twice without an id: when the
        connection fails before the answer, the error is raised and the trade may or may not
        have happened. With ``client_order_id`` (1 to 16 of A-Z a-z 0-9 - _) the service sends
        at most once per id in 24 hours and answers a repeat with the first result, so the call
        is repeated on a stale connection and may be repeated after an error.
        A request with a member the service cannot take as given (see :class:`TradeRequest`)
        is not sent at all: :class:`BadParameter` is raised, its ``field`` naming the member."""
        return await self._run(_api.order_send(request, client_order_id), timeout)
    # </calls>

    async def events(self, ticks: Iterable[str] = (), bars: Iterable[BarTopic] = (),
                     trades: bool = False, account: bool = False, session: bool = False,
                     last_event_id: Optional[int] = None, *,
                     timeout: Optional[float] = None) -> EventStream:
        """Open an event stream; see :meth:`vardlen_gate.Session.events`.
        ``async for event in await session.events(trades=True): ...``"""
        path = self.gate._endpoint.path(self.id) + "?" + _events.query(ticks, bars, trades,
                                                                       account, session)
        stream = EventStream(self.gate, path, last_event_id, timeout)
        try:
            await stream._open()
        except GateError:
            raise
        except OSError as e:
            raise connection_failed(e, "events") from e
        return stream
