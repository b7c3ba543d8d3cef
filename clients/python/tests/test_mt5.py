"""vardlen_gate.mt5: scripts written for the terminal's documented Python API, run unchanged
against a service of their own (errors come back through last_error, never as exceptions)."""

from __future__ import annotations

import calendar
import os
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Iterator

import pytest
from conftest import ACCOUNTS, Service, free_port, wait_for

import vardlen_gate.mt5 as mt5

LOGIN, PASSWORD, SERVER = ACCOUNTS["c1"]
OTHER_LOGIN, OTHER_PASSWORD, _ = ACCOUNTS["c2"]
UTC = timezone.utc


@pytest.fixture(scope="module")
def svc(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Service]:
    """A service of the module's own, found through VARDLEN_URL and VARDLEN_TOKEN as a
    script finds it; it starts with no session."""
    if not (os.environ.get("VG_SERVICE_EXE") and os.environ.get("VG_SIM_EXE")):
        pytest.skip("VG_SERVICE_EXE and VG_SIM_EXE name no service and simulator to test with")
    service = Service(Path(tmp_path_factory.mktemp("mt5")))
    saved = {k: os.environ.get(k) for k in ("VARDLEN_URL", "VARDLEN_TOKEN")}
    try:
        service.start()
        os.environ["VARDLEN_URL"] = service.url
        os.environ["VARDLEN_TOKEN"] = service.token or ""
        yield service
    finally:
        mt5.shutdown()
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        service.stop()


@pytest.fixture(scope="module")
def connected(svc: Service) -> None:
    assert mt5.initialize(login=LOGIN, password=PASSWORD, server=SERVER), mt5.last_error()


def test_initialize_chooses_the_session_or_says_why_not(svc: Service) -> None:
    assert mt5.account_info() is None
    assert mt5.last_error()[0] == mt5.RES_E_INTERNAL_FAIL_INIT
    # No session yet: nothing to use, and a login alone cannot launch one.
    assert mt5.initialize() is False and mt5.last_error()[0] == mt5.RES_E_NOT_FOUND
    assert mt5.initialize(login=LOGIN) is False
    assert mt5.last_error()[0] == mt5.RES_E_AUTH_FAILED and str(LOGIN) in mt5.last_error()[1]

    assert mt5.initialize(login=LOGIN, password=PASSWORD, server=SERVER) is True
    assert mt5.last_error() == (mt5.RES_S_OK, "Success")
    assert mt5.account_info().login == LOGIN
    sessions = svc.rpc("bridge.sessions")["result"]["sessions"]
    assert [s["id"] for s in sessions] == [str(LOGIN)]

    # shutdown() ends the script's connection only.
    mt5.shutdown()
    assert mt5.terminal_info() is None
    assert [s["id"] for s in svc.rpc("bridge.sessions")["result"]["sessions"]] == [str(LOGIN)]
    assert mt5.initialize() is True and mt5.account_info().login == LOGIN  # the only one
    assert mt5.initialize(login=LOGIN) is True  # now it exists: no password needed
    mt5.shutdown()

    saved = os.environ["VARDLEN_URL"]
    os.environ["VARDLEN_URL"] = "http://127.0.0.1:%d" % free_port()
    try:
        assert mt5.initialize() is False
        assert mt5.last_error()[0] == mt5.RES_E_INTERNAL_FAIL_CONNECT
    finally:
        os.environ["VARDLEN_URL"] = saved


def test_several_sessions_in_one_process(svc: Service, connected: None) -> None:
    other = mt5.session(OTHER_LOGIN, OTHER_PASSWORD, SERVER)
    assert other is not None, mt5.last_error()
    try:
        assert other.account_info().login == OTHER_LOGIN
        assert mt5.account_info().login == LOGIN
        # With two sessions a bare initialize() cannot choose; the old connection stays.
        third = mt5.session()
        assert third is None and mt5.last_error()[0] == mt5.RES_E_INVALID_PARAMS
        assert "2 sessions" in mt5.last_error()[1]
    finally:
        other.shutdown()


