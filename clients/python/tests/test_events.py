"""Event streams (Session.events and its asyncio twin) against the simulator: the events of a
trade, refusals raised as errors, the end on shutdown and quit, and a dropped connection
resumed without an event lost or doubled."""

from __future__ import annotations

import asyncio
import socket
import threading
from typing import Any, Callable, Iterator

import pytest
from conftest import ACCOUNTS, TOKEN, Service

import vardlen_gate as vg
from vardlen_gate import Deal, Event, EventStream, Gate, Position, Session, aio

BUY = {"action": vg.TradeAction.DEAL, "symbol": "EURUSD", "volume": 0.1,
       "type": vg.OrderType.BUY, "deviation": 20}


def until(stream: Iterator[Event], test: Callable[[Event], bool]) -> list[Event]:
    """The events read up to and including the first that passes ``test``."""
    read = []
    for event in stream:
        read.append(event)
        if test(event):
            return read
    raise AssertionError("the stream ended before the event: %r" % (read,))


def opened(ticket: int) -> Callable[[Event], bool]:
    """The event of the position ``ticket`` added (events of earlier tests may come first)."""
    return lambda e: (e.name == "trades" and e.data.get("change") == "added"
                      and e.data.get("position", {}).get("ticket") == ticket)


def close_position(s: Session, ticket: int) -> None:
    sent = s.order_send({**BUY, "type": vg.OrderType.SELL, "position": ticket})
    assert sent.ok, sent


class CuttingProxy:
    """A TCP relay to the service whose open connections ``cut()`` drops, as a network would.
    The service accepts any loopback Host, so a client may talk to it through this port."""

    def __init__(self, port: int) -> None:
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open: list[socket.socket] = []
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self.port

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.open += [client, upstream]
                self.accepted += 1
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source: socket.socket, sink: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self) -> None:
        with self.lock:
            sockets, self.open = self.open, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self) -> None:
        self.listener.close()
        self.cut()


@pytest.fixture
def proxy(service: Service) -> Iterator[CuttingProxy]:
    relay = CuttingProxy(service.port)
    try:
        yield relay
    finally:
        relay.close()


def test_a_market_order_shows_as_deal_position_and_account_events(c1: Session) -> None:
    with c1.events(trades=True, account=True, session=True) as stream:
        # The current state comes at once; after the account figures every trade is an event.
        until(stream, lambda e: e.name == "account")
        sent = c1.order_send(BUY)
        assert sent.ok, sent
        read = until(stream, opened(sent.order))
        deals = [e.record for e in read if isinstance(e.record, Deal) and e.record.order == sent.order]
        assert [(d.ticket, d.symbol, d.volume) for d in deals] == [(sent.deal, "EURUSD", 0.1)]
        position = read[-1].record
        assert isinstance(position, Position) and position.symbol == "EURUSD"
        close_position(c1, position.ticket)
        removed = until(stream, lambda e: e.name == "trades" and e.data["change"] == "removed"
                        and e.data.get("position") == {"ticket": position.ticket})
        # A removed record holds its ticket only: no record fits it.
        assert removed[-1].data == {"change": "removed", "position": {"ticket": position.ticket}}
        assert removed[-1].record is None
        ids = [e.id for e in read + removed]
        assert ids == sorted(ids) and len(set(ids)) == len(ids)
        assert stream.last_event_id == ids[-1]
    assert list(stream) == []  # closed: iteration stops


def test_the_first_events_hold_the_current_state(c2: Session) -> None:
    with c2.events(account=True, session=True) as stream:
        first = {e.name: e.data for e in (next(stream), next(stream))}
    account = c2.account_info()
    assert first["account"] == {"balance": account.balance, "equity": account.equity,
                                "margin": account.margin, "margin_free": account.margin_free,
                                "margin_level": account.margin_level, "profit": account.profit}
    assert first["session"]["id"] == "c2" and first["session"]["connected"] is True


REFUSALS = [
    # (session, topics, exception, words in the message)
    ("c1", {"ticks": ["NOPE"]}, vg.NotFound, "NOPE"),
    ("c1", {"bars": [("EURUSD", "X1")]}, vg.BadParameter, "X1"),
    ("c1", {"bars": ["EURUSD:H1", "NOPE:M1"]}, vg.NotFound, "NOPE"),
    ("c1", {}, vg.BadParameter, "ticks="),
    ("nobody", {"trades": True}, vg.NotFound, "nobody"),
]


@pytest.mark.parametrize("session,topics,error,words", REFUSALS,
                         ids=["symbol", "timeframe", "bar symbol", "no topic", "session"])
def test_a_refused_stream_raises_like_a_call(gate: Gate, launched: Any, session: str,
                                            topics: dict[str, Any], error: type[vg.GateError],
                                            words: str) -> None:
    with pytest.raises(error) as caught:
        gate.session(session).events(**topics)
    assert words in caught.value.message and caught.value.method == "events"

    async def run() -> None:
        async with aio.Gate(gate.url, TOKEN) as agate:
            with pytest.raises(error):
                await agate.session(session).events(**topics)

    asyncio.run(run())


def test_a_refused_caller_raises_refused(service: Service, launched: Any) -> None:
    with Gate(service.url, "wrong-token") as wrong:
        with pytest.raises(vg.Refused) as caught:
            wrong.session("c1").events(trades=True)
    assert caught.value.status == 401


