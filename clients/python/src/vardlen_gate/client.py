"""The synchronous client: :class:`Gate` for the service, :class:`Session` for one terminal."""

from __future__ import annotations

import http.client
import itertools
import socket
import threading
import time
import weakref
from typing import (TYPE_CHECKING, Any, Generic, Iterable, Iterator, Literal, Mapping, Optional,
                    TypeVar, Union, overload)

from . import _api, _events
from . import backtest as _backtest
from ._events import BarTopic, Event
from ._api import DEFAULT_LAUNCH_TIMEOUT, DEFAULT_TIMEOUT, ServerTime
from .constants import Timeframe
from .errors import GateError, Restarting, connection_failed
from .records import (Account, AttachResult, Bar, CheckResult, Deal, LaunchResult, LogEntry,
                      HealthResult, Order, Position, QuitResult, Readiness, ReloadResult,
                      ReplayResult, SendResult, SessionEntry,
                      Status, Symbol,
                      Terminal, Tick, TradeRequest, Version)
from .tables import have_numpy

if TYPE_CHECKING:
    from .tables import Array

T = TypeVar("T")

#: Bars as a numpy structured array, or a list of records without numpy (``arrays=False``).
Bars = Union["Array", list[Bar]]
#: Ticks as a numpy structured array, or a list of records without numpy (``arrays=False``).
Ticks = Union["Array", list[Tick]]
#: A pandas DataFrame (pandas has no type information of its own).
DataFrame = Any
#: What a gate's bars and ticks are: arrays (``Gate()``, ``Gate(arrays=True)``) or lists of
#: records (``Gate(arrays=False)``); a type checker knows which from the constructor call.
BarsT = TypeVar("BarsT")
TicksT = TypeVar("TicksT")
_G = TypeVar("_G", bound="Gate[Any, Any]")

# Errors of a kept-alive connection that the service closed before it read the request.
_STALE = (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError,
          ConnectionAbortedError)


class _Connection(http.client.HTTPConnection):
    # The service takes the request path as raw bytes (no percent-decoding), and session ids
    # may hold any UTF-8 text: send the path as UTF-8 rather than refusing non-ASCII.
    def _encode_request(self, request: str) -> bytes:
        return request.encode("utf-8")


class _TlsConnection(http.client.HTTPSConnection):
    def _encode_request(self, request: str) -> bytes:
        return request.encode("utf-8")


def _connect(endpoint: _api.Endpoint, timeout: float) -> http.client.HTTPConnection:
    if endpoint.tls:
        return _TlsConnection(endpoint.host, endpoint.port, timeout=timeout,
                              context=_api.tls_context())
    return _Connection(endpoint.host, endpoint.port, timeout=timeout)


def _closed_by_peer(sock: socket.socket) -> bool:
    """True when an idle kept-alive socket has been closed (or has unexpected bytes)."""
    timeout = sock.gettimeout()
    try:
        sock.setblocking(False)
        sock.recv(1, socket.MSG_PEEK)  # end of stream or stray bytes: either way unusable
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.settimeout(timeout)


def _read_into(response: http.client.HTTPResponse) -> bytearray:
    """The whole body read into one bytearray, in place when its length is announced, else
    (chunked, as large list answers come) piece by piece."""
    if response.length is None:
        data = bytearray()
        while True:
            piece = response.read1(1 << 20)
            if not piece:
                return data
            data += piece
    data = bytearray(response.length)
    view, got = memoryview(data), 0
    while got < len(data):
        n = response.readinto(view[got:])
        if not n:
            raise http.client.IncompleteRead(bytes(view[:got]), len(data) - got)
        got += n
    return data