def test_a_terminal_attached_by_its_path(svc: Service, connected: None) -> None:
    path = svc.start_sim("attached")
    # The simulator is ready once the service can attach to its pipe and it has logged in.
    attached = wait_for(lambda: mt5.session(path=path), 60, "the simulator's pipe")
    try:
        wait_for(lambda: getattr(attached.terminal_info(), "connected", False), 60,
                 "the simulator's login")
        assert attached.account_info().login == LOGIN
        assert "default" in {s["id"] for s in svc.rpc("bridge.sessions")["result"]["sessions"]}
    finally:
        attached.shutdown()
        svc.rpc("bridge.detach")


def test_records_are_named_tuples_with_the_documented_members(connected: None) -> None:
    account = mt5.account_info()
    assert account.currency == "USD" and account.credit == 0.0
    assert account._asdict()["login"] == LOGIN
    terminal = mt5.terminal_info()
    assert terminal.connected and terminal.build == 4410
    assert mt5.version() == (500, 4410, "")

    symbol = mt5.symbol_info("EURUSD")
    assert (symbol.name, symbol.select, symbol.digits) == ("EURUSD", True, 5)
    assert symbol.spread == round((symbol.ask - symbol.bid) / symbol.point)
    tick = mt5.symbol_info_tick("EURUSD")
    assert tick._fields == ("time", "bid", "ask", "last", "volume", "time_msc", "flags",
                            "volume_real")
    assert (tick.bid, tick.ask) == (symbol.bid, symbol.ask)
    assert mt5.symbols_total() == len(mt5.symbols_get()) == 10


@pytest.mark.parametrize("group,expected", [
    ("*", None),
    ("EUR*", {"EURUSD"}),
    ("*,!*USD*", {"US500"}),
    ("*JPY*, *CHF*", {"USDJPY", "USDCHF"}),
    ("*USD*,!EURUSD,!GBPUSD,!*JPY*", {"USDCHF", "AUDUSD", "USDCAD", "NZDUSD", "XAUUSD",
                                      "BTCUSD"}),
    ("!*", set()),
])
def test_group_masks(connected: None, group: str, expected: set[str] | None) -> None:
    names = {s.name for s in mt5.symbols_get(group=group)}
    assert names == (expected if expected is not None else {s.name for s in mt5.symbols_get()})


def test_bars_to_pandas_and_dates_as_the_server_clock(connected: None) -> None:
    pd = pytest.importorskip("pandas")
    rates = mt5.copy_rates_from_pos("EURUSD", mt5.TIMEFRAME_H1, 0, 100)
    frame = pd.DataFrame(rates)
    frame["time"] = pd.to_datetime(frame["time"], unit="s")
    assert len(frame) == 100 and list(frame.columns)[:5] == ["time", "open", "high", "low",
                                                             "close"]

    # A date is the server's clock written as UTC: aware, naive and seconds mean the same.
    noon = datetime(2025, 3, 12, 12, 0, tzinfo=UTC)
    seconds = calendar.timegm(noon.timetuple())
    bars = mt5.copy_rates_from("EURUSD", mt5.TIMEFRAME_H1, noon, 10)
    assert len(bars) == 10 and int(bars["time"][-1]) == seconds
    assert list(bars["time"]) == [seconds - 3600 * i for i in range(9, -1, -1)]
    assert (mt5.copy_rates_from("EURUSD", mt5.TIMEFRAME_H1, noon.replace(tzinfo=None), 10)
            == bars).all()
    assert (mt5.copy_rates_from("EURUSD", mt5.TIMEFRAME_H1, seconds, 10) == bars).all()
    ranged = mt5.copy_rates_range("EURUSD", mt5.TIMEFRAME_H1, datetime(2025, 3, 12, 3),
                                  noon)
    assert (ranged == bars).all()
    # Across a weekend the window widens until it holds the bars asked for.
    monday = datetime(2025, 3, 10, 1, tzinfo=UTC)
    assert len(mt5.copy_rates_from("EURUSD", mt5.TIMEFRAME_H4, monday, 30)) == 30


