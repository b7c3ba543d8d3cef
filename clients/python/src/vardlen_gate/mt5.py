"""The MetaTrader 5 terminal's documented Python API, served by vardlen-gate.

    import vardlen_gate.mt5 as mt5

    if not mt5.initialize(login=51234567, password="demo1234", server="VardlenSim-Demo"):
        print("initialize failed:", mt5.last_error())
    rates = mt5.copy_rates_from_pos("EURUSD", mt5.TIMEFRAME_H1, 0, 100)
    mt5.shutdown()

The functions keep the documented names, positional orders, keyword names and defaults, and
the documented conventions: records are named tuples (``_asdict()``), bars and ticks numpy
structured arrays, and a failure returns None (False for ``initialize``, ``login`` and
``symbol_select``) with ``last_error()`` telling why as ``(code, message)``; nothing raises.

The service is ``VARDLEN_URL`` (default ``http://127.0.0.1:8768``) with ``VARDLEN_TOKEN``.
``initialize()`` without ``login`` uses the service's only session, or attaches the terminal
at ``path``; with ``login`` it launches (or reuses) the session named by the login's decimal
text. ``shutdown()`` closes this script's connection only: sessions and terminals keep
running. :func:`session` opens a further, independent connection (several accounts in one
process); its :class:`Terminal` has the same functions as methods.

Dates are the trade server's clock written as UTC, as the terminal's documentation asks
(``datetime(2025, 3, 12, tzinfo=timezone.utc)``): a naive or UTC datetime, or seconds, goes to
the service as those seconds unchanged, and record times come back the same way. What the
service's methods cannot answer (order history, margin and profit estimates, market depth)
returns None with ``last_error()`` saying so. The porting table in the README lists every
function.
"""

from __future__ import annotations

import calendar
import collections
import datetime as _dt
import math
import re
import threading
from functools import lru_cache
from typing import Any, Callable, Mapping, Optional, TypeVar, Union

from . import _api, tables
from .records import Bar as _Bar, Tick as _TickRecord
from .client import Gate
from .errors import (BadParameter, GateError, MethodNotFound, NotFound, ProtocolError, Refused,
                     TerminalError)

T = TypeVar("T")

#: A date as the terminal's functions take it: a datetime, a date, or seconds.
Date = Union[_dt.datetime, _dt.date, int, float]

# Result codes of last_error().
RES_S_OK = 1
RES_E_FAIL = -1
RES_E_INVALID_PARAMS = -2
RES_E_NO_MEMORY = -3
RES_E_NOT_FOUND = -4
RES_E_INVALID_VERSION = -5
RES_E_AUTH_FAILED = -6
RES_E_UNSUPPORTED = -7
RES_E_AUTO_TRADING_DISABLED = -8
RES_E_INTERNAL_FAIL = -10000
RES_E_INTERNAL_FAIL_SEND = -10001
RES_E_INTERNAL_FAIL_RECEIVE = -10002
RES_E_INTERNAL_FAIL_INIT = -10003
RES_E_INTERNAL_FAIL_CONNECT = -10004
RES_E_INTERNAL_FAIL_TIMEOUT = -10005

# Timeframes.
TIMEFRAME_M1 = 1
TIMEFRAME_M2 = 2
TIMEFRAME_M3 = 3
TIMEFRAME_M4 = 4
TIMEFRAME_M5 = 5
TIMEFRAME_M6 = 6
TIMEFRAME_M10 = 10
TIMEFRAME_M12 = 12
TIMEFRAME_M15 = 15
TIMEFRAME_M20 = 20
TIMEFRAME_M30 = 30
TIMEFRAME_H1 = 1 | 0x4000
TIMEFRAME_H2 = 2 | 0x4000
TIMEFRAME_H3 = 3 | 0x4000
TIMEFRAME_H4 = 4 | 0x4000
TIMEFRAME_H6 = 6 | 0x4000
TIMEFRAME_H8 = 8 | 0x4000
TIMEFRAME_H12 = 12 | 0x4000
TIMEFRAME_D1 = 24 | 0x4000
TIMEFRAME_W1 = 1 | 0x8000
TIMEFRAME_MN1 = 1 | 0xC000

# copy_ticks_* flags and the bits of a tick's flags.
COPY_TICKS_ALL = -1
COPY_TICKS_INFO = 1
COPY_TICKS_TRADE = 2
TICK_FLAG_BID = 0x02
TICK_FLAG_ASK = 0x04
TICK_FLAG_LAST = 0x08
TICK_FLAG_VOLUME = 0x10
TICK_FLAG_BUY = 0x20
TICK_FLAG_SELL = 0x40

# Trade requests.
TRADE_ACTION_DEAL = 1
TRADE_ACTION_PENDING = 5
TRADE_ACTION_SLTP = 6
TRADE_ACTION_MODIFY = 7
TRADE_ACTION_REMOVE = 8
TRADE_ACTION_CLOSE_BY = 10

ORDER_TYPE_BUY = 0
ORDER_TYPE_SELL = 1
ORDER_TYPE_BUY_LIMIT = 2
ORDER_TYPE_SELL_LIMIT = 3
ORDER_TYPE_BUY_STOP = 4
ORDER_TYPE_SELL_STOP = 5
ORDER_TYPE_BUY_STOP_LIMIT = 6
ORDER_TYPE_SELL_STOP_LIMIT = 7
ORDER_TYPE_CLOSE_BY = 8

ORDER_FILLING_FOK = 0
ORDER_FILLING_IOC = 1
ORDER_FILLING_RETURN = 2
ORDER_FILLING_BOC = 3

ORDER_TIME_GTC = 0
ORDER_TIME_DAY = 1
ORDER_TIME_SPECIFIED = 2
ORDER_TIME_SPECIFIED_DAY = 3