class _Transport:
    """HTTP/1.1 POSTs on one kept-alive connection per thread."""

    def __init__(self, endpoint: _api.Endpoint) -> None:
        self._endpoint = endpoint
        self._local = threading.local()
        self._lock = threading.Lock()
        self._connections: set[http.client.HTTPConnection] = set()

    def _connection(self, timeout: float) -> tuple[http.client.HTTPConnection, bool]:
        conn: Optional[http.client.HTTPConnection] = getattr(self._local, "conn", None)
        if conn is not None and conn.sock is not None and not _closed_by_peer(conn.sock):
            conn.sock.settimeout(timeout)
            return conn, True
        if conn is None:
            conn = _connect(self._endpoint, timeout)
            self._local.conn = conn
            with self._lock:
                self._connections.add(conn)
        conn.close()
        conn.timeout = timeout
        return conn, False

    def post(self, path: str, body: bytes, timeout: float, resend: bool,
             accept: Optional[str] = None) -> tuple[int, Union[bytes, bytearray], Optional[str]]:
        """The status, body and Content-Type of the answer. A body of type ``accept`` comes as
        a bytearray (arrays made on top of it are writable)."""
        headers = self._endpoint.headers
        if accept is not None:
            headers = dict(headers, Accept=accept)
        while True:
            conn, reused = self._connection(timeout)
            try:
                conn.request("POST", path, body, headers)
                response = conn.getresponse()
                content_type = response.getheader("Content-Type")
                data: Union[bytes, bytearray]
                if accept is not None and _api.is_npy(content_type):
                    data = _read_into(response)
                else:
                    data = response.read()
            except _STALE:
                conn.close()
                if reused and resend:
                    continue  # the service had closed the idle connection: once more, fresh
                raise
            except http.client.HTTPException as e:  # a cut or garbled answer
                conn.close()
                raise ConnectionError("broken HTTP answer: %r" % (e,)) from e
            except BaseException:
                conn.close()  # a time-out or an interruption leaves the stream unusable
                raise
            if response.will_close:
                conn.close()
            return response.status, data, content_type

    def close(self) -> None:
        with self._lock:
            connections, self._connections = self._connections, set()
        for conn in connections:
            conn.close()
        self._local = threading.local()


class EventStream:
    """An open event stream of one session: iterate it for :class:`Event` records.

    A dropped connection (cut, or silent for ``timeout`` seconds) is reopened with
    ``Last-Event-ID`` so that the service sends what was missed; the service answers a
    ``reset`` event when it cannot. Iteration stops after the ``end`` event (the session was
    shut down or the service quit) and after :meth:`close`, which may be called from another
    thread. ``last_event_id`` is the highest event id read.
    """

    def __init__(self, gate: Gate[Any, Any], path: str, last_event_id: Optional[int],
                 timeout: Optional[float]) -> None:
        self._endpoint = gate._endpoint
        self._path = path
        self._silence = _events.DEFAULT_SILENCE if timeout is None else timeout
        self.last_event_id = last_event_id
        self._reader = _events.Reader()
        self._conn: Optional[http.client.HTTPConnection] = None
        self._response: Optional[http.client.HTTPResponse] = None
        self._done = False
        self._open()

    def __repr__(self) -> str:
        return "EventStream(%r, last_event_id=%r)" % (self._path, self.last_event_id)

    def __enter__(self) -> EventStream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Event]:
        return self

    def close(self) -> None:
        """End the stream; iteration stops."""
        self._done = True
        self._disconnect()

    def _disconnect(self) -> None:
        conn, self._conn, self._response = self._conn, None, None
        if conn is not None:
            conn.close()

    def _open(self) -> None:
        conn = _connect(self._endpoint, self._silence)
        try:
            conn.request("GET", self._path,
                         headers=_events.headers(self._endpoint, self.last_event_id))
            response = conn.getresponse()
            content_type = response.getheader("Content-Type")
            if response.status != 200 or not _events.is_stream(content_type):
                raise _events.refusal(response.status, content_type, response.read())
        except BaseException:
            conn.close()
            raise
        self._conn, self._response = conn, response

    def _reopen(self) -> None:
        self._disconnect()
        self._reader.reset()
        error: Optional[BaseException] = None
        for delay in _events.RECONNECT_DELAYS:
            time.sleep(delay)
            if self._done:
                return
            try:
                self._open()
                return
            except GateError:
                raise
            except (OSError, http.client.HTTPException) as e:
                error = e
        assert error is not None
        if isinstance(error, OSError):
            raise connection_failed(error, "events") from error
        raise error

    def _line(self) -> bytes:
        response = self._response
        if response is None:
            return b""
        try:
            return response.readline()
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            return b""  # cut, timed out, or closed by close() from another thread

    def __next__(self) -> Event:
        while not self._done:
            line = self._line()
            if not line.endswith(b"\n"):  # the connection ended, perhaps inside a line
                if not self._done:
                    self._reopen()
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
                self.close()
            return event
        raise StopIteration