def test_ticks_and_their_flags(connected: None) -> None:
    start = datetime(2025, 3, 12, 13, 0, tzinfo=UTC)
    ticks = mt5.copy_ticks_from("EURUSD", start, 50, mt5.COPY_TICKS_ALL)
    assert len(ticks) == 50 and ticks.dtype.names[:3] == ("time", "bid", "ask")
    assert int(ticks["time"][0]) >= calendar.timegm(start.timetuple())
    info = mt5.copy_ticks_from("EURUSD", start, 50, mt5.COPY_TICKS_INFO)
    assert len(info) == 50
    assert all(f & (mt5.TICK_FLAG_BID | mt5.TICK_FLAG_ASK) for f in info["flags"])
    # The simulator's forex ticks carry bid and ask only: no trade tick, read to the end.
    assert len(mt5.copy_ticks_from("EURUSD", start, 50, mt5.COPY_TICKS_TRADE)) == 0
    assert mt5.last_error() == (mt5.RES_S_OK, "Success")
    ranged = mt5.copy_ticks_range("EURUSD", start, datetime(2025, 3, 12, 13, 1, tzinfo=UTC),
                                  mt5.COPY_TICKS_TRADE)
    assert all(f & (mt5.TICK_FLAG_LAST | mt5.TICK_FLAG_VOLUME) for f in ranged["flags"])


def test_market_order_with_sl_tp_then_closed_by_position(connected: None) -> None:
    symbol = "EURUSD"
    point = mt5.symbol_info(symbol).point
    price = mt5.symbol_info_tick(symbol).ask
    request = {
        "action": mt5.TRADE_ACTION_DEAL, "symbol": symbol, "volume": 0.1,
        "type": mt5.ORDER_TYPE_BUY, "price": price, "sl": price - 100 * point,
        "tp": price + 100 * point, "deviation": 20, "magic": 234000,
        "comment": "python script open", "type_time": mt5.ORDER_TIME_GTC,
        "type_filling": mt5.ORDER_FILLING_IOC,
    }
    check = mt5.order_check(request)
    assert check.retcode == 0 and check.request.symbol == symbol
    result = mt5.order_send(request)
    assert result.retcode == mt5.TRADE_RETCODE_DONE, result
    assert result._asdict()["request"].magic == 234000

    (position,) = mt5.positions_get(ticket=result.order)
    assert position.type == mt5.POSITION_TYPE_BUY and position.identifier == position.ticket
    assert (position.sl, position.tp) == (request["sl"], request["tp"])
    assert position.comment == ""  # the service has no position comment
    assert position in mt5.positions_get(symbol=symbol)
    assert position in mt5.positions_get(group="*EUR*")
    assert mt5.positions_get(group="*JPY*") == ()
    assert mt5.positions_total() >= 1

    close = mt5.order_send({
        "action": mt5.TRADE_ACTION_DEAL, "symbol": symbol, "volume": position.volume,
        "type": mt5.ORDER_TYPE_SELL, "position": position.ticket,
        "price": mt5.symbol_info_tick(symbol).bid, "deviation": 20, "magic": 234000,
        "comment": "python script close", "type_time": mt5.ORDER_TIME_GTC,
        "type_filling": mt5.ORDER_FILLING_IOC,
    })
    assert close.retcode == mt5.TRADE_RETCODE_DONE, close
    assert mt5.positions_get(ticket=position.ticket) == ()

    # History with filters: the position's two deals, the closing order's one.
    since, until = datetime(2020, 1, 1), datetime(2030, 1, 1)
    deals = mt5.history_deals_get(position=position.ticket)
    assert [(d.entry, d.type) for d in deals] == [(mt5.DEAL_ENTRY_IN, mt5.DEAL_TYPE_BUY),
                                                  (mt5.DEAL_ENTRY_OUT, mt5.DEAL_TYPE_SELL)]
    assert [d.ticket for d in mt5.history_deals_get(ticket=close.order)] == [close.deal]
    everything = mt5.history_deals_get(since, until)
    assert mt5.history_deals_total(since, until) == len(everything)
    assert {d.ticket for d in deals} <= {d.ticket for d in everything}
    assert all(d.symbol == "EURUSD" for d in mt5.history_deals_get(since, until, group="EUR*"))
    assert mt5.history_deals_get(since, until, group="*JPY*") == ()
    assert any(d.type == mt5.DEAL_TYPE_BALANCE for d in everything)


