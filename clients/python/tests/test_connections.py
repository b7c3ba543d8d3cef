"""Kept-alive connections that end under the client: a call is sent again on a fresh connection
when the service closed the old one without answering, but a trade never is."""

from __future__ import annotations

import asyncio
import json
import socket
import threading
from typing import Any, Callable, Iterator

import pytest

from vardlen_gate import Gate, aio

RESULTS = {
    "bridge.status": {"attached": False, "sessions": 0, "utc_now": 1.5},
    "mt5.order_send": {"ask": 1.1, "bid": 1.0, "comment": "Done", "deal": 7, "order": 8,
                       "price": 1.1, "request_id": 1, "retcode": 10009,
                       "retcode_external": 0, "volume": 0.1},
}


class DroppingServer:
    """Answers the first request on each connection; reads the second and closes the
    connection without answering it."""

    def __init__(self) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.methods: list[str] = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    def connection(self, conn: socket.socket) -> None:
        with conn, conn.makefile("rb") as stream:
            for answered in (True, False):
                length = 0
                line = stream.readline()
                if not line:
                    return
                while line not in (b"\r\n", b""):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                    line = stream.readline()
                call = json.loads(stream.read(length))
                self.methods.append(call["method"])
                if not answered:
                    return
                body = json.dumps({"id": call["id"], "jsonrpc": "2.0",
                                   "result": RESULTS[call["method"]]}).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    def close(self) -> None:
        self.listener.close()


@pytest.fixture
def server() -> Iterator[DroppingServer]:
    s = DroppingServer()
    yield s
    s.close()


def run_sync(port: int, second: str) -> Any:
    with Gate("http://127.0.0.1:%d" % port) as gate:
        gate.status()
        if second == "status":
            return gate.status()
        return gate.session("s1").order_send({"action": 1, "symbol": "EURUSD",
                                              "volume": 0.1, "type": 0})


def run_async(port: int, second: str) -> Any:
    async def main() -> Any:
        async with aio.Gate("http://127.0.0.1:%d" % port) as gate:
            await gate.status()
            if second == "status":
                return await gate.status()
            return await gate.session("s1").order_send({"action": 1, "symbol": "EURUSD",
                                                        "volume": 0.1, "type": 0})
    return asyncio.run(main())


CLIENTS: list[Callable[[int, str], Any]] = [run_sync, run_async]


@pytest.mark.parametrize("client", CLIENTS, ids=["sync", "asyncio"])
def test_a_call_is_sent_again_on_a_fresh_connection(server: DroppingServer,
                                                    client: Callable[[int, str], Any]) -> None:
    status = client(server.port, "status")
    assert status.utc_now == 1.5
    assert server.methods == ["bridge.status"] * 3


@pytest.mark.parametrize("client", CLIENTS, ids=["sync", "asyncio"])
def test_a_trade_is_never_sent_twice(server: DroppingServer,
                                     client: Callable[[int, str], Any]) -> None:
    with pytest.raises(ConnectionError):
        client(server.port, "order_send")
    assert server.methods == ["bridge.status", "mt5.order_send"]