class Gate(Generic[BarsT, TicksT]):
    """The service at ``url``: its control methods, and :meth:`session` for the terminals.

    ``url`` and ``token`` default to ``VARDLEN_URL`` (else ``http://127.0.0.1:8768``) and
    ``VARDLEN_TOKEN``; ``token=""`` sends none. Each thread uses a kept-alive connection of
    its own. ``timeout`` (seconds) bounds each call unless the call gives its own; launches
    get ``launch_timeout``. ``arrays`` chooses how bars and ticks come back: numpy structured
    arrays (True; the default when numpy is installed) or lists of records (False).
    ``retry=True`` has reads refused by a restarting session (:class:`Restarting`) wait and
    go again within their time-out; trades are never sent again.
    """

    @overload
    def __init__(self: Gate[Array, Array], url: Optional[str] = None,
                 token: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Literal[True, None] = None, retry: bool = False) -> None: ...

    @overload
    def __init__(self: Gate[list[Bar], list[Tick]], url: Optional[str] = None,
                 token: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Literal[False], retry: bool = False) -> None: ...

    @overload
    def __init__(self: Gate[Bars, Ticks], url: Optional[str] = None,
                 token: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Optional[bool] = None, retry: bool = False) -> None: ...

    def __init__(self, url: Optional[str] = None, token: Optional[str] = None, *,
                 timeout: float = DEFAULT_TIMEOUT,
                 launch_timeout: float = DEFAULT_LAUNCH_TIMEOUT,
                 arrays: Optional[bool] = None, retry: bool = False) -> None:
        url, token = _api.settings(url, token)
        self.url = url
        self.retry = retry
        self.timeout = timeout
        self.launch_timeout = launch_timeout
        self.arrays = have_numpy() if arrays is None else arrays
        if self.arrays and not have_numpy():
            raise ImportError("arrays=True needs numpy (python3-numpy, or pip install numpy)")
        self._endpoint = _api.endpoint(url, token)
        self._transport = _Transport(self._endpoint)
        self._ids = itertools.count(1)
        # A gate dropped without close() closes its connections quietly.
        weakref.finalize(self, self._transport.close)

    def __repr__(self) -> str:
        return "Gate(%r)" % (self.url,)

    def __enter__(self: _G) -> _G:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Close the kept-alive connections (a later call opens a new one)."""
        self._transport.close()

    def session(self, id: Optional[str] = None) -> Session[BarsT, TicksT]:
        """The session ``id``; without an id, the only session (the service refuses with
        NotFound when there are several)."""
        if id is not None:
            self._endpoint.path(id)  # refuse an id that cannot be a path segment now
        return Session(self, id)

    def _run(self, call: _api.Call[T], session: Optional[str], timeout: Optional[float]) -> T:
        if timeout is None:
            timeout = self.launch_timeout if call.launch else self.timeout
        path = self._endpoint.path(session)
        deadline = time.monotonic() + timeout
        while True:
            body = _api.encode(next(self._ids), call.method, call.params)
            try:
                status, data, content_type = self._transport.post(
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
            time.sleep(wait)

    # <calls> written by tools/make_sync.py from aio.py: edit them there
    def call(self, method: str, params: Optional[Mapping[str, Any]] = None, *,
             session: Optional[str] = None, timeout: Optional[float] = None) -> Any:
        """Any method by name; the result as the service sent it (decoded JSON)."""
        return self._run(_api.generic(method, params), session, timeout)

    def status(self, *, timeout: Optional[float] = None) -> Status:
        """The service's clock and number of sessions."""
        return self._run(_api.status(), None, timeout)

    def version(self, *, timeout: Optional[float] = None) -> Version:
        """The service's identity and protocol version."""
        return self._run(_api.version(), None, timeout)

    def sessions(self, *, timeout: Optional[float] = None) -> list[SessionEntry]:
        """Every session with its login, server and the terminal's flags."""
        return self._run(_api.sessions(), None, timeout)

    def launch(self, id: str, login: int, password: str, server: str,
               timeout_ms: Optional[int] = None, keep_alive: Optional[bool] = None, *,
               timeout: Optional[float] = None) -> LaunchResult:
        """Start (or reuse) the session ``id`` logged in to ``login`` on ``server``; answers
        once the terminal is logged in and connected. ``timeout_ms`` is the service's budget
        for each readiness stage (90 s by default). ``keep_alive=True`` has the service watch
        the session and bring its terminal back when it dies, hangs or stays disconnected
        (None: the service's default)."""
        return self._run(_api.launch(id, login, password, server, timeout_ms, keep_alive),
                         None, timeout)

    def attach(self, path: Optional[str] = None, *,
               timeout: Optional[float] = None) -> AttachResult:
        """Adopt a terminal already running (the one at ``path``, else the first found) as
        the session "default"."""
        return self._run(_api.attach(path), None, timeout)

    def detach(self, *, timeout: Optional[float] = None) -> bool:
        """Forget the session "default"; its terminal keeps running."""
        return self._run(_api.detach(), None, timeout)

    def shutdown(self, id: str, remove_dir: bool = False, *,
                 timeout: Optional[float] = None) -> bool:
        """End the session ``id`` (its terminal is killed; an attached one keeps running);
        ``remove_dir`` also removes the session's directory."""
        return self._run(_api.shutdown(id, remove_dir), None, timeout)

    def terminal_log(self, *, timeout: Optional[float] = None) -> list[LogEntry]:
        """Journal tails of every launched session and of the template installation."""
        return self._run(_api.terminal_log(), None, timeout)

    def quit(self, *, timeout: Optional[float] = None) -> QuitResult:
        """Shut every session down and end the service."""
        return self._run(_api.quit(), None, timeout)

    def health(self, *, timeout: Optional[float] = None) -> HealthResult:
        """Whether every kept-alive session is healthy, with the reasons when not."""
        return self._run(_api.health(), None, timeout)

    def restart(self, id: str, *, timeout: Optional[float] = None) -> bool:
        """Have the keep-alive watch of session ``id`` restart its terminal now."""
        return self._run(_api.restart(id), None, timeout)

    def replay(self, id: str, until_server_s: Optional[int] = None,
               steps: Optional[int] = None, speed: Optional[Union[float, str]] = None, *,
               timeout: Optional[float] = None) -> ReplayResult:
        """Move the replay clock of simulator session ``id``: to ``until_server_s``, by
        ``steps`` ticks, or switch its ``speed`` (0 lockstep, N times real time, "max"); give
        exactly one. Returns once the clock is there and the session's streams hold every
        event up to it."""
        return self._run(_api.replay(id, until_server_s, steps, speed), None, timeout)

    def reload(self, *, timeout: Optional[float] = None) -> ReloadResult:
        """Read the declared sessions file again and apply it (as SIGHUP does); answers once
        its launches have ended, so ``launch_timeout`` applies."""
        return self._run(_api.reload(), None, timeout)

    def replay_report(self, id: str, timeframe: str = "M1", max_points: int = 2000, *,
                      timeout: Optional[float] = None) -> _backtest.Report:
        """The backtest report of replaying session ``id``: trades and curve as pandas frames,
        the figures as a dict (docs/backtesting.md defines them)."""
        return self._run(_api.replay_report(id, timeframe, max_points), None, timeout)

    def ready(self, *, timeout: Optional[float] = None) -> Readiness:
        """Whether every declared session of the start was launched once."""
        return self._run(_api.ready(), None, timeout)
    # </calls>


