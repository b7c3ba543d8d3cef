"""Exceptions for JSON-RPC error answers, one class per family of codes.

Every class carries the answer's ``code``, ``message`` and ``data`` (None when the answer had
none), the ``method`` that was called and the HTTP ``status`` of the answer. A trade the
terminal refuses is not an error: order_send and order_check return a result with its retcode.
A service that cannot be reached, or does not answer in time, raises :class:`ConnectionFailed`
(:class:`CallTimedOut`), which are ``OSError``s as well.
"""

from __future__ import annotations

import re
from typing import Any, Mapping, Optional

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603
FAILURE = -32000
NOT_FOUND = -32002
REFUSED = -32003


class GateError(Exception):
    """An error answer from the service (or an answer that is not JSON-RPC at all)."""

    code: int
    message: str
    data: Any
    method: str
    status: int

    def __init__(self, code: int, message: str, data: Any = None, method: str = "",
                 status: int = 200) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.data = data
        self.method = method
        self.status = status

    def __str__(self) -> str:
        where = self.method + ": " if self.method else ""
        text = "%s%d %s" % (where, self.code, self.message)
        if self.data is not None:
            text += " " + repr(self.data)
        return text

    def __reduce__(self) -> Any:
        return (self.__class__, (self.code, self.message, self.data, self.method, self.status))


class ProtocolError(GateError):
    """-32700, -32600, -32601, -32603: the call itself could not be read or dispatched,
    or the service's answer could not be read (code -32603, raised by this client)."""


class MethodNotFound(ProtocolError):
    """-32601: the service has no such method (an older service, or a typing mistake)."""


_TRADE_FIELD = re.compile(r"^order_send 缺少必需字段 (.+)（或值非法）$")


class BadParameter(GateError):
    """-32602: a parameter is missing or wrong (symbol, tf, request, session id, ...).

    For order_send and order_check, ``field`` names the member of the trade request that was
    refused: a required one missing, one whose value does not fit its field exactly (``"type":
    "sell"``, ``"sl": "1.0850"``, ``"type": 1.0``), or one that names no field (``"stoploss"``).
    Nothing was sent to the terminal."""

    @property
    def field(self) -> Optional[str]:
        """The trade request member the service refused; None for other parameters."""
        found = _TRADE_FIELD.match(self.message) if isinstance(self.message, str) else None
        return found.group(1) if found else None


class NotFound(GateError):
    """-32002: the session or symbol does not exist, or several sessions exist and the
    session was not named."""


class SessionNotFound(NotFound):
    """-32002 about a session: it does not exist, or several exist and none was named."""


class SymbolNotFound(NotFound):
    """-32002 about a symbol: the terminal does not know it, or has no tick of it."""


class Refused(GateError):
    """-32003: the service refused the caller (Host, Origin or token); HTTP 401 or 403."""


class TerminalError(GateError):
    """-32000: the terminal or the supervisor failed (a pipe error, a launch that did not
    finish, no running terminal to attach). ``data`` holds ``mt5_code`` and ``mt5_desc``
    when the terminal's pipe call failed."""

    @property
    def mt5_code(self) -> Optional[int]:
        value = self.data.get("mt5_code") if isinstance(self.data, dict) else None
        return value if isinstance(value, int) else None

    @property
    def mt5_desc(self) -> Optional[str]:
        value = self.data.get("mt5_desc") if isinstance(self.data, dict) else None
        return value if isinstance(value, str) else None


class Restarting(TerminalError):
    """-32000 with ``retry_after_ms``: the session's keep-alive watch is restarting its
    terminal. ``retry_after`` is the service's estimate in seconds. Reads may wait it out
    (``Gate(retry=True)``); a trade is never sent again on its own."""

    @property
    def retry_after(self) -> float:
        value = self.data.get("retry_after_ms") if isinstance(self.data, dict) else None
        return value / 1000.0 if isinstance(value, (int, float)) and value >= 0 else 1.0


class ConnectionFailed(GateError, ConnectionError):
    """The service could not be reached, or the connection broke before the answer was read
    (code 0, ``status`` 0). The ``OSError`` behind it is ``__cause__``."""


class CallTimedOut(ConnectionFailed, TimeoutError):
    """No answer within the call's time-out."""


def connection_failed(error: OSError, method: str) -> ConnectionFailed:
    """The GateError for a network failure of a call to ``method``."""
    cls = CallTimedOut if isinstance(error, TimeoutError) else ConnectionFailed
    text = "%s: %s" % (type(error).__name__, error) if str(error) else type(error).__name__
    return cls(0, text, None, method, 0)


_BY_CODE: dict[int, type[GateError]] = {
    PARSE_ERROR: ProtocolError,
    INVALID_REQUEST: ProtocolError,
    METHOD_NOT_FOUND: MethodNotFound,
    INTERNAL_ERROR: ProtocolError,
    INVALID_PARAMS: BadParameter,
    NOT_FOUND: NotFound,
    REFUSED: Refused,
    FAILURE: TerminalError,
}


def error_from_answer(error: Any, method: str, status: int) -> GateError:
    """The exception for the ``error`` member of an answer."""
    if not isinstance(error, Mapping) or not isinstance(error.get("code"), int):
        return ProtocolError(INTERNAL_ERROR, "malformed error answer: %r" % (error,), None,
                             method, status)
    code: int = error["code"]
    message = error.get("message")
    text = message if isinstance(message, str) else ""
    cls = _refined(_BY_CODE.get(code, GateError), text, error.get("data"))
    return cls(code, text, error.get("data"), method, status)


# The service's own texts tell a session from a symbol, in either of its languages
# ("会话 c1 不存在", "当前 2 个会话..."; "未知品种 NOPE", "无 NOPE 行情"; VARDLEN_LANG=en:
# "session c1 does not exist", "the path must name a session ..."; "unknown symbol NOPE",
# "no tick for NOPE").
_SESSION_TEXTS = ("会话 ", "当前 ", "session ", "the path must name a session")
_SYMBOL_TEXTS = ("未知品种 ", "无 ", "unknown symbol ", "no tick for ")


def _refined(cls: type[GateError], message: str, data: Any) -> type[GateError]:
    if cls is NotFound:
        if message.startswith(_SESSION_TEXTS):
            return SessionNotFound
        if message.startswith(_SYMBOL_TEXTS):
            return SymbolNotFound
    elif cls is TerminalError and isinstance(data, Mapping) and "retry_after_ms" in data:
        return Restarting
    return cls


def bad_answer(method: str, status: int, what: str) -> ProtocolError:
    return ProtocolError(INTERNAL_ERROR, "unreadable answer: " + what, None, method, status)
