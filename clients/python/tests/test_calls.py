"""Every method through the synchronous client: the typed result holds what the service sent."""

from __future__ import annotations

from typing import Any, Callable

import pytest
from conftest import ACCOUNTS, Service, wait_for

from vardlen_gate import (Account, AttachResult, BadParameter, CheckResult, Deal, Gate,
                          LaunchResult, LogEntry,
                          NotFound, Order, OrderType, Position, QuitResult, Record, Retcode,
                          SendResult, Session, SessionEntry, Status, Symbol, Terminal, Tick,
                          TradeAction, Version)

MAGIC = 4242


def plain(value: Any) -> Any:
    if isinstance(value, Record):
        return value.to_dict()
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


# (method, parameters as sent, the client's call, result type, member holding a list)
READ_CALLS: list[tuple[str, dict[str, Any], Callable[[Session], Any], type, str]] = [
    ("mt5.account_info", {}, lambda s: s.account_info(), Account, ""),
    ("mt5.terminal_info", {}, lambda s: s.terminal_info(), Terminal, ""),
    ("mt5.symbols_total", {}, lambda s: s.symbols_total(), int, ""),
    ("mt5.symbols_get", {}, lambda s: s.symbols_get(), Symbol, "symbols"),
    ("mt5.symbol_info", {"symbol": "XAUUSD"}, lambda s: s.symbol_info("XAUUSD"), Symbol, ""),
    ("mt5.symbol_info_tick", {"symbol": "USDJPY"}, lambda s: s.symbol_info_tick("USDJPY"),
     Tick, ""),
    ("mt5.orders_total", {}, lambda s: s.orders_total(), int, ""),
    ("mt5.orders_get", {"symbol": "EURUSD"}, lambda s: s.orders_get("EURUSD"), Order, "orders"),
    ("mt5.positions_total", {}, lambda s: s.positions_total(), int, ""),
    ("mt5.positions_get", {}, lambda s: s.positions_get(), Position, "positions"),
    ("mt5.history_deals_get", {"from_server_s": 0, "to_server_s": 2**31},
     lambda s: s.history_deals_get(0, 2**31), Deal, "deals"),
]


@pytest.mark.parametrize("method,params,call,kind,member", READ_CALLS,
                         ids=[c[0] for c in READ_CALLS])
def test_read_call_returns_typed_result_equal_to_the_json(
        service: Service, c2: Session, method: str, params: dict[str, Any],
        call: Callable[[Session], Any], kind: type, member: str) -> None:
    raw = service.rpc(method, params, "c2")["result"]
    got = call(c2)
    if member:
        assert isinstance(got, list) and all(isinstance(r, kind) for r in got)
        assert plain(got) == raw[member]
    else:
        assert isinstance(got, kind) and not isinstance(got, bool)
        assert plain(got) == raw


def test_each_session_answers_for_its_own_account(c1: Session, c2: Session) -> None:
    assert c1.account_info().login == ACCOUNTS["c1"][0]
    assert c2.account_info().login == ACCOUNTS["c2"][0]
    assert c2.symbols_total() == len(c2.symbols_get()) == 10


def test_control_methods(gate: Gate, launched: dict[str, LaunchResult]) -> None:
    first = launched["c1"]
    assert isinstance(first, LaunchResult) and first.ok and not first.reused
    assert isinstance(first.terminal, Terminal) and first.terminal.connected
    assert first.boot is not None and first.boot.phase == "authorized"
    assert isinstance(first.boot.log_tail, tuple)

    again = gate.launch("c1", *ACCOUNTS["c1"])
    assert again.reused and again.boot is None and isinstance(again.terminal, Terminal)
    assert "boot" not in again.to_dict() and again.to_dict()["terminal"]["connected"] is True

    status = gate.status()
    assert isinstance(status, Status) and status.sessions >= 2
    version = gate.version()
    assert isinstance(version, Version)
    assert (version.bridge, version.protocol, version.build) == ("vardlen-gate", 1, 4410)

    entries = {e.id: e for e in gate.sessions()}
    assert all(isinstance(e, SessionEntry) for e in entries.values())
    assert entries["c2"].login == ACCOUNTS["c2"][0] and entries["c2"].spawned

    health = gate.health()
    assert health.ok and {"id": "c1", "state": "unwatched"} in health.sessions
    with pytest.raises(BadParameter):  # not kept alive: no account held to restart with
        gate.restart("c1")

    logs = gate.terminal_log()
    assert all(isinstance(e, LogEntry) for e in logs)
    assert any(e.id == "c1" and "authorized on VardlenSim-Demo" in e.text for e in logs)


