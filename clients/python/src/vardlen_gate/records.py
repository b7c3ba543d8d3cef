"""Immutable records for the objects the service answers with.

Each record holds exactly the members of the JSON object it comes from (docs/openrpc.json,
``components.schemas``), with the same names. Floating-point members are None where the
service sent null (the terminal's value was not a finite number). ``to_dict()`` gives the
JSON object back; ``to_json()`` its text.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from operator import itemgetter
from typing import Any, Callable, ClassVar, Mapping, Optional, Sequence, TypedDict, TypeVar

from .constants import retcode_meaning

R = TypeVar("R", bound="Record")


@dataclass(frozen=True, slots=True)
class Record:
    """Base of every record: conversion back to plain data."""

    __match_args__: ClassVar[tuple[str, ...]] = ()
    _getter: ClassVar[Callable[[Mapping[str, Any]], Any]]

    def to_dict(self) -> dict[str, Any]:
        """The record as the JSON object it came from (nested records as dicts too)."""
        return {name: _plain(getattr(self, name)) for name in self.__match_args__}

    def to_json(self, **dumps_options: Any) -> str:
        """``json.dumps`` of :meth:`to_dict`; keyword arguments go to ``json.dumps``."""
        return json.dumps(self.to_dict(), **dumps_options)

    @classmethod
    def from_json(cls: type[R], obj: Mapping[str, Any]) -> R:
        """The record of one decoded JSON object; members it does not know are ignored."""
        return cls(*cls._getter(obj))

    @classmethod
    def fields(cls) -> tuple[str, ...]:
        """The member names, in the record's order."""
        return cls.__match_args__


def _plain(value: Any) -> Any:
    if isinstance(value, Record):
        return value.to_dict()
    if isinstance(value, tuple):
        return [_plain(v) for v in value]
    return value


def _finish(cls: type[R]) -> type[R]:
    # A getter that picks the members in field order as a tuple, even for one field.
    names = cls.__match_args__
    getter: Callable[[Mapping[str, Any]], Any] = itemgetter(*names)
    if len(names) == 1:
        single = getter
        getter = lambda obj: (single(obj),)  # noqa: E731
    cls._getter = getter
    return cls


def from_list(cls: type[R], items: Sequence[Mapping[str, Any]]) -> list[R]:
    """Records of a list of decoded JSON objects."""
    getter = cls._getter
    return [cls(*getter(item)) for item in items]


@_finish
@dataclass(frozen=True, slots=True)
class Account(Record):
    """The logged-in trading account."""

    login: int
    trade_mode: int
    leverage: int
    limit_orders: int
    margin_mode: int
    trade_allowed: bool
    trade_expert: bool
    fifo_close: bool
    currency_digits: int
    balance: Optional[float]
    profit: Optional[float]
    equity: Optional[float]
    margin: Optional[float]
    margin_free: Optional[float]
    margin_level: Optional[float]
    name: str
    server: str
    currency: str
    company: str


@_finish
@dataclass(frozen=True, slots=True)
class Terminal(Record):
    """The terminal's state."""

    build: int
    connected: bool
    trade_allowed: bool
    tradeapi_disabled: bool
    dlls_allowed: bool
    maxbars: int
    ping_last: int
    retransmission: Optional[float]
    company: str
    name: str
    language: str
    path: str
    data_path: str
    commondata_path: str


@_finish
@dataclass(frozen=True, slots=True)
class Symbol(Record):
    """One symbol's contract terms and last prices."""

    symbol: str
    description: str
    visible: bool
    digits: int
    point: Optional[float]
    bid: Optional[float]
    ask: Optional[float]
    trade_contract_size: Optional[float]
    trade_tick_size: Optional[float]
    trade_tick_value: Optional[float]
    trade_fill_flags: int
    volume_min: Optional[float]
    volume_max: Optional[float]
    volume_step: Optional[float]
    currency_base: str
    currency_profit: str
    currency_margin: str


@_finish
@dataclass(frozen=True, slots=True)
class Tick(Record):
    """One tick: ``time`` in seconds and ``time_msc`` in milliseconds of the server's clock."""

    time: int
    bid: Optional[float]
    ask: Optional[float]
    last: Optional[float]
    volume: int
    time_msc: int
    flags: int
    volume_real: Optional[float]


@_finish
@dataclass(frozen=True, slots=True)
class Bar(Record):
    """One bar; ``time`` is its open time in seconds of the server's clock."""

    time: int
    open: Optional[float]
    high: Optional[float]
    low: Optional[float]
    close: Optional[float]
    tick_volume: int
    spread: int
    real_volume: int


