"""Failures a program can act on, against a scripted HTTP peer: an unreachable service, a
restarting session (waited out for reads on request, never for trades), answers in chunked
transfer coding (as large list answers come) and one cut short mid-body, close() with a call in
flight, and what never reaches a request line."""

from __future__ import annotations

import asyncio
import json
import pickle
import socket
import threading
from typing import Any, Callable, Iterator, Optional

import pytest
from conftest import free_port

from vardlen_gate import (CallTimedOut, ConnectionFailed, Gate, GateError, Restarting,
                          SessionNotFound, aio)

STATUS = {"attached": False, "sessions": 1, "utc_now": 1.5}
SENT = {"ask": 1.1, "bid": 1.0, "comment": "Done", "deal": 7, "order": 8, "price": 1.1,
        "request_id": 1, "retcode": 10009, "retcode_external": 0, "volume": 0.1}
RESTARTING = {"code": -32000, "message": "会话 s1 正在重启", "data": {"retry_after_ms": 20}}
BUY = {"action": 1, "symbol": "EURUSD", "volume": 0.1, "type": 0}


class ScriptedServer:
    """Answers each request with the next scripted answer: ("result", value),
    ("error", object) or ("hang", None), in chunked transfer coding when ``chunked``.
    Records every request's method and head."""

    def __init__(self, script: list[tuple[str, Any]], chunked: bool = False) -> None:
        self.script = list(script)
        self.chunked = chunked
        self.methods: list[str] = []
        self.heads: list[bytes] = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    def connection(self, conn: socket.socket) -> None:
        with conn, conn.makefile("rb") as stream:
            while True:
                head = b""
                line = stream.readline()
                while line not in (b"\r\n", b""):
                    head += line
                    line = stream.readline()
                if not head:
                    return
                length = 0
                for field in head.split(b"\r\n"):
                    name, _, value = field.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                call = json.loads(stream.read(length))
                self.heads.append(head)
                self.methods.append(call["method"])
                kind, value = self.script.pop(0) if self.script else ("result", STATUS)
                if kind == "hang":
                    stream.read()  # until the client closes
                    return
                if kind == "cut":  # a streamed answer whose terminal broke off mid-answer
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n10\r\n{\"id\":1,\"result\"")
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                body = json.dumps({"id": call["id"], "jsonrpc": "2.0", kind: value}).encode()
                if self.chunked:
                    middle = len(body) // 2
                    payload = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(p), p)
                                       for p in (body[:middle], body[middle:]))
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n" + payload +
                                 b"0\r\nX-Trailer: 1\r\n\r\n")
                else:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    def close(self) -> None:
        self.listener.close()


@pytest.fixture
def scripted() -> Iterator[Callable[..., ScriptedServer]]:
    servers: list[ScriptedServer] = []

    def make(script: list[tuple[str, Any]], chunked: bool = False) -> ScriptedServer:
        servers.append(ScriptedServer(script, chunked))
        return servers[-1]
    yield make
    for s in servers:
        s.close()


def sync_call(url: str, what: str, **options: Any) -> Any:
    with Gate(url, **options) as gate:
        if what == "status":
            return gate.status()
        return gate.session("s1").order_send(BUY)


def async_call(url: str, what: str, **options: Any) -> Any:
    async def main() -> Any:
        async with aio.Gate(url, **options) as gate:
            if what == "status":
                return await gate.status()
            return await gate.session("s1").order_send(BUY)
    return asyncio.run(main())


CLIENTS = [pytest.param(sync_call, id="sync"), pytest.param(async_call, id="asyncio")]


@pytest.mark.parametrize("client", CLIENTS)
def test_an_unreachable_service_raises_connection_failed(client: Callable[..., Any]) -> None:
    with pytest.raises(ConnectionFailed) as caught:
        client("http://127.0.0.1:%d" % free_port(), "status")
    e = caught.value
    assert isinstance(e, GateError) and isinstance(e, OSError)
    assert isinstance(e.__cause__, ConnectionRefusedError) and e.method == "bridge.status"
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is ConnectionFailed and again.message == e.message


@pytest.mark.parametrize("client", CLIENTS)
def test_a_call_that_times_out_is_a_gate_error_and_a_timeout_error(
        scripted: Callable[..., ScriptedServer], client: Callable[..., Any]) -> None:
    server = scripted([("hang", None)])
    with pytest.raises(CallTimedOut) as caught:
        client(server.url, "status", timeout=0.2)
    assert isinstance(caught.value, TimeoutError) and isinstance(caught.value, ConnectionFailed)