def test_a_symbol_is_sent_percent_encoded(c1: Session) -> None:
    # Unencoded, "&" would end the ticks topic and start another.
    with pytest.raises(vg.NotFound) as caught:
        c1.events(ticks=["EURUSD", "A&trades"])
    assert caught.value.message.endswith(" A&trades")


@pytest.mark.parametrize("how", ["shutdown", "quit"])
def test_the_stream_ends_when_the_session_does(new_service: Callable[..., Service],
                                              how: str) -> None:
    svc = new_service()
    with svc.gate() as g:
        g.launch("e1", *ACCOUNTS["c1"])
        stream = g.session("e1").events(account=True)
        until(stream, lambda e: e.name == "account")
        if how == "shutdown":
            assert g.shutdown("e1")
        else:
            g.quit()
        last = until(stream, lambda e: e.name == "end")[-1]
        assert last.reason == how
        # Over after "end": no reconnect, no more events.
        assert list(stream) == []
    if how == "quit":
        assert svc.process is not None and svc.process.wait(60) == 0


def _trade_through_a_cut(c1: Session, cut: Callable[[], None]) -> vg.SendResult:
    """Cuts the stream's connection, then trades while nobody listens (the caller closes the
    position again)."""
    cut()
    sent = c1.order_send(BUY)
    assert sent.ok, sent
    return sent


def _check_resumed(before: list[Event], after: list[Event], sent: vg.SendResult) -> None:
    ids = [e.id for e in after]
    assert ids[0] == max(e.id or 0 for e in before) + 1, (before, after)
    assert ids == list(range(ids[0], ids[0] + len(ids))), "ids not consecutive: %r" % ids
    assert len([e for e in after if isinstance(e.record, Deal)
                and e.record.ticket == sent.deal]) == 1, after
    assert len([e for e in after if opened(sent.order)(e)]) == 1
    assert "reset" not in [e.name for e in after]


def test_a_dropped_connection_resumes_without_loss(c1: Session, gate: Gate,
                                                   proxy: CuttingProxy) -> None:
    with Gate(proxy.url, TOKEN) as relayed:
        stream = relayed.session("c1").events(trades=True, account=True)
        before = until(stream, lambda e: e.name == "account")
        sent = _trade_through_a_cut(c1, proxy.cut)
        try:
            after = until(stream, opened(sent.order))
        finally:
            close_position(c1, sent.order)
        stream.close()
    assert proxy.accepted == 2  # the first connection and the one that resumed
    _check_resumed(before, after, sent)


def test_the_asyncio_stream_resumes_too(c1: Session, proxy: CuttingProxy) -> None:
    async def run() -> tuple[list[Event], list[Event], vg.SendResult]:
        async with aio.Gate(proxy.url, TOKEN) as relayed:
            async with await relayed.session("c1").events(trades=True, account=True) as stream:
                before: list[Event] = []
                async for event in stream:
                    before.append(event)
                    if event.name == "account":
                        break
                sent = await asyncio.to_thread(_trade_through_a_cut, c1, proxy.cut)
                after: list[Event] = []
                try:
                    async for event in stream:
                        after.append(event)
                        if opened(sent.order)(event):
                            break
                finally:
                    await asyncio.to_thread(close_position, c1, sent.order)
                return before, after, sent

    before, after, sent = asyncio.run(run())
    assert proxy.accepted == 2
    _check_resumed(before, after, sent)


def test_last_event_id_resumes_a_stream_opened_anew(c1: Session) -> None:
    with c1.events(trades=True, account=True) as stream:
        until(stream, lambda e: e.name == "account")
        seen = stream.last_event_id
    sent = c1.order_send(BUY)
    assert sent.ok, sent
    try:
        with c1.events(trades=True, account=True, last_event_id=seen) as resumed:
            after = until(resumed, opened(sent.order))
    finally:
        close_position(c1, sent.order)
    assert seen is not None and after[0].id == seen + 1
    assert any(isinstance(e.record, Deal) and e.record.ticket == sent.deal for e in after)


def test_a_stream_closed_from_another_thread_stops(c2: Session) -> None:
    stream: EventStream = c2.events(account=True, timeout=30)
    until(stream, lambda e: e.name == "account")
    rest: list[Event] = []
    reader = threading.Thread(target=lambda: rest.extend(stream))
    reader.start()
    stream.close()
    reader.join(30)
    assert not reader.is_alive() and rest == []


def test_the_asyncio_stream_carries_a_trade(c1: Session) -> None:
    async def run() -> tuple[list[Event], vg.SendResult]:
        async with aio.Gate(c1.gate.url, TOKEN) as agate:
            session = agate.session("c1")
            async with await session.events(trades=True, account=True) as stream:
                read: list[Event] = []
                sent = None
                async for event in stream:
                    read.append(event)
                    if event.name == "account" and sent is None:
                        sent = await session.order_send(BUY)
                        assert sent.ok, sent
                    if sent is not None and opened(sent.order)(event):
                        return read, sent
        raise AssertionError("the stream ended early: %r" % (read,))

    read, sent = asyncio.run(run())
    close_position(c1, sent.order)
    assert any(isinstance(e.record, Deal) and e.record.ticket == sent.deal for e in read)
    assert isinstance(read[-1].record, Position)