ORDER_STATE_STARTED = 0
ORDER_STATE_PLACED = 1
ORDER_STATE_CANCELED = 2
ORDER_STATE_PARTIAL = 3
ORDER_STATE_FILLED = 4
ORDER_STATE_REJECTED = 5
ORDER_STATE_EXPIRED = 6
ORDER_STATE_REQUEST_ADD = 7
ORDER_STATE_REQUEST_MODIFY = 8
ORDER_STATE_REQUEST_CANCEL = 9

ORDER_REASON_CLIENT = 0
ORDER_REASON_MOBILE = 1
ORDER_REASON_WEB = 2
ORDER_REASON_EXPERT = 3
ORDER_REASON_SL = 4
ORDER_REASON_TP = 5
ORDER_REASON_SO = 6

POSITION_TYPE_BUY = 0
POSITION_TYPE_SELL = 1

POSITION_REASON_CLIENT = 0
POSITION_REASON_MOBILE = 1
POSITION_REASON_WEB = 2
POSITION_REASON_EXPERT = 3

DEAL_TYPE_BUY = 0
DEAL_TYPE_SELL = 1
DEAL_TYPE_BALANCE = 2
DEAL_TYPE_CREDIT = 3
DEAL_TYPE_CHARGE = 4
DEAL_TYPE_CORRECTION = 5
DEAL_TYPE_BONUS = 6
DEAL_TYPE_COMMISSION = 7
DEAL_TYPE_COMMISSION_DAILY = 8
DEAL_TYPE_COMMISSION_MONTHLY = 9
DEAL_TYPE_COMMISSION_AGENT_DAILY = 10
DEAL_TYPE_COMMISSION_AGENT_MONTHLY = 11
DEAL_TYPE_INTEREST = 12
DEAL_TYPE_BUY_CANCELED = 13
DEAL_TYPE_SELL_CANCELED = 14
DEAL_DIVIDEND = 15
DEAL_DIVIDEND_FRANKED = 16
DEAL_TAX = 17

DEAL_ENTRY_IN = 0
DEAL_ENTRY_OUT = 1
DEAL_ENTRY_INOUT = 2
DEAL_ENTRY_OUT_BY = 3

DEAL_REASON_CLIENT = 0
DEAL_REASON_MOBILE = 1
DEAL_REASON_WEB = 2
DEAL_REASON_EXPERT = 3
DEAL_REASON_SL = 4
DEAL_REASON_TP = 5
DEAL_REASON_SO = 6
DEAL_REASON_ROLLOVER = 7
DEAL_REASON_VMARGIN = 8
DEAL_REASON_SPLIT = 9

ACCOUNT_TRADE_MODE_DEMO = 0
ACCOUNT_TRADE_MODE_CONTEST = 1
ACCOUNT_TRADE_MODE_REAL = 2
ACCOUNT_STOPOUT_MODE_PERCENT = 0
ACCOUNT_STOPOUT_MODE_MONEY = 1
ACCOUNT_MARGIN_MODE_RETAIL_NETTING = 0
ACCOUNT_MARGIN_MODE_EXCHANGE = 1
ACCOUNT_MARGIN_MODE_RETAIL_HEDGING = 2

SYMBOL_TRADE_MODE_DISABLED = 0
SYMBOL_TRADE_MODE_LONGONLY = 1
SYMBOL_TRADE_MODE_SHORTONLY = 2
SYMBOL_TRADE_MODE_CLOSEONLY = 3
SYMBOL_TRADE_MODE_FULL = 4
SYMBOL_TRADE_EXECUTION_REQUEST = 0
SYMBOL_TRADE_EXECUTION_INSTANT = 1
SYMBOL_TRADE_EXECUTION_MARKET = 2
SYMBOL_TRADE_EXECUTION_EXCHANGE = 3

BOOK_TYPE_SELL = 1
BOOK_TYPE_BUY = 2
BOOK_TYPE_SELL_MARKET = 3
BOOK_TYPE_BUY_MARKET = 4

TRADE_RETCODE_REQUOTE = 10004
TRADE_RETCODE_REJECT = 10006
TRADE_RETCODE_CANCEL = 10007
TRADE_RETCODE_PLACED = 10008
TRADE_RETCODE_DONE = 10009
TRADE_RETCODE_DONE_PARTIAL = 10010
TRADE_RETCODE_ERROR = 10011
TRADE_RETCODE_TIMEOUT = 10012
TRADE_RETCODE_INVALID = 10013
TRADE_RETCODE_INVALID_VOLUME = 10014
TRADE_RETCODE_INVALID_PRICE = 10015
TRADE_RETCODE_INVALID_STOPS = 10016
TRADE_RETCODE_TRADE_DISABLED = 10017
TRADE_RETCODE_MARKET_CLOSED = 10018
TRADE_RETCODE_NO_MONEY = 10019
TRADE_RETCODE_PRICE_CHANGED = 10020
TRADE_RETCODE_PRICE_OFF = 10021
TRADE_RETCODE_INVALID_EXPIRATION = 10022
TRADE_RETCODE_ORDER_CHANGED = 10023
TRADE_RETCODE_TOO_MANY_REQUESTS = 10024
TRADE_RETCODE_NO_CHANGES = 10025
TRADE_RETCODE_SERVER_DISABLES_AT = 10026
TRADE_RETCODE_CLIENT_DISABLES_AT = 10027
TRADE_RETCODE_LOCKED = 10028
TRADE_RETCODE_FROZEN = 10029
TRADE_RETCODE_INVALID_FILL = 10030
TRADE_RETCODE_CONNECTION = 10031
TRADE_RETCODE_ONLY_REAL = 10032
TRADE_RETCODE_LIMIT_ORDERS = 10033
TRADE_RETCODE_LIMIT_VOLUME = 10034
TRADE_RETCODE_INVALID_ORDER = 10035
TRADE_RETCODE_POSITION_CLOSED = 10036
TRADE_RETCODE_INVALID_CLOSE_VOLUME = 10038
TRADE_RETCODE_CLOSE_ORDER_EXIST = 10039
TRADE_RETCODE_LIMIT_POSITIONS = 10040
TRADE_RETCODE_REJECT_CANCEL = 10041
TRADE_RETCODE_LONG_ONLY = 10042
TRADE_RETCODE_SHORT_ONLY = 10043
TRADE_RETCODE_CLOSE_ONLY = 10044
TRADE_RETCODE_FIFO_CLOSE = 10045
TRADE_RETCODE_HEDGE_PROHIBITED = 10046