@_finish
@dataclass(frozen=True, slots=True)
class Order(Record):
    """One pending order."""

    ticket: int
    time_setup: int
    type: int
    state: int
    type_filling: int
    magic: int
    volume_initial: Optional[float]
    volume_current: Optional[float]
    price_open: Optional[float]
    sl: Optional[float]
    tp: Optional[float]
    price_current: Optional[float]
    symbol: str
    comment: str


@_finish
@dataclass(frozen=True, slots=True)
class Position(Record):
    """One open position."""

    ticket: int
    time: int
    type: int
    magic: int
    volume: Optional[float]
    price_open: Optional[float]
    sl: Optional[float]
    tp: Optional[float]
    price_current: Optional[float]
    swap: Optional[float]
    profit: Optional[float]
    symbol: str


@_finish
@dataclass(frozen=True, slots=True)
class Deal(Record):
    """One deal of the account's history."""

    ticket: int
    order: int
    time: int
    time_msc: int
    type: int
    entry: int
    magic: int
    position_id: int
    volume: Optional[float]
    price: Optional[float]
    commission: Optional[float]
    swap: Optional[float]
    profit: Optional[float]
    fee: Optional[float]
    symbol: str
    comment: str


_SUCCESS_RETCODES = frozenset((10008, 10009, 10010))


@_finish
@dataclass(frozen=True, slots=True)
class SendResult(Record):
    """The terminal's answer to order_send. A refused trade is a result like any other:
    look at ``ok`` and ``meaning``."""

    retcode: int
    deal: int
    order: int
    volume: Optional[float]
    price: Optional[float]
    bid: Optional[float]
    ask: Optional[float]
    comment: str
    request_id: int
    retcode_external: int

    @property
    def ok(self) -> bool:
        """True when the request went through: done (10009), placed (10008) or done in
        part (10010)."""
        return self.retcode in _SUCCESS_RETCODES

    @property
    def meaning(self) -> str:
        """What the retcode means, in a few words."""
        return retcode_meaning(self.retcode)


@_finish
@dataclass(frozen=True, slots=True)
class CheckResult(Record):
    """What the account would look like after a request; retcode 0 means it would pass."""

    retcode: int
    balance: Optional[float]
    equity: Optional[float]
    profit: Optional[float]
    margin: Optional[float]
    margin_free: Optional[float]
    margin_level: Optional[float]
    comment: str

    @property
    def ok(self) -> bool:
        """True when the request would pass."""
        return self.retcode == 0

    @property
    def meaning(self) -> str:
        return "the request would pass" if self.retcode == 0 else retcode_meaning(self.retcode)


@dataclass(frozen=True, slots=True)
class Boot(Record):
    """How far a terminal has come, from its newest journal."""

    phase: str
    compiled_files: Optional[int]
    log_tail: tuple[str, ...]

    @classmethod
    def from_json(cls, obj: Mapping[str, Any]) -> Boot:
        return cls(obj["phase"], obj["compiled_files"], tuple(obj["log_tail"]))


@_finish
@dataclass(frozen=True, slots=True)
class Status(Record):
    """bridge.status: the service's clock (seconds since 1970 UTC) and its sessions."""

    attached: bool
    sessions: int
    utc_now: float


@_finish
@dataclass(frozen=True, slots=True)
class Version(Record):
    """bridge.version; ``build`` is the first session's terminal build, 0 without sessions."""

    bridge: str
    version: str
    protocol: int
    build: int


@_finish
@dataclass(frozen=True, slots=True)
class SessionEntry(Record):
    """One session of bridge.sessions. Kept-alive sessions also carry their watch's ``state``
    ("starting", "healthy", "degraded", "restarting", "failed"), ``restarts``, ``since`` (UTC
    seconds of the last change) and ``last_error``; for other sessions these are None.
    ``answering`` is False when the terminal did not answer within the service's probe time-out
    (``connected`` and ``trade_allowed`` are then unknown, not false), else None."""

    id: str
    login: int
    server: str
    connected: bool
    trade_allowed: bool
    spawned: bool
    state: Optional[str] = None
    restarts: Optional[int] = None
    since: Optional[float] = None
    last_error: Optional[str] = None
    answering: Optional[bool] = None


# The watch's members are absent from entries of sessions that are not kept alive.
_session_members = itemgetter("id", "login", "server", "connected", "trade_allowed", "spawned")
SessionEntry._getter = lambda obj: (*_session_members(obj), obj.get("state"),  # noqa: E731
                                    obj.get("restarts"), obj.get("since"), obj.get("last_error"),
                                    obj.get("answering"))


