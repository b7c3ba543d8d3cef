"""Numbers the service and the terminal use in requests and results."""

from __future__ import annotations

import enum
from typing import Literal, Optional

Timeframe = Literal["M1", "M2", "M3", "M4", "M5", "M6", "M10", "M12", "M15", "M20", "M30",
                    "H1", "H2", "H3", "H4", "H6", "H8", "H12", "D1", "W1", "MN1"]

#: Every timeframe the service accepts as ``tf``, shortest first.
TIMEFRAMES: tuple[Timeframe, ...] = (
    "M1", "M2", "M3", "M4", "M5", "M6", "M10", "M12", "M15", "M20", "M30",
    "H1", "H2", "H3", "H4", "H6", "H8", "H12", "D1", "W1", "MN1")


class TradeAction(enum.IntEnum):
    """``action`` of a trade request."""

    DEAL = 1       #: a market deal: symbol, volume, type 0 or 1; position closes that position
    PENDING = 5    #: a pending order: symbol, volume, type 2 to 5, price
    SLTP = 6       #: change a position's stop loss and take profit
    MODIFY = 7     #: change a pending order
    REMOVE = 8     #: delete a pending order
    CLOSE_BY = 10  #: close a position by an opposite one (position, position_by)


class OrderType(enum.IntEnum):
    """``type`` of a trade request, an order or a position (0 and 1 only for positions)."""

    BUY = 0
    SELL = 1
    BUY_LIMIT = 2
    SELL_LIMIT = 3
    BUY_STOP = 4
    SELL_STOP = 5


class Filling(enum.IntEnum):
    """``type_filling`` of a trade request."""

    FOK = 0     #: fill the whole volume or nothing
    IOC = 1     #: fill what can be filled, cancel the rest
    RETURN = 2  #: fill what can be filled, keep the rest as an order


class OrderTime(enum.IntEnum):
    """``type_time`` of a pending order."""

    GTC = 0            #: until cancelled
    DAY = 1            #: until the end of the trading day
    SPECIFIED = 2      #: until ``expiration``
    SPECIFIED_DAY = 3  #: until the end of the day of ``expiration``


class DealType(enum.IntEnum):
    """``type`` of a deal in the account's history (the common ones)."""

    BUY = 0
    SELL = 1
    BALANCE = 2


class DealEntry(enum.IntEnum):
    """``entry`` of a deal: whether it opened or closed a position."""

    IN = 0
    OUT = 1
    INOUT = 2
    OUT_BY = 3


class Retcode(enum.IntEnum):
    """The trade server's answer codes in ``retcode`` of an order_send result.

    Only DONE and PLACED mean the request went through (DONE_PARTIAL partly);
    every other code is a refusal, never raised as an exception.
    """

    REQUOTE = 10004
    REJECT = 10006
    CANCEL = 10007
    PLACED = 10008
    DONE = 10009
    DONE_PARTIAL = 10010
    ERROR = 10011
    TIMEOUT = 10012
    INVALID = 10013
    INVALID_VOLUME = 10014
    INVALID_PRICE = 10015
    INVALID_STOPS = 10016
    TRADE_DISABLED = 10017
    MARKET_CLOSED = 10018
    NO_MONEY = 10019
    PRICE_CHANGED = 10020
    PRICE_OFF = 10021
    INVALID_EXPIRATION = 10022
    ORDER_CHANGED = 10023
    TOO_MANY_REQUESTS = 10024
    NO_CHANGES = 10025
    SERVER_DISABLES_AT = 10026
    CLIENT_DISABLES_AT = 10027
    LOCKED = 10028
    FROZEN = 10029
    INVALID_FILL = 10030
    CONNECTION = 10031
    ONLY_REAL = 10032
    LIMIT_ORDERS = 10033
    LIMIT_VOLUME = 10034
    INVALID_ORDER = 10035
    POSITION_CLOSED = 10036
    INVALID_CLOSE_VOLUME = 10038
    CLOSE_ORDER_EXIST = 10039
    LIMIT_POSITIONS = 10040
    REJECT_CANCEL = 10041
    LONG_ONLY = 10042
    SHORT_ONLY = 10043
    CLOSE_ONLY = 10044
    FIFO_CLOSE = 10045
    HEDGE_PROHIBITED = 10046

    @property
    def meaning(self) -> str:
        return _RETCODE_MEANINGS[self]


_RETCODE_MEANINGS: dict[int, str] = {
    10004: "requote: the price moved beyond the allowed deviation",
    10006: "request rejected",
    10007: "request cancelled by the trader",
    10008: "order placed",
    10009: "request done",
    10010: "only part of the request was done",
    10011: "request processing error",
    10012: "request cancelled: timed out",
    10013: "invalid request",
    10014: "invalid volume",
    10015: "invalid price",
    10016: "invalid stops",
    10017: "trading is disabled",
    10018: "market closed",
    10019: "not enough money",
    10020: "prices changed",
    10021: "no quotes to process the request",
    10022: "invalid expiration",
    10023: "order state changed",
    10024: "too many requests",
    10025: "no changes in the request",
    10026: "algorithmic trading disabled by the server",
    10027: "algorithmic trading disabled in the terminal",
    10028: "request locked for processing",
    10029: "order or position frozen",
    10030: "unsupported filling mode",
    10031: "no connection to the trade server",
    10032: "allowed for live accounts only",
    10033: "pending order limit reached",
    10034: "volume limit for the symbol reached",
    10035: "invalid or prohibited order type",
    10036: "position does not exist (already closed)",
    10038: "close volume exceeds the position's volume",
    10039: "a close order for the position already exists",
    10040: "open position limit reached",
    10041: "pending order activation rejected, order cancelled",
    10042: "only long positions allowed",
    10043: "only short positions allowed",
    10044: "only closing positions allowed",
    10045: "positions must be closed first in, first out",
    10046: "opposite positions are not allowed on this account",
}


def retcode_meaning(retcode: int) -> str:
    """A short English text for a trade retcode; unknown codes are named by number."""
    meaning = _RETCODE_MEANINGS.get(retcode)
    if meaning is not None:
        return meaning
    return "retcode %d" % retcode


def as_retcode(retcode: int) -> Optional[Retcode]:
    """The enum member of a retcode, None for a code this client does not know."""
    try:
        return Retcode(retcode)
    except ValueError:
        return None