# The service's timeframe names, and each timeframe's length (for copy_rates_from's window).
_TIMEFRAMES: dict[int, tuple[str, int]] = {
    TIMEFRAME_M1: ("M1", 60), TIMEFRAME_M2: ("M2", 120), TIMEFRAME_M3: ("M3", 180),
    TIMEFRAME_M4: ("M4", 240), TIMEFRAME_M5: ("M5", 300), TIMEFRAME_M6: ("M6", 360),
    TIMEFRAME_M10: ("M10", 600), TIMEFRAME_M12: ("M12", 720), TIMEFRAME_M15: ("M15", 900),
    TIMEFRAME_M20: ("M20", 1200), TIMEFRAME_M30: ("M30", 1800), TIMEFRAME_H1: ("H1", 3600),
    TIMEFRAME_H2: ("H2", 7200), TIMEFRAME_H3: ("H3", 10800), TIMEFRAME_H4: ("H4", 14400),
    TIMEFRAME_H6: ("H6", 21600), TIMEFRAME_H8: ("H8", 28800), TIMEFRAME_H12: ("H12", 43200),
    TIMEFRAME_D1: ("D1", 86400), TIMEFRAME_W1: ("W1", 604800),
    TIMEFRAME_MN1: ("MN1", 31 * 86400),
}

# The far end of "all of history" for the history functions without dates.
_HISTORY_END = 2**31


# Records: named tuples with the documented members. A member the service does not have
# holds its type's zero (0, 0.0, "" or False); the README's porting table lists them.

def _record(name: str, spec: str) -> tuple[Any, dict[str, Any]]:
    zero = {"i": 0, "f": 0.0, "s": "", "b": False, "r": None}
    fields = [item.split(":") for item in spec.split()]
    return collections.namedtuple(name, [f for f, _ in fields]), {f: zero[k] for f, k in fields}


AccountInfo, _ACCOUNT = _record("AccountInfo", """
    login:i trade_mode:i leverage:i limit_orders:i margin_so_mode:i trade_allowed:b
    trade_expert:b margin_mode:i currency_digits:i fifo_close:b balance:f credit:f profit:f
    equity:f margin:f margin_free:f margin_level:f margin_so_call:f margin_so_so:f
    margin_initial:f margin_maintenance:f assets:f liabilities:f commission_blocked:f name:s
    server:s currency:s company:s""")
TerminalInfo, _TERMINAL = _record("TerminalInfo", """
    community_account:b community_connection:b connected:b dlls_allowed:b trade_allowed:b
    tradeapi_disabled:b email_enabled:b ftp_enabled:b notifications_enabled:b mqid:b build:i
    maxbars:i codepage:i ping_last:i community_balance:f retransmission:f company:s name:s
    language:s path:s data_path:s commondata_path:s""")
SymbolInfo, _SYMBOL = _record("SymbolInfo", """
    custom:b chart_mode:i select:b visible:b session_deals:i session_buy_orders:i
    session_sell_orders:i volume:i volumehigh:i volumelow:i time:i digits:i spread:i
    spread_float:b ticks_bookdepth:i trade_calc_mode:i trade_mode:i start_time:i
    expiration_time:i trade_stops_level:i trade_freeze_level:i trade_exemode:i swap_mode:i
    swap_rollover3days:i margin_hedged_use_leg:b expiration_mode:i filling_mode:i order_mode:i
    order_gtc_mode:i option_mode:i option_right:i bid:f bidhigh:f bidlow:f ask:f askhigh:f
    asklow:f last:f lasthigh:f lastlow:f volume_real:f volumehigh_real:f volumelow_real:f
    option_strike:f point:f trade_tick_value:f trade_tick_value_profit:f
    trade_tick_value_loss:f trade_tick_size:f trade_contract_size:f trade_accrued_interest:f
    trade_face_value:f trade_liquidity_rate:f volume_min:f volume_max:f volume_step:f
    volume_limit:f swap_long:f swap_short:f margin_initial:f margin_maintenance:f
    session_volume:f session_turnover:f session_interest:f session_buy_orders_volume:f
    session_sell_orders_volume:f session_open:f session_close:f session_aw:f
    session_price_settlement:f session_price_limit_min:f session_price_limit_max:f
    margin_hedged:f price_change:f price_volatility:f price_theoretical:f
    price_greeks_delta:f price_greeks_theta:f price_greeks_gamma:f price_greeks_vega:f
    price_greeks_rho:f price_greeks_omega:f price_sensitivity:f basis:s category:s
    currency_base:s currency_profit:s currency_margin:s bank:s description:s exchange:s
    formula:s isin:s name:s page:s path:s""")
Tick, _TICK = _record("Tick", "time:i bid:f ask:f last:f volume:i time_msc:i flags:i "
                              "volume_real:f")