def test_shutdown_ends_a_session(gate: Gate, service: Service) -> None:
    gate.launch("c3", *ACCOUNTS["c1"])
    assert (service.term_root / "c3" / "vardlen_login.ini").exists()
    assert gate.shutdown("c3", remove_dir=True) is True
    assert "c3" not in {e.id for e in gate.sessions()}
    # remove_dir reached the service: the session's files are gone. (Under Wine the killed
    # terminal can still hold its executable for a moment, so that file is not looked at.)
    assert not (service.term_root / "c3" / "Config").exists()
    assert not (service.term_root / "c3" / "vardlen_login.ini").exists()
    with pytest.raises(NotFound):
        gate.session("c3").account_info()


def test_ids_outside_ascii_and_with_reserved_characters_are_reached(gate: Gate) -> None:
    # The path carries the id percent-encoded; "+" must stay a plus, "%" a percent sign.
    sid = "zü&a+b%41"
    gate.launch(sid, *ACCOUNTS["c1"])
    try:
        assert gate.session(sid).account_info().login == ACCOUNTS["c1"][0]
        assert sid in {e.id for e in gate.sessions()}
    finally:
        gate.shutdown(sid, remove_dir=True)


def test_attach_detach_and_a_call_that_times_out(gate: Gate, service: Service) -> None:
    path = service.start_sim("attached", "--sim-delay=account_info:1000")
    # The simulator is ready once the service can attach to its pipe.
    attached = wait_for(lambda: _try_attach(gate, path), 60, "the simulator's pipe")
    assert isinstance(attached, AttachResult) and attached.ok and attached.build == 4410
    default = gate.session("default")
    # The simulator logs in after its pipe is up, as a terminal connects after it starts.
    wait_for(lambda: attached.terminal.connected or default.terminal_info().connected, 60,
             "the simulator's connection")

    with pytest.raises(TimeoutError):
        default.account_info(timeout=0.2)
    # The timed-out connection was dropped; the next call gets a fresh one.
    assert default.account_info(timeout=30).login == 51234567
    assert gate.detach() is True
    with pytest.raises(NotFound):
        default.terminal_info()


def _try_attach(gate: Gate, path: str) -> AttachResult | None:
    from vardlen_gate import TerminalError
    try:
        return gate.attach(path)
    except TerminalError:
        return None


def test_symbol_select(c2: Session) -> None:
    assert c2.symbol_select("NZDUSD", enable=False) is True
    assert c2.symbol_info("NZDUSD").visible is False
    assert c2.symbol_select("NZDUSD") is True
    assert c2.symbol_info("NZDUSD").visible is True


def _buy(symbol: str = "EURUSD", **extra: Any) -> dict[str, Any]:
    return {"action": TradeAction.DEAL, "symbol": symbol, "volume": 0.1,
            "type": OrderType.BUY, "deviation": 20, "magic": MAGIC, **extra}


