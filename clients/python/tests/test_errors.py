"""Each family of error codes arrives as its own exception class, with code, message and data."""

from __future__ import annotations

import pickle
from typing import Any, Callable

import pytest
from conftest import ACCOUNTS, Service

from vardlen_gate import (BadParameter, Gate, GateError, MethodNotFound, NotFound,
                          ProtocolError, Refused, SessionNotFound, SymbolNotFound,
                          TerminalError)

# (case, the failing call, class, code, a piece of the message)
CASES: list[tuple[str, Callable[[Gate], Any], type[GateError], int, str]] = [
    ("unknown timeframe", lambda g: g.session("c2").copy_rates_from_pos("EURUSD", "X7"),
     BadParameter, -32602, "X7"),
    ("missing parameter", lambda g: g.call("mt5.symbol_info", {}, session="c2"),
     BadParameter, -32602, "symbol"),
    ("missing trade request", lambda g: g.call("mt5.order_send", {}, session="c2"),
     BadParameter, -32602, "request"),
    ("session id that is no directory name", lambda g: g.launch("CON", *ACCOUNTS["c1"]),
     BadParameter, -32602, "CON"),
    ("unknown symbol", lambda g: g.session("c2").symbol_info("NOPE"), SymbolNotFound, -32002,
     "NOPE"),
    ("no tick", lambda g: g.session("c2").symbol_info_tick("NOPE"), SymbolNotFound, -32002,
     "NOPE"),
    ("unknown session", lambda g: g.session("nosuch").account_info(), SessionNotFound, -32002,
     "nosuch"),
    ("session not named while several exist", lambda g: g.session().account_info(),
     SessionNotFound, -32002, "/"),
    ("shutdown of an unknown session", lambda g: g.shutdown("nosuch"), SessionNotFound,
     -32002, "nosuch"),
    ("unknown method", lambda g: g.call("mt5.no_such_method", session="c2"), MethodNotFound,
     -32601, "mt5.no_such_method"),
    ("no terminal at the path", lambda g: g.attach("/nonexistent/terminal64.exe"),
     TerminalError, -32000, ""),
]


@pytest.mark.parametrize("call,cls,code,piece", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_error_family(gate: Gate, launched: Any, call: Callable[[Gate], Any],
                      cls: type[GateError], code: int, piece: str) -> None:
    with pytest.raises(cls) as caught:
        call(gate)
    e = caught.value
    assert (e.code, e.status) == (code, 200)
    assert piece in e.message and e.message in str(e)
    # Exceptions cross process boundaries (multiprocessing, concurrent.futures) intact.
    again = pickle.loads(pickle.dumps(e))
    assert isinstance(e, NotFound) == (code == -32002)
    assert type(again) is cls and (again.code, again.message, again.data, again.method) == (
        e.code, e.message, e.data, e.method)


def test_terminal_failure_carries_the_terminal_data(gate: Gate) -> None:
    with pytest.raises(TerminalError) as caught:
        gate.attach("/nonexistent/terminal64.exe")
    e = caught.value
    assert e.method == "bridge.attach"
    assert isinstance(e.data, dict) and e.mt5_code == e.data["mt5_code"] == -1
    assert e.mt5_desc and "pipe" in e.mt5_desc


def test_message_arrives_in_the_service_language(service: Service,
                                                 new_service: Callable[..., Service]) -> None:
    # The exception keeps the service's text as it came; only the text follows VARDLEN_LANG.
    english = new_service(env={"VARDLEN_LANG": "en"})
    for svc, text in ((service, "会话 nosuch 不存在"), (english, "session nosuch does not exist")):
        with svc.gate() as gate:
            with pytest.raises(NotFound) as caught:
                gate.shutdown("nosuch")
        assert (caught.value.code, caught.value.message) == (-32002, text)


@pytest.mark.parametrize("token", ["not-the-token", ""], ids=["wrong token", "no token"])
def test_refused_caller(service: Service, token: str | None) -> None:
    with Gate(service.url, token) as gate:
        with pytest.raises(Refused) as caught:
            gate.status()
    e = caught.value
    assert (e.code, e.status) == (-32003, 401) and "Authorization" in e.message


def test_answer_that_is_not_json_rpc() -> None:
    # Something else answering (a proxy's error page), or a result without the members its
    # record needs: a ProtocolError that shows what came, never a KeyError from inside.
    from vardlen_gate import _api
    with pytest.raises(ProtocolError) as caught:
        _api.decode(_api.status(), 502, b"<html>Bad Gateway</html>")
    assert caught.value.code == -32603 and "Bad Gateway" in caught.value.message
    with pytest.raises(ProtocolError):
        _api.decode(_api.status(), 200, b'{"jsonrpc":"2.0","id":1,"result":{"attached":1}}')


def test_bad_parameter_names_the_refused_trade_request_member() -> None:
    from vardlen_gate.errors import error_from_answer
    refused = error_from_answer(
        {"code": -32602, "message": "order_send 缺少必需字段 stoploss（或值非法）"},
        "mt5.order_check", 200)
    assert isinstance(refused, BadParameter) and refused.field == "stoploss"
    for message in ("缺 request", "缺参数 symbol", "未知周期: X7"):
        other = error_from_answer({"code": -32602, "message": message}, "mt5.order_send", 200)
        assert isinstance(other, BadParameter) and other.field is None
