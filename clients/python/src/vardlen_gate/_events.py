"""What the synchronous and the asyncio event streams share: the request, the refusal, the
server-sent event reader and the records of events."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Iterable, Optional, Union
from urllib.parse import quote

from . import _api
from .errors import GateError, bad_answer, error_from_answer
from .records import Bar, Deal, Order, Position, Record, Tick

#: Seconds of silence after which a stream counts as dropped (the service sends a comment
#: every 15 s, so a live stream is never this quiet).
DEFAULT_SILENCE = 60.0
#: Pauses (seconds) before the attempts to reopen a dropped stream; then the error is raised.
RECONNECT_DELAYS = (0.0, 0.25, 0.5, 1.0, 2.0, 4.0)
#: The ``method`` of errors raised by a stream.
METHOD = "events"

#: A bar topic: ``("EURUSD", "M1")`` or ``"EURUSD:M1"``.
BarTopic = Union[str, tuple[str, str]]


@dataclass(frozen=True, slots=True)
class Event:
    """One server-sent event: its ``name`` (``ticks``, ``bars``, ``trades``, ``account``,
    ``session``, ``lagged``, ``reset``, ``end``), its ``id`` (a number that increases and is
    never repeated, across a session's feeds and the service's runs too; it may be large, about
    the clock in microseconds; None if the event had none) and its ``data`` as decoded JSON.

    ``data`` stays a dict for every event: a tick or bar event carries its ``symbol`` (and
    ``tf``), which :class:`Tick` and :class:`Bar` do not hold, and a removed order or position
    holds its ``ticket`` only. :attr:`record` gives the typed view where one fits."""

    name: str
    id: Optional[int]
    data: Any

    @property
    def record(self) -> Optional[Record]:
        """:class:`Tick` of a ``ticks`` event, :class:`Bar` of a ``bars`` event, the
        :class:`Order`, :class:`Position` or :class:`Deal` of a ``trades`` event that was
        added or changed; None for every other event and for a removed record."""
        data = self.data
        if not isinstance(data, dict):
            return None
        if self.name == "ticks":
            return Tick.from_json(data)
        if self.name == "bars":
            return Bar.from_json(data)
        if self.name == "trades" and data.get("change") != "removed":
            kinds: tuple[tuple[str, type[Record]], ...] = (
                ("deal", Deal), ("position", Position), ("order", Order))
            for key, cls in kinds:
                if key in data:
                    return cls.from_json(data[key])
        return None

    @property
    def reason(self) -> Optional[str]:
        """The ``reason`` of an ``end`` or ``reset`` event."""
        return self.data.get("reason") if isinstance(self.data, dict) else None


def query(ticks: Iterable[str], bars: Iterable[BarTopic], trades: bool, account: bool,
          session: bool) -> str:
    """The query string naming the topics; symbols are percent-encoded, separators not."""
    if isinstance(ticks, str) or isinstance(bars, str):
        raise TypeError("ticks and bars take a list of symbols or bars, not one string")
    parts = []
    symbols = [quote(s, safe="") for s in ticks]
    if symbols:
        parts.append("ticks=" + ",".join(symbols))
    pairs = []
    for bar in bars:
        symbol, tf = bar.rsplit(":", 1) if isinstance(bar, str) else bar
        pairs.append("%s:%s" % (quote(symbol, safe=""), quote(tf, safe="")))
    if pairs:
        parts.append("bars=" + ",".join(pairs))
    parts += [name for name, on in (("trades", trades), ("account", account),
                                    ("session", session)) if on]
    return "&".join(parts)


def headers(endpoint: _api.Endpoint, last_event_id: Optional[int]) -> dict[str, str]:
    fields = {k: v for k, v in endpoint.headers.items() if k != "Content-Type"}
    fields["Accept"] = "text/event-stream"
    fields["Cache-Control"] = "no-cache"
    if last_event_id is not None:
        fields["Last-Event-ID"] = str(last_event_id)
    return fields


def is_stream(content_type: Optional[str]) -> bool:
    return (content_type or "").split(";")[0].strip().lower() == "text/event-stream"


def refusal(status: int, content_type: Optional[str], body: bytes) -> GateError:
    """The exception for an answer that is not a stream: the error envelope it carries."""
    try:
        answer = json.loads(body)
    except ValueError:
        return bad_answer(METHOD, status, "not a stream (HTTP %d, %s): %r"
                          % (status, content_type, body[:200]))
    if isinstance(answer, dict) and "error" in answer:
        return error_from_answer(answer["error"], METHOD, status)
    return bad_answer(METHOD, status, "not a stream: %r" % (body[:200],))


class Reader:
    """Server-sent event lines in, events out: ``feed`` answers the event a line completes."""

    def __init__(self) -> None:
        self._name = ""
        self._id: Optional[int] = None
        self._data: list[str] = []

    def feed(self, line: str) -> Optional[Event]:
        line = line.rstrip("\r\n")
        if not line:
            return self._dispatch()
        if line.startswith(":"):
            return None  # a comment: "stream open", "keep-alive"
        name, _, value = line.partition(":")
        if value.startswith(" "):
            value = value[1:]
        if name == "event":
            self._name = value
        elif name == "data":
            self._data.append(value)
        elif name == "id" and value.isdigit():
            self._id = int(value)
        return None

    def _dispatch(self) -> Optional[Event]:
        if not self._data:
            self._name, self._id = "", None
            return None
        text = "\n".join(self._data)
        name, event_id = self._name or "message", self._id
        self._name, self._id, self._data = "", None, []
        try:
            data = json.loads(text)
        except ValueError:
            raise bad_answer(METHOD, 200, "event data is not JSON: %r" % (text[:200],)) from None
        return Event(name, event_id, data)

    def reset(self) -> None:
        """Forget a partly read event (its connection was dropped)."""
        self._name, self._id, self._data = "", None, []