TradeOrder, _ORDER = _record("TradeOrder", """
    ticket:i time_setup:i time_setup_msc:i time_done:i time_done_msc:i time_expiration:i
    type:i type_time:i type_filling:i state:i magic:i position_id:i position_by_id:i reason:i
    volume_initial:f volume_current:f price_open:f sl:f tp:f price_current:f
    price_stoplimit:f symbol:s comment:s external_id:s""")
TradePosition, _POSITION = _record("TradePosition", """
    ticket:i time:i time_msc:i time_update:i time_update_msc:i type:i magic:i identifier:i
    reason:i volume:f price_open:f sl:f tp:f price_current:f swap:f profit:f symbol:s
    comment:s external_id:s""")
TradeDeal, _DEAL = _record("TradeDeal", """
    ticket:i order:i time:i time_msc:i type:i entry:i magic:i position_id:i reason:i volume:f
    price:f commission:f swap:f profit:f fee:f symbol:s comment:s external_id:s""")
TradeRequest, _REQUEST = _record("TradeRequest", """
    action:i magic:i order:i symbol:s volume:f price:f stoplimit:f sl:f tp:f deviation:i
    type:i type_filling:i type_time:i expiration:i comment:s position:i position_by:i""")
OrderCheckResult, _CHECK = _record("OrderCheckResult", """
    retcode:i balance:f equity:f profit:f margin:f margin_free:f margin_level:f comment:s
    request:r""")
OrderSendResult, _SEND = _record("OrderSendResult", """
    retcode:i deal:i order:i volume:f price:f bid:f ask:f comment:s request_id:i
    retcode_external:i request:r""")


def _make(kind: Any, zeros: Mapping[str, Any], obj: Mapping[str, Any],
          **known: Any) -> tuple[Any, ...]:
    values = []
    for name, zero in zeros.items():
        value = known[name] if name in known else obj.get(name, zero)
        if value is None and isinstance(zero, float):
            value = math.nan  # the service's null: not a finite number
        values.append(value)
    record: tuple[Any, ...] = kind._make(values)
    return record


def _symbol(obj: Mapping[str, Any]) -> Any:
    bid, ask, point = obj.get("bid"), obj.get("ask"), obj.get("point")
    spread = 0
    if isinstance(bid, float) and isinstance(ask, float) and isinstance(point, float) and point:
        spread = round((ask - bid) / point)
    return _make(SymbolInfo, _SYMBOL, obj, name=obj["symbol"], select=obj["visible"],
                 filling_mode=obj["trade_fill_flags"], spread=spread,
                 trade_tick_value_profit=obj["trade_tick_value"],
                 trade_tick_value_loss=obj["trade_tick_value"])


def _order(obj: Mapping[str, Any]) -> Any:
    return _make(TradeOrder, _ORDER, obj, time_setup_msc=obj["time_setup"] * 1000)


def _position(obj: Mapping[str, Any]) -> Any:
    # The service has the open time only: the position counts as not changed since.
    return _make(TradePosition, _POSITION, obj, time_msc=obj["time"] * 1000,
                 time_update=obj["time"], time_update_msc=obj["time"] * 1000,
                 identifier=obj["ticket"])


def _request(request: Mapping[str, Any]) -> Any:
    return _make(TradeRequest, _REQUEST, request)


def server_seconds(value: Date) -> int:
    """Seconds of the trade server's clock of a date as the terminal's functions take it:
    a naive datetime or a ``date`` is read as UTC, an aware datetime converted to UTC."""
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None and value.utcoffset() is not None:
            return int(value.timestamp())
        return calendar.timegm(value.timetuple())
    if isinstance(value, _dt.date):
        return calendar.timegm(value.timetuple())
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("not a date: %r" % (value,))
    return int(value)


@lru_cache(maxsize=64)
def _mask(pattern: str) -> re.Pattern[str]:
    return re.compile(".*".join(re.escape(p) for p in pattern.split("*")), re.IGNORECASE)


def group_filter(group: str) -> Callable[[str], bool]:
    """Whether a symbol name passes a ``group`` mask: comma-separated conditions applied in
    order, ``*`` for any text, ``!`` before a condition to exclude what it matches
    (``"*,!*USD*"``: everything but what contains USD). A condition without ``*`` names one
    symbol; letter case does not count."""
    conditions = [c.strip() for c in group.split(",") if c.strip()]
    compiled = [(c.startswith("!"), _mask(c.lstrip("!").strip())) for c in conditions]

    def passes(name: str) -> bool:
        chosen = False
        for exclude, pattern in compiled:
            if pattern.fullmatch(name):
                chosen = not exclude
        return chosen
    return passes


def _tick_filter(flags: int) -> Optional[int]:
    if flags == COPY_TICKS_INFO:
        return TICK_FLAG_BID | TICK_FLAG_ASK
    if flags == COPY_TICKS_TRADE:
        return TICK_FLAG_LAST | TICK_FLAG_VOLUME
    if flags == COPY_TICKS_ALL:
        return None
    raise ValueError("flags must be COPY_TICKS_ALL, COPY_TICKS_INFO or COPY_TICKS_TRADE")