class Session(Generic[BarsT, TicksT]):
    """One terminal session: the ``mt5.*`` methods, routed by the request path.

    Parameter names and defaults are the service's. Times (``from_server_s``,
    ``to_server_s``) are seconds of the trade server's clock, or naive datetimes of it.
    """

    def __init__(self, gate: Gate[BarsT, TicksT], id: Optional[str]) -> None:
        self.gate = gate
        self.id = id

    def __repr__(self) -> str:
        return "Session(%r, %r)" % (self.gate.url, self.id)

    def _run(self, call: _api.Call[T], timeout: Optional[float]) -> T:
        return self.gate._run(call, self.id, timeout)

    def replay(self, step: str = "M1", until: Optional[ServerTime] = None, *,
               timeout: Optional[float] = None) -> Iterator[int]:
        """Steps this replaying session's clock bar by bar: yields the server time (seconds)
        of each bar boundary reached, up to ``until`` or the end of the data."""
        seconds = _backtest.step_seconds(step)
        end = None if until is None else _backtest.server_seconds(until)
        # A target in the past moves nothing: it tells where the clock stands.
        at = self.gate.replay(self.id or "default", until_server_s=0, timeout=timeout)
        target = _backtest.first_target(at.now_msc, seconds)
        while end is None or target <= end:
            at = self.gate.replay(self.id or "default", until_server_s=target, timeout=timeout)
            yield target
            if at.end:
                return
            target += seconds

    def replay_report(self, timeframe: str = "M1", max_points: int = 2000, *,
                      timeout: Optional[float] = None) -> _backtest.Report:
        """bridge.replay_report of this session: trades, curve and figures."""
        return self.gate.replay_report(self.id or "default", timeframe, max_points,
                                       timeout=timeout)

    # <calls> written by tools/make_sync.py from aio.py: edit them there
    def account_info(self, *, timeout: Optional[float] = None) -> Account:
        """The logged-in account."""
        return self._run(_api.account_info(), timeout)

    def terminal_info(self, *, timeout: Optional[float] = None) -> Terminal:
        """The terminal's state."""
        return self._run(_api.terminal_info(), timeout)

    def symbols_total(self, *, timeout: Optional[float] = None) -> int:
        """How many symbols the terminal knows."""
        return self._run(_api.symbols_total(), timeout)

    def symbols_get(self, *, timeout: Optional[float] = None) -> list[Symbol]:
        """Every symbol."""
        return self._run(_api.symbols_get(), timeout)

    def symbol_info(self, symbol: str, *, timeout: Optional[float] = None) -> Symbol:
        """One symbol (NotFound for an unknown one)."""
        return self._run(_api.symbol_info(symbol), timeout)

    def symbol_select(self, symbol: str, enable: bool = True, *,
                      timeout: Optional[float] = None) -> bool:
        """Add the symbol to the market watch, or remove it with ``enable=False``."""
        return self._run(_api.symbol_select(symbol, enable), timeout)

    def symbol_info_tick(self, symbol: str, *, timeout: Optional[float] = None) -> Tick:
        """The symbol's last tick."""
        return self._run(_api.symbol_info_tick(symbol), timeout)

    @overload
    def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                            count: int = 10, *, frame: Literal[False] = False,
                            timeout: Optional[float] = None) -> BarsT: ...

    @overload
    def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                            count: int = 10, *, frame: Literal[True],
                            timeout: Optional[float] = None) -> DataFrame: ...

    def copy_rates_from_pos(self, symbol: str, tf: Timeframe, start_pos: int = 0,
                            count: int = 10, *, frame: bool = False,
                            timeout: Optional[float] = None) -> Union[BarsT, DataFrame]:
        """``count`` bars ending at position ``start_pos`` (0 is the forming bar), oldest
        first; a DataFrame indexed by time with ``frame=True``."""
        return self._run(_api.copy_rates_from_pos(symbol, tf, start_pos, count,
                                                  self.gate.arrays, frame), timeout)

    @overload
    def copy_rates_range(self, symbol: str, tf: Timeframe, from_server_s: ServerTime = 0,
                         to_server_s: ServerTime = 0, *, frame: Literal[False] = False,
                         timeout: Optional[float] = None) -> BarsT: ...

    @overload
    def copy_rates_range(self, symbol: str, tf: Timeframe, from_server_s: ServerTime = 0,
                         to_server_s: ServerTime = 0, *, frame: Literal[True],
                         timeout: Optional[float] = None) -> DataFrame: ...

    def copy_rates_range(self, symbol: str, tf: Timeframe, from_server_s: ServerTime = 0,
                         to_server_s: ServerTime = 0, *, frame: bool = False,
                         timeout: Optional[float] = None) -> Union[BarsT, DataFrame]:
        """Bars whose open time lies between ``from_server_s`` and ``to_server_s``
        (both included)."""
        return self._run(_api.copy_rates_range(symbol, tf, from_server_s, to_server_s,
                                               self.gate.arrays, frame), timeout)

    @overload
    def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0, count: int = 1000,
                        *, frame: Literal[False] = False,
                        timeout: Optional[float] = None) -> TicksT: ...

    @overload
    def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0, count: int = 1000,
                        *, frame: Literal[True],
                        timeout: Optional[float] = None) -> DataFrame: ...

    def copy_ticks_from(self, symbol: str, from_server_s: ServerTime = 0, count: int = 1000,
                        *, frame: bool = False,
                        timeout: Optional[float] = None) -> Union[TicksT, DataFrame]:
        """``count`` ticks at or after ``from_server_s``."""
        return self._run(_api.copy_ticks_from(symbol, from_server_s, count, self.gate.arrays,
                                              frame), timeout)

    @overload
    def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                         to_server_s: ServerTime = 0, *, frame: Literal[False] = False,
                         timeout: Optional[float] = None) -> TicksT: ...

    @overload
    def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                         to_server_s: ServerTime = 0, *, frame: Literal[True],
                         timeout: Optional[float] = None) -> DataFrame: ...

    def copy_ticks_range(self, symbol: str, from_server_s: ServerTime = 0,
                         to_server_s: ServerTime = 0, *, frame: bool = False,
                         timeout: Optional[float] = None) -> Union[TicksT, DataFrame]:
        """The ticks from ``from_server_s`` to the end of second ``to_server_s``."""
        return self._run(_api.copy_ticks_range(symbol, from_server_s, to_server_s,
                                               self.gate.arrays, frame), timeout)

    def orders_total(self, *, timeout: Optional[float] = None) -> int:
        """How many pending orders there are."""
        return self._run(_api.orders_total(), timeout)

    def orders_get(self, symbol: Optional[str] = None, *,
                   timeout: Optional[float] = None) -> list[Order]:
        """Pending orders, of one symbol when given."""
        return self._run(_api.orders_get(symbol), timeout)

    def positions_total(self, *, timeout: Optional[float] = None) -> int:
        """How many positions are open."""
        return self._run(_api.positions_total(), timeout)

    def positions_get(self, symbol: Optional[str] = None, *,
                      timeout: Optional[float] = None) -> list[Position]:
        """Open positions, of one symbol when given."""
        return self._run(_api.positions_get(symbol), timeout)

    def history_deals_get(self, from_server_s: ServerTime = 0, to_server_s: ServerTime = 0, *,
                          timeout: Optional[float] = None) -> list[Deal]:
        """Deals whose time lies between ``from_server_s`` and ``to_server_s``."""
        return self._run(_api.history_deals_get(from_server_s, to_server_s), timeout)

    def order_check(self, request: Union[TradeRequest, Mapping[str, Any]], *,
                    timeout: Optional[float] = None) -> CheckResult:
        """What the account would look like after the request (retcode 0: it would pass)."""
        return self._run(_api.order_check(request), timeout)

    def order_send(self, request: Union[TradeRequest, Mapping[str, Any]],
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
        return self._run(_api.order_send(request, client_order_id), timeout)
    # </calls>

    def events(self, ticks: Iterable[str] = (), bars: Iterable[BarTopic] = (),
               trades: bool = False, account: bool = False, session: bool = False,
               last_event_id: Optional[int] = None, *,
               timeout: Optional[float] = None) -> EventStream:
        """Open an event stream of this session with the topics chosen: every tick of the
        ``ticks`` symbols, each closed bar of ``bars`` (``("EURUSD", "M1")`` or
        ``"EURUSD:M1"``), ``trades``, ``account`` figures and the ``session``'s state.

        Answers an :class:`EventStream` of :class:`Event` records once the service accepted
        it; a refusal (unknown topic, symbol, timeframe or session, too many streams, a
        refused caller) raises the exception a call would. ``last_event_id`` resumes after
        that event. ``timeout`` is the silence (seconds, default 60) after which the
        connection counts as dropped and is reopened."""
        path = self.gate._endpoint.path(self.id) + "?" + _events.query(ticks, bars, trades,
                                                                       account, session)
        try:
            return EventStream(self.gate, path, last_event_id, timeout)
        except GateError:
            raise
        except OSError as e:
            raise connection_failed(e, "events") from e