def test_pending_order_and_its_removal(connected: None) -> None:
    symbol = mt5.symbol_info("EURUSD")
    price = round(symbol.bid - 300 * symbol.point, symbol.digits)
    placed = mt5.order_send({"action": mt5.TRADE_ACTION_PENDING, "symbol": "EURUSD",
                             "volume": 0.1, "type": mt5.ORDER_TYPE_BUY_LIMIT, "price": price,
                             "type_time": mt5.ORDER_TIME_GTC, "magic": 7})
    assert placed.retcode == mt5.TRADE_RETCODE_PLACED, placed
    (order,) = mt5.orders_get(ticket=placed.order)
    assert (order.type, order.price_open, order.magic) == (mt5.ORDER_TYPE_BUY_LIMIT, price, 7)
    assert order.time_setup_msc == order.time_setup * 1000
    assert order in mt5.orders_get(group="EUR*") and mt5.orders_total() >= 1

    removed = mt5.order_send({"action": mt5.TRADE_ACTION_REMOVE, "order": order.ticket})
    assert removed.retcode == mt5.TRADE_RETCODE_DONE, removed
    assert mt5.orders_get(ticket=order.ticket) == ()


FAILURES: list[tuple[str, Any, int, str]] = [
    ("unknown symbol", lambda: mt5.symbol_info("NOPE"), mt5.RES_E_NOT_FOUND, "NOPE"),
    ("unknown timeframe", lambda: mt5.copy_rates_from_pos("EURUSD", 77, 0, 10),
     mt5.RES_E_INVALID_PARAMS, "77"),
    ("bad tick flags", lambda: mt5.copy_ticks_from("EURUSD", 0, 10, 5),
     mt5.RES_E_INVALID_PARAMS, "COPY_TICKS"),
    ("a date that is none", lambda: mt5.copy_rates_range("EURUSD", mt5.TIMEFRAME_H1, "x", 0),
     mt5.RES_E_INVALID_PARAMS, "not a date"),
    ("deals without dates", lambda: mt5.history_deals_get(group="*"),
     mt5.RES_E_INVALID_PARAMS, "date_from"),
    ("a request that is no dict", lambda: mt5.order_send([1, 2]), mt5.RES_E_INVALID_PARAMS,
     "dict"),
    ("order history", lambda: mt5.history_orders_get(datetime(2020, 1, 1), datetime.now()),
     mt5.RES_E_UNSUPPORTED, "history_orders_get"),
    ("margin estimate", lambda: mt5.order_calc_margin(mt5.ORDER_TYPE_BUY, "EURUSD", 1.0, 1.1),
     mt5.RES_E_UNSUPPORTED, "order_calc_margin"),
    ("market depth", lambda: mt5.market_book_get("EURUSD"), mt5.RES_E_UNSUPPORTED,
     "market_book_get"),
]


@pytest.mark.parametrize("what,call,code,text", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_return_none_and_last_error_says_why(connected: None, what: str, call: Any,
                                                      code: int, text: str) -> None:
    assert call() is None
    assert mt5.last_error()[0] == code and text in mt5.last_error()[1]
    assert mt5.symbols_total() == 10 and mt5.last_error() == (mt5.RES_S_OK, "Success")


def test_documented_constant_values() -> None:
    assert (mt5.TIMEFRAME_M1, mt5.TIMEFRAME_H1, mt5.TIMEFRAME_H4, mt5.TIMEFRAME_D1,
            mt5.TIMEFRAME_W1, mt5.TIMEFRAME_MN1) == (1, 16385, 16388, 16408, 32769, 49153)
    assert (mt5.COPY_TICKS_ALL, mt5.COPY_TICKS_INFO, mt5.COPY_TICKS_TRADE) == (-1, 1, 2)
    assert (mt5.TRADE_ACTION_DEAL, mt5.TRADE_ACTION_PENDING, mt5.TRADE_ACTION_REMOVE,
            mt5.TRADE_ACTION_CLOSE_BY) == (1, 5, 8, 10)
    assert (mt5.ORDER_FILLING_FOK, mt5.ORDER_FILLING_IOC, mt5.ORDER_FILLING_RETURN) == (0, 1, 2)
    assert (mt5.TRADE_RETCODE_PLACED, mt5.TRADE_RETCODE_DONE,
            mt5.TRADE_RETCODE_HEDGE_PROHIBITED) == (10008, 10009, 10046)