@pytest.mark.parametrize("client", CLIENTS)
def test_a_restarting_session_is_waited_out_for_reads_only_on_request(
        scripted: Callable[..., ScriptedServer], client: Callable[..., Any]) -> None:
    server = scripted([("error", RESTARTING)])
    with pytest.raises(Restarting) as caught:
        client(server.url, "status")
    assert caught.value.retry_after == 0.02 and server.methods == ["bridge.status"]

    server = scripted([("error", RESTARTING), ("error", RESTARTING), ("result", STATUS)])
    assert client(server.url, "status", retry=True).utc_now == 1.5
    assert server.methods == ["bridge.status"] * 3

    server = scripted([("error", RESTARTING), ("result", SENT)])
    with pytest.raises(Restarting):
        client(server.url, "order_send", retry=True)
    assert server.methods == ["mt5.order_send"]  # a trade never goes twice by itself


@pytest.mark.parametrize("client", CLIENTS)
def test_chunked_answers_are_read(scripted: Callable[..., ScriptedServer],
                                  client: Callable[..., Any]) -> None:
    server = scripted([("result", STATUS), ("result", SENT)], chunked=True)
    assert client(server.url, "status").utc_now == 1.5
    assert client(server.url, "order_send").deal == 7


@pytest.mark.parametrize("client", CLIENTS)
def test_an_answer_cut_mid_body_raises_connection_failed(
        scripted: Callable[..., ScriptedServer], client: Callable[..., Any]) -> None:
    server = scripted([("cut", None)])
    with pytest.raises(ConnectionFailed):
        client(server.url, "status")
    assert server.methods == ["bridge.status"]


def test_async_close_ends_a_call_in_flight(scripted: Callable[..., ScriptedServer]) -> None:
    server = scripted([("hang", None)])

    async def main() -> Optional[BaseException]:
        gate = aio.Gate(server.url, timeout=120)
        call = asyncio.ensure_future(gate.status())
        while not server.methods:  # the call is in flight once the peer has read it
            await asyncio.sleep(0.01)
        await gate.close()
        try:
            await asyncio.wait_for(call, 60)
        except BaseException as e:
            return e
        return None

    error = asyncio.run(main())
    assert isinstance(error, ConnectionFailed), error
    assert server.methods == ["bridge.status"]  # not sent again after close()


@pytest.mark.parametrize("bad", ["a\r\nb", "a\nHost: x", "tab\there", "nul\x00"])
def test_session_ids_with_control_characters_never_reach_a_request_line(bad: str) -> None:
    with pytest.raises(ValueError):
        Gate("http://127.0.0.1:1").session(bad)
    with pytest.raises(ValueError):
        aio.Gate("http://127.0.0.1:1").session(bad)


def test_url_and_token_from_the_environment(scripted: Callable[..., ScriptedServer],
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    server = scripted([])
    monkeypatch.setenv("VARDLEN_URL", server.url)
    monkeypatch.setenv("VARDLEN_TOKEN", "env-token")
    with Gate() as gate:
        assert gate.url == server.url and gate.status().sessions == 1
    with Gate(token="") as gate:  # an empty token: none sent
        gate.status()
    assert b"Authorization: Bearer env-token" in server.heads[0]
    assert b"Authorization" not in server.heads[1]
    monkeypatch.delenv("VARDLEN_URL")
    assert Gate().url == "http://127.0.0.1:8768"


def test_a_session_not_found_is_still_a_not_found() -> None:
    from vardlen_gate import NotFound, _api
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "error": {
        "code": -32002, "message": "会话 x 不存在（先 bridge.launch）"}}).encode()
    with pytest.raises(SessionNotFound) as caught:
        _api.decode(_api.account_info(), 200, body)
    assert isinstance(caught.value, NotFound)


@pytest.mark.parametrize("url, host, port, prefix, tls", [
    ("http://127.0.0.1:8768", "127.0.0.1", 8768, "", False),
    ("http://localhost/", "localhost", 80, "", False),
    ("https://gate.example.net/", "gate.example.net", 443, "", True),
    ("https://gate.example.net:9443/_shard/2/", "gate.example.net", 9443, "/_shard/2", True),
])
def test_urls_behind_a_tls_proxy_are_taken(url: str, host: str, port: int, prefix: str,
                                           tls: bool) -> None:
    from vardlen_gate import _api
    e = _api.endpoint(url, None)
    assert (e.host, e.port, e.prefix, e.tls) == (host, port, prefix, tls)


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/", "127.0.0.1:8768", "https:///nohost"])
def test_urls_that_name_no_http_service_are_refused(url: str) -> None:
    with pytest.raises(ValueError):
        Gate(url)