def test_market_trade_round_trip(c1: Session) -> None:
    check = c1.order_check(_buy())
    assert isinstance(check, CheckResult) and check.ok and check.margin > 0
    assert check.meaning == "the request would pass"

    sent = c1.order_send(_buy(comment="client test"))
    assert isinstance(sent, SendResult) and sent.ok, sent
    assert sent.retcode == Retcode.DONE and sent.meaning == "request done" and sent.deal > 0
    (position,) = [p for p in c1.positions_get("EURUSD") if p.magic == MAGIC]
    assert (position.ticket, position.type, position.volume) == (sent.order, OrderType.BUY, 0.1)
    assert c1.positions_total() >= 1

    closed = c1.order_send(_buy(type=OrderType.SELL, position=position.ticket))
    assert closed.ok, closed
    assert [p for p in c1.positions_get("EURUSD") if p.magic == MAGIC] == []
    deals = {d.ticket: d for d in c1.history_deals_get(0, 2**31)}
    assert deals[sent.deal].entry == 0 and deals[closed.deal].entry == 1
    assert deals[closed.deal].position_id == position.ticket


def test_pending_order_round_trip(c1: Session) -> None:
    symbol = c1.symbol_info("EURUSD")
    assert symbol.bid is not None and symbol.point is not None
    price = round(symbol.bid - 200 * symbol.point, symbol.digits)
    placed = c1.order_send(_buy(action=TradeAction.PENDING, type=OrderType.BUY_LIMIT,
                                price=price))
    assert placed.ok and placed.retcode == Retcode.PLACED, placed
    (order,) = [o for o in c1.orders_get("EURUSD") if o.ticket == placed.order]
    assert (order.type, order.price_open, order.magic) == (OrderType.BUY_LIMIT, price, MAGIC)
    assert c1.orders_total() >= 1

    removed = c1.order_send({"action": TradeAction.REMOVE, "order": order.ticket})
    assert removed.ok, removed
    assert placed.order not in {o.ticket for o in c1.orders_get()}


@pytest.mark.parametrize("request_,retcode", [
    (_buy(volume=0.001), Retcode.INVALID_VOLUME),
    (_buy(type=7), Retcode.INVALID_ORDER),
    (_buy(symbol="NOPE"), Retcode.INVALID),
    (_buy(volume=90.0), Retcode.NO_MONEY),
], ids=["volume", "type", "symbol", "money"])
def test_refused_trade_is_a_result_with_its_meaning(c1: Session, request_: dict[str, Any],
                                                    retcode: Retcode) -> None:
    sent = c1.order_send(request_)
    assert sent.retcode == retcode and not sent.ok
    assert sent.meaning == retcode.meaning
    check = c1.order_check(request_)
    assert check.retcode == retcode and not check.ok and check.meaning == retcode.meaning


@pytest.mark.parametrize("extra,field", [
    ({"type": "sell"}, "type"),
    ({"type": 1.0}, "type"),
    ({"type": 2**32 + 2}, "type"),
    ({"deviation": -1}, "deviation"),
    ({"sl": "1.0850"}, "sl"),
    ({"comment": 7}, "comment"),
    ({"stoploss": 1.085}, "stoploss"),
    ({"magic": 1.5, "sl": "x"}, "magic"),
], ids=["type text", "type float", "type too wide", "negative deviation", "sl text",
        "comment number", "unknown member", "first in reading order"])
def test_request_not_taken_as_given_raises_naming_the_member(c1: Session, extra: dict[str, Any],
                                                             field: str) -> None:
    before = c1.positions_total()
    for place in (c1.order_check, c1.order_send):
        with pytest.raises(BadParameter) as caught:
            place(_buy(**extra))
        assert caught.value.code == -32602 and caught.value.field == field
        assert field in str(caught.value)
    assert c1.positions_total() == before


def test_quit_ends_the_service(new_service: Callable[..., Service]) -> None:
    svc = new_service(token=None)
    with svc.gate() as gate:
        gate.launch("q1", *ACCOUNTS["c1"])
        assert gate.quit() == QuitResult(ok=True, shutdown=1)
    assert svc.process is not None and svc.process.wait(timeout=60) == 0