@dataclass(frozen=True, slots=True)
class LaunchResult(Record):
    """bridge.launch. A first start carries ``terminal`` and ``boot``; a reused session
    ``terminal`` only. A restart that left algorithmic trading off answers
    ``trade_allowed`` False with a ``note`` and registers nothing."""

    id: str
    login: int
    server: str
    ok: bool
    reused: bool
    terminal: Optional[Terminal] = None
    boot: Optional[Boot] = None
    trade_allowed: Optional[bool] = None
    note: Optional[str] = None

    @classmethod
    def from_json(cls, obj: Mapping[str, Any]) -> LaunchResult:
        terminal = obj.get("terminal")
        boot = obj.get("boot")
        return cls(obj["id"], obj["login"], obj["server"], obj["ok"], obj["reused"],
                   Terminal.from_json(terminal) if terminal is not None else None,
                   Boot.from_json(boot) if boot is not None else None,
                   obj.get("trade_allowed"), obj.get("note"))

    def to_dict(self) -> dict[str, Any]:
        # Absent members stay absent, as in the answer.
        return {k: v for k, v in Record.to_dict(self).items() if v is not None}


@dataclass(frozen=True, slots=True)
class AttachResult(Record):
    """bridge.attach: the adopted terminal (the session "default")."""

    ok: bool
    build: int
    terminal: Terminal

    @classmethod
    def from_json(cls, obj: Mapping[str, Any]) -> AttachResult:
        return cls(obj["ok"], obj["build"], Terminal.from_json(obj["terminal"]))


@_finish
@dataclass(frozen=True, slots=True)
class LogEntry(Record):
    """One journal tail of bridge.terminal_log (``id`` is a session or the template)."""

    id: str
    text: str


@_finish
@dataclass(frozen=True, slots=True)
class QuitResult(Record):
    """bridge.quit: how many sessions were shut down."""

    ok: bool
    shutdown: int


@_finish
@dataclass(frozen=True, slots=True)
class ReplayResult(Record):
    """bridge.replay: where a replaying simulator's clock stands (server milliseconds) and
    whether its data is used up."""

    end: bool
    now_msc: int


@dataclass(frozen=True, slots=True)
class HealthResult(Record):
    """bridge.health: ``ok`` when every kept-alive session is healthy; ``reasons`` when not;
    ``sessions`` as ``{"id", "state"}`` dicts (state "unwatched" for sessions without the
    watch)."""

    ok: bool
    reasons: tuple[str, ...]
    sessions: tuple[dict[str, str], ...]

    @classmethod
    def from_json(cls, obj: Mapping[str, Any]) -> HealthResult:
        return cls(obj["ok"], tuple(obj["reasons"]), tuple(dict(s) for s in obj["sessions"]))


@dataclass(frozen=True, slots=True)
class ReloadResult(Record):
    """bridge.reload: the ids of the declared sessions launched, launched again (changed),
    shut down (removed from the file), kept running (unchanged) and failed."""

    failed: tuple[str, ...]
    kept: tuple[str, ...]
    launched: tuple[str, ...]
    ok: bool
    relaunched: tuple[str, ...]
    shut_down: tuple[str, ...]

    @classmethod
    def from_json(cls, obj: Mapping[str, Any]) -> ReloadResult:
        return cls(tuple(obj["failed"]), tuple(obj["kept"]), tuple(obj["launched"]), obj["ok"],
                   tuple(obj["relaunched"]), tuple(obj["shut_down"]))


@dataclass(frozen=True, slots=True)
class Readiness(Record):
    """bridge.ready: ``ready`` once every declared session of the start was launched once;
    ``sessions`` as ``{"id", "state"}`` dicts (state "pending", "launching", "up" or "failed",
    the latter with "error")."""

    declared: int
    launched: int
    ready: bool
    sessions: tuple[dict[str, str], ...]

    @classmethod
    def from_json(cls, obj: Mapping[str, Any]) -> Readiness:
        return cls(obj["declared"], obj["launched"], obj["ready"],
                   tuple(dict(s) for s in obj["sessions"]))


class TradeRequest(TypedDict, total=False):
    """A trade request for order_check and order_send. ``action`` is required; which other
    members a request needs depends on it (see :class:`vardlen_gate.TradeAction`). Members
    left out (or None) read as 0, 0.0 or empty text. The service takes every other member
    exactly as given or refuses the request, sending nothing to the terminal: floats for the
    prices and ``volume`` (an int is fine), ints for the others (no float, not even 1.0; no
    negative value for the unsigned ones), str for ``symbol`` and ``comment``; a member not
    listed here is refused too. The refusal raises :class:`vardlen_gate.BadParameter` whose
    ``field`` names the member."""

    action: int
    symbol: str
    volume: float
    type: int
    price: float
    stoplimit: float
    sl: float
    tp: float
    deviation: int
    type_filling: int
    type_time: int
    expiration: int
    magic: int
    comment: str
    order: int
    position: int
    position_by: int