class _Failure(Exception):
    """A failure of this module's own, with the code last_error() reports."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(code, message)
        self.code, self.message = code, message


def _error_code(error: BaseException) -> tuple[int, str]:
    if isinstance(error, _Failure):
        return error.code, error.message
    if isinstance(error, GateError):
        text = error.message or str(error)
        if isinstance(error, TerminalError) and error.mt5_code is not None:
            return error.mt5_code, error.mt5_desc or text
        if isinstance(error, BadParameter):
            return RES_E_INVALID_PARAMS, text
        if isinstance(error, NotFound):
            return RES_E_NOT_FOUND, text
        if isinstance(error, Refused):
            return RES_E_AUTH_FAILED, text
        if isinstance(error, MethodNotFound):
            return RES_E_UNSUPPORTED, text
        if isinstance(error, ProtocolError):
            return RES_E_INTERNAL_FAIL_RECEIVE, text
        if isinstance(error, OSError):  # ConnectionFailed and its time-out
            return _os_error_code(error), text
        return RES_E_FAIL, text
    if isinstance(error, OSError):
        return _os_error_code(error), "%s: %s" % (type(error).__name__, error)
    if isinstance(error, (TypeError, ValueError)):
        return RES_E_INVALID_PARAMS, str(error)
    if isinstance(error, ImportError):
        return RES_E_UNSUPPORTED, str(error)
    return RES_E_FAIL, "%s: %s" % (type(error).__name__, error)


def _os_error_code(error: OSError) -> int:
    if isinstance(error, TimeoutError):
        return RES_E_INTERNAL_FAIL_TIMEOUT
    if isinstance(error, ConnectionRefusedError) or isinstance(
            error.__cause__, ConnectionRefusedError):
        return RES_E_INTERNAL_FAIL_CONNECT
    return RES_E_INTERNAL_FAIL_SEND


def _not_initialized() -> _Failure:
    return _Failure(RES_E_INTERNAL_FAIL_INIT, "not initialized: call initialize() first")


class Terminal:
    """One connection to a session of the service, with the module's functions as methods
    and a ``last_error()`` of its own (per thread). The module's functions use one default
    instance; :func:`session` makes more."""

    def __init__(self, url: Optional[str] = None, token: Optional[str] = None) -> None:
        self._url = url
        self._token = token
        self._gate: Optional[Gate[Any, Any]] = None
        self._id: Optional[str] = None
        self._errors = threading.local()

    def __repr__(self) -> str:
        return "mt5.Terminal(%r, session=%r)" % (self._url, self._id)

    # Plumbing: every function answers a value or its failure value, never an exception.

    def _fail(self, error: BaseException) -> None:
        self._errors.value = _error_code(error)

    def _do(self, work: Callable[[], T]) -> Optional[T]:
        try:
            value = work()
        except (GateError, OSError, _Failure, TypeError, ValueError, KeyError,
                ImportError) as e:
            self._fail(e)
            return None
        self._errors.value = (RES_S_OK, "Success")
        return value

    def _call(self, method: str, params: Mapping[str, Any], convert: Callable[[Any], T],
              resend: bool = True, npy: Optional[Callable[[bytearray], T]] = None) -> T:
        if self._gate is None:
            raise _not_initialized()
        return self._gate._run(_api.Call(method, dict(params), convert, resend, npy=npy),
                               self._id, None)

    def _missing(self, name: str) -> None:
        self._fail(_Failure(RES_E_UNSUPPORTED, "%s is not available through vardlen-gate: the "
                                               "service has no method that answers it" % name))

    # Connection.

    def initialize(self, path: Optional[str] = None, *, login: Optional[int] = None,
                   password: Optional[str] = None, server: Optional[str] = None,
                   timeout: Optional[int] = None, portable: bool = False) -> bool:
        """Connect to the service and choose the session: the one of ``login`` (launched
        with ``password`` and ``server`` when given), else the terminal at ``path``
        (attached), else the service's only session. ``timeout`` (ms) bounds a launch's
        stages; ``portable`` has no meaning here."""
        def work() -> bool:
            self._close()
            gate = Gate(self._url, self._token)  # None: VARDLEN_URL, VARDLEN_TOKEN
            try:
                self._id = self._choose(gate, path, login, password, server, timeout)
            except BaseException:
                gate.close()
                raise
            self._gate = gate
            return True
        return bool(self._do(work))

    def _choose(self, gate: Gate[Any, Any], path: Optional[str], login: Optional[int],
                password: Optional[str], server: Optional[str],
                timeout: Optional[int]) -> str:
        if login is not None:
            if isinstance(login, bool) or not isinstance(login, int):
                raise _Failure(RES_E_INVALID_PARAMS, "login must be an integer")
            return self._session_of(gate, login, password, server, timeout)
        if path is not None:
            gate.attach(path)
            return "default"
        ids = [e.id for e in gate.sessions()]
        if len(ids) == 1:
            return ids[0]
        if not ids:
            raise _Failure(RES_E_NOT_FOUND, "the service has no session: pass login=, "
                                            "password= and server= to launch one")
        raise _Failure(RES_E_INVALID_PARAMS, "the service has %d sessions (%s): pass login= "
                                             "to choose one" % (len(ids), ", ".join(ids)))

    @staticmethod
    def _session_of(gate: Gate[Any, Any], login: int, password: Optional[str],
                    server: Optional[str], timeout: Optional[int]) -> str:
        id = str(login)
        if password is not None and server is not None:
            gate.launch(id, login, password, server, timeout)  # reuses a healthy session
            return id
        if any(e.id == id for e in gate.sessions()):
            return id
        raise _Failure(RES_E_AUTH_FAILED, "no session %s: pass password= and server= to "
                                          "launch it" % id)

    def login(self, login: int, password: Optional[str] = None,
              server: Optional[str] = None, timeout: Optional[int] = None) -> bool:
        """Switch to the session of ``login`` (launching it with ``password`` and
        ``server``)."""
        def work() -> bool:
            if self._gate is None:
                raise _not_initialized()
            self._id = self._session_of(self._gate, login, password, server, timeout)
            return True
        return bool(self._do(work))

    def _close(self) -> None:
        gate, self._gate, self._id = self._gate, None, None
        if gate is not None:
            gate.close()

    def shutdown(self) -> None:
        """Close this connection. The session and its terminal keep running."""
        self._close()
        self._errors.value = (RES_S_OK, "Success")

    def last_error(self) -> tuple[int, str]:
        """``(code, message)`` of this thread's last call: ``(1, "Success")`` after a call
        that worked."""
        value: tuple[int, str] = getattr(self._errors, "value", (RES_S_OK, "Success"))
        return value

    def version(self) -> Optional[tuple[int, int, str]]:
        """``(500, build, release date)``; the release date is not known here ("")."""
        return self._do(lambda: (500, self._call("mt5.terminal_info", {},
                                                 lambda r: int(r["build"])), ""))

    # Account, terminal and symbols.

    def account_info(self) -> Any:
        return self._do(lambda: self._call("mt5.account_info", {},
                                           lambda r: _make(AccountInfo, _ACCOUNT, r)))

    def terminal_info(self) -> Any:
        return self._do(lambda: self._call("mt5.terminal_info", {},
                                           lambda r: _make(TerminalInfo, _TERMINAL, r)))

    def symbols_total(self) -> Optional[int]:
        return self._do(lambda: self._call("mt5.symbols_total", {}, int))

    def symbols_get(self, group: Optional[str] = None) -> Optional[tuple[Any, ...]]:
        def work() -> tuple[Any, ...]:
            symbols = self._call("mt5.symbols_get", {},
                                 lambda r: [_symbol(s) for s in r["symbols"]])
            passes = group_filter(group) if group else None
            return tuple(s for s in symbols if passes is None or passes(s.name))
        return self._do(work)

    def symbol_info(self, symbol: str) -> Any:
        return self._do(lambda: self._call("mt5.symbol_info", {"symbol": symbol}, _symbol))

    def symbol_info_tick(self, symbol: str) -> Any:
        return self._do(lambda: self._call("mt5.symbol_info_tick", {"symbol": symbol},
                                           lambda r: _make(Tick, _TICK, r)))

    def symbol_select(self, symbol: str, enable: Optional[bool] = None) -> bool:
        return bool(self._do(lambda: self._call(
            "mt5.symbol_select", {"symbol": symbol, "enable": enable is not False},
            lambda r: bool(r["ok"]))))

    # Bars and ticks.

    @staticmethod
    def _tf(timeframe: int) -> tuple[str, int]:
        found = _TIMEFRAMES.get(timeframe)
        if found is None:
            raise _Failure(RES_E_INVALID_PARAMS, "unknown timeframe %r" % (timeframe,))
        return found

    def _table(self, method: str, params: Mapping[str, Any], kind: Any, member: str) -> Any:
        if not tables.have_numpy():
            raise ImportError("bars and ticks need numpy (python3-numpy)")
        return self._call(method, params, lambda r: tables.rows_to_array(kind, r[member]),
                          npy=lambda b: tables.npy_to_array(kind, b))

    def copy_rates_from(self, symbol: str, timeframe: int, date_from: Date,
                        count: int) -> Any:
        """``count`` bars opened at or before ``date_from``, oldest first."""
        def work() -> Any:
            tf, seconds = self._tf(timeframe)
            end = server_seconds(date_from)
            if count <= 0:
                raise _Failure(RES_E_INVALID_PARAMS, "count must be positive")
            # A window of twice the bars' time (closed hours and weekends have none), widened
            # until it holds count bars or reaches the start of the history.
            span = 2 * count * seconds + 7 * 86400
            while True:
                start = max(0, end - span)
                bars = self._table("mt5.copy_rates_range", {"symbol": symbol, "tf": tf,
                                                            "from_server_s": start,
                                                            "to_server_s": end},
                                   _Bar, "bars")
                if len(bars) >= count or start == 0:
                    return bars[-count:]
                span *= 4
        return self._do(work)

    def copy_rates_from_pos(self, symbol: str, timeframe: int, start_pos: int,
                            count: int) -> Any:
        def work() -> Any:
            tf, _ = self._tf(timeframe)
            return self._table("mt5.copy_rates_from_pos", {"symbol": symbol, "tf": tf,
                                                           "start_pos": start_pos,
                                                           "count": count},
                               _Bar, "bars")
        return self._do(work)

    def copy_rates_range(self, symbol: str, timeframe: int, date_from: Date,
                         date_to: Date) -> Any:
        def work() -> Any:
            tf, _ = self._tf(timeframe)
            return self._table("mt5.copy_rates_range", {
                "symbol": symbol, "tf": tf, "from_server_s": server_seconds(date_from),
                "to_server_s": server_seconds(date_to)}, _Bar, "bars")
        return self._do(work)

    def copy_ticks_from(self, symbol: str, date_from: Date, count: int, flags: int) -> Any:
        """``count`` ticks at or after ``date_from`` of the kind ``flags`` chooses."""
        def work() -> Any:
            wanted = _tick_filter(flags)
            start = server_seconds(date_from)
            ticks = self._table("mt5.copy_ticks_from", {"symbol": symbol,
                                                        "from_server_s": start,
                                                        "count": count}, _TickRecord, "ticks")
            if wanted is None:
                return ticks
            import numpy as np
            kept = [ticks[(ticks["flags"] & wanted) != 0]]
            got = len(kept[0])
            # Fewer of the wanted kind than asked for: read on after the last tick seen, in
            # pages that grow, until there are enough or the history ends.
            page = count
            while got < count and len(ticks) == page:
                last_msc = int(ticks["time_msc"][-1])
                page = min(page * 2, 100_000)
                ticks = self._table("mt5.copy_ticks_from", {
                    "symbol": symbol, "from_server_s": last_msc // 1000, "count": page},
                    _TickRecord, "ticks")
                fresh = ticks[ticks["time_msc"] > last_msc]
                if len(fresh) == 0:
                    break
                more = fresh[(fresh["flags"] & wanted) != 0]
                kept.append(more)
                got += len(more)
            return np.concatenate(kept)[:count]
        return self._do(work)

    def copy_ticks_range(self, symbol: str, date_from: Date, date_to: Date,
                         flags: int) -> Any:
        def work() -> Any:
            wanted = _tick_filter(flags)
            ticks = self._table("mt5.copy_ticks_range", {
                "symbol": symbol, "from_server_s": server_seconds(date_from),
                "to_server_s": server_seconds(date_to)}, _TickRecord, "ticks")
            return ticks if wanted is None else ticks[(ticks["flags"] & wanted) != 0]
        return self._do(work)

    # Orders, positions and deals.

    def _chosen(self, method: str, member: str, convert: Callable[[Any], Any],
                symbol: Optional[str], group: Optional[str], ticket: Optional[int],
                ticket_member: str = "ticket") -> tuple[Any, ...]:
        if sum(x is not None for x in (symbol, group, ticket)) > 1:
            raise _Failure(RES_E_INVALID_PARAMS, "give one of symbol=, group= and ticket=")
        params = {} if symbol is None else {"symbol": symbol}
        rows = self._call(method, params, lambda r: list(r[member]))
        passes = group_filter(group) if group is not None else None
        return tuple(convert(row) for row in rows
                     if (passes is None or passes(row["symbol"]))
                     and (ticket is None or row[ticket_member] == ticket))

    def orders_total(self) -> Optional[int]:
        return self._do(lambda: self._call("mt5.orders_total", {}, int))

    def orders_get(self, symbol: Optional[str] = None, group: Optional[str] = None,
                   ticket: Optional[int] = None) -> Optional[tuple[Any, ...]]:
        return self._do(lambda: self._chosen("mt5.orders_get", "orders", _order, symbol, group,
                                             ticket))

    def positions_total(self) -> Optional[int]:
        return self._do(lambda: self._call("mt5.positions_total", {}, int))

    def positions_get(self, symbol: Optional[str] = None, group: Optional[str] = None,
                      ticket: Optional[int] = None) -> Optional[tuple[Any, ...]]:
        return self._do(lambda: self._chosen("mt5.positions_get", "positions", _position,
                                             symbol, group, ticket))

    def _deals(self, date_from: Optional[Date], date_to: Optional[Date],
               group: Optional[str], ticket: Optional[int],
               position: Optional[int]) -> tuple[Any, ...]:
        if ticket is None and position is None and (date_from is None or date_to is None):
            raise _Failure(RES_E_INVALID_PARAMS, "give date_from and date_to, or ticket= or "
                                                 "position=")
        start = 0 if date_from is None else server_seconds(date_from)
        end = _HISTORY_END if date_to is None else server_seconds(date_to)
        rows = self._call("mt5.history_deals_get", {"from_server_s": start,
                                                    "to_server_s": end},
                          lambda r: list(r["deals"]))
        passes = group_filter(group) if group is not None else None
        return tuple(_make(TradeDeal, _DEAL, row) for row in rows
                     if (passes is None or passes(row["symbol"]))
                     and (ticket is None or row["order"] == ticket)
                     and (position is None or row["position_id"] == position))

    def history_deals_total(self, date_from: Date, date_to: Date) -> Optional[int]:
        return self._do(lambda: len(self._deals(date_from, date_to, None, None, None)))

    def history_deals_get(self, date_from: Optional[Date] = None,
                          date_to: Optional[Date] = None, group: Optional[str] = None,
                          ticket: Optional[int] = None,
                          position: Optional[int] = None) -> Optional[tuple[Any, ...]]:
        """Deals between the dates (of the symbols ``group`` passes), or every deal of the
        order ``ticket`` or of the position ``position``."""
        return self._do(lambda: self._deals(date_from, date_to, group, ticket, position))

    # Trades.

    @staticmethod
    def _plain(request: Mapping[str, Any]) -> dict[str, Any]:
        if not isinstance(request, Mapping):
            raise TypeError("the request must be a dict")
        return {k: (v.item() if hasattr(v, "item") else v) for k, v in request.items()}

    def order_check(self, request: Mapping[str, Any]) -> Any:
        def work() -> Any:
            plain = self._plain(request)
            return self._call("mt5.order_check", {"request": plain},
                              lambda r: _make(OrderCheckResult, _CHECK, r,
                                              request=_request(plain)))
        return self._do(work)

    def order_send(self, request: Mapping[str, Any]) -> Any:
        """Place the request; a refused trade is a result with its retcode. Never sent
        twice."""
        def work() -> Any:
            plain = self._plain(request)
            return self._call("mt5.order_send", {"request": plain},
                              lambda r: _make(OrderSendResult, _SEND, r,
                                              request=_request(plain)), resend=False)
        return self._do(work)

    # What the service's methods cannot answer.

    def history_orders_total(self, date_from: Date, date_to: Date) -> Optional[int]:
        self._missing("history_orders_total")
        return None

    def history_orders_get(self, date_from: Optional[Date] = None,
                           date_to: Optional[Date] = None, group: Optional[str] = None,
                           ticket: Optional[int] = None,
                           position: Optional[int] = None) -> Optional[tuple[Any, ...]]:
        self._missing("history_orders_get")
        return None

    def order_calc_margin(self, action: int, symbol: str, volume: float,
                          price: float) -> Optional[float]:
        self._missing("order_calc_margin")
        return None

    def order_calc_profit(self, action: int, symbol: str, volume: float, price_open: float,
                          price_close: float) -> Optional[float]:
        self._missing("order_calc_profit")
        return None

    def market_book_add(self, symbol: str) -> bool:
        self._missing("market_book_add")
        return False

    def market_book_get(self, symbol: str) -> Optional[tuple[Any, ...]]:
        self._missing("market_book_get")
        return None

    def market_book_release(self, symbol: str) -> bool:
        self._missing("market_book_release")
        return False


_default = Terminal()


def session(login: Optional[int] = None, password: Optional[str] = None,
            server: Optional[str] = None, *, path: Optional[str] = None,
            timeout: Optional[int] = None, url: Optional[str] = None,
            token: Optional[str] = None) -> Optional[Terminal]:
    """A further connection, initialized as :func:`initialize` does, for one more session
    in the same process (``url`` and ``token`` default to ``VARDLEN_URL`` and
    ``VARDLEN_TOKEN``). None when it fails, with :func:`last_error` saying why."""
    terminal = Terminal(url, token)
    if terminal.initialize(path, login=login, password=password, server=server,
                           timeout=timeout):
        _default._errors.value = (RES_S_OK, "Success")
        return terminal
    _default._errors.value = terminal.last_error()
    return None


def initialize(path: Optional[str] = None, *, login: Optional[int] = None,
               password: Optional[str] = None, server: Optional[str] = None,
               timeout: Optional[int] = None, portable: bool = False) -> bool:
    """Connect to the service; see :meth:`Terminal.initialize`."""
    return _default.initialize(path, login=login, password=password, server=server,
                               timeout=timeout, portable=portable)


def login(login: int, password: Optional[str] = None, server: Optional[str] = None,
          timeout: Optional[int] = None) -> bool:
    return _default.login(login, password, server, timeout)


def shutdown() -> None:
    _default.shutdown()


def last_error() -> tuple[int, str]:
    return _default.last_error()


def version() -> Optional[tuple[int, int, str]]:
    return _default.version()


def account_info() -> Any:
    return _default.account_info()


def terminal_info() -> Any:
    return _default.terminal_info()


def symbols_total() -> Optional[int]:
    return _default.symbols_total()


def symbols_get(group: Optional[str] = None) -> Optional[tuple[Any, ...]]:
    return _default.symbols_get(group)


def symbol_info(symbol: str) -> Any:
    return _default.symbol_info(symbol)


def symbol_info_tick(symbol: str) -> Any:
    return _default.symbol_info_tick(symbol)


def symbol_select(symbol: str, enable: Optional[bool] = None) -> bool:
    return _default.symbol_select(symbol, enable)


def copy_rates_from(symbol: str, timeframe: int, date_from: Date, count: int) -> Any:
    return _default.copy_rates_from(symbol, timeframe, date_from, count)


def copy_rates_from_pos(symbol: str, timeframe: int, start_pos: int, count: int) -> Any:
    return _default.copy_rates_from_pos(symbol, timeframe, start_pos, count)


def copy_rates_range(symbol: str, timeframe: int, date_from: Date, date_to: Date) -> Any:
    return _default.copy_rates_range(symbol, timeframe, date_from, date_to)


def copy_ticks_from(symbol: str, date_from: Date, count: int, flags: int) -> Any:
    return _default.copy_ticks_from(symbol, date_from, count, flags)


def copy_ticks_range(symbol: str, date_from: Date, date_to: Date, flags: int) -> Any:
    return _default.copy_ticks_range(symbol, date_from, date_to, flags)


def orders_total() -> Optional[int]:
    return _default.orders_total()


def orders_get(symbol: Optional[str] = None, group: Optional[str] = None,
               ticket: Optional[int] = None) -> Optional[tuple[Any, ...]]:
    return _default.orders_get(symbol, group, ticket)


def positions_total() -> Optional[int]:
    return _default.positions_total()


def positions_get(symbol: Optional[str] = None, group: Optional[str] = None,
                  ticket: Optional[int] = None) -> Optional[tuple[Any, ...]]:
    return _default.positions_get(symbol, group, ticket)


def history_deals_total(date_from: Date, date_to: Date) -> Optional[int]:
    return _default.history_deals_total(date_from, date_to)


def history_deals_get(date_from: Optional[Date] = None, date_to: Optional[Date] = None,
                      group: Optional[str] = None, ticket: Optional[int] = None,
                      position: Optional[int] = None) -> Optional[tuple[Any, ...]]:
    return _default.history_deals_get(date_from, date_to, group, ticket, position)


def history_orders_total(date_from: Date, date_to: Date) -> Optional[int]:
    return _default.history_orders_total(date_from, date_to)


def history_orders_get(date_from: Optional[Date] = None, date_to: Optional[Date] = None,
                       group: Optional[str] = None, ticket: Optional[int] = None,
                       position: Optional[int] = None) -> Optional[tuple[Any, ...]]:
    return _default.history_orders_get(date_from, date_to, group, ticket, position)


def order_check(request: Mapping[str, Any]) -> Any:
    return _default.order_check(request)


def order_send(request: Mapping[str, Any]) -> Any:
    return _default.order_send(request)


def order_calc_margin(action: int, symbol: str, volume: float, price: float) -> Optional[float]:
    return _default.order_calc_margin(action, symbol, volume, price)


def order_calc_profit(action: int, symbol: str, volume: float, price_open: float,
                      price_close: float) -> Optional[float]:
    return _default.order_calc_profit(action, symbol, volume, price_open, price_close)


def market_book_add(symbol: str) -> bool:
    return _default.market_book_add(symbol)


def market_book_get(symbol: str) -> Optional[tuple[Any, ...]]:
    return _default.market_book_get(symbol)


def market_book_release(symbol: str) -> bool:
    return _default.market_book_release(symbol)
