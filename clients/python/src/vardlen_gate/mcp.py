"""A stdio relay for MCP hosts that start programs: ``python -m vardlen_gate.mcp``.

Each line read from stdin (one JSON-RPC message, as the stdio transport frames them) is POSTed
to the service's ``/mcp`` endpoint; each answer is written to stdout as one line. The service's
URL comes from ``VARDLEN_URL`` (default http://127.0.0.1:8768) and its token from
``VARDLEN_TOKEN``. The MCP session the service opens at ``initialize`` is kept for later
messages and ended (DELETE) when stdin closes. Nothing but messages is written to stdout;
problems go to stderr.
"""

from __future__ import annotations

import http.client
import ssl
import json
import os
import sys
import urllib.parse
from typing import IO, Any, Optional

from ._api import DEFAULT_URL

_STALE = (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError,
          ConnectionAbortedError)


class Relay:
    """Passes messages between a line stream and one service's /mcp endpoint."""

    def __init__(self, url: str, token: Optional[str], timeout: float = 600.0) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError("VARDLEN_URL must be an http:// or https:// URL, not %r" % url)
        self.host = parts.hostname
        self.tls = parts.scheme == "https"
        self.port = parts.port or (443 if self.tls else 80)
        self.path = parts.path.rstrip("/") + "/mcp"
        self.token = token
        self.timeout = timeout
        self.session: Optional[str] = None
        self.version: Optional[str] = None
        self.conn: Optional[http.client.HTTPConnection] = None

    def _headers(self) -> dict[str, str]:
        h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        if self.session:
            h["Mcp-Session-Id"] = self.session
        if self.version:
            h["MCP-Protocol-Version"] = self.version
        return h

    def _request(self, method: str, body: bytes) -> tuple[int, dict[str, str], bytes]:
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = (http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout,
                                                         context=ssl.create_default_context())
                             if self.tls else
                             http.client.HTTPConnection(self.host, self.port, timeout=self.timeout))
            try:
                self.conn.request(method, self.path, body=body, headers=self._headers())
                r = self.conn.getresponse()
                data = r.read()
                return r.status, {k.lower(): v for k, v in r.getheaders()}, data
            except _STALE:
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        raise AssertionError("unreachable")

    @staticmethod
    def _answers(headers: dict[str, str], data: bytes) -> list[Any]:
        if not data:
            return []
        if headers.get("content-type", "").startswith("text/event-stream"):
            out = []
            for line in data.decode("utf-8").splitlines():
                if line.startswith("data:"):
                    out.append(json.loads(line[5:].strip()))
            return out
        return [json.loads(data)]

    def relay(self, line: str) -> list[Any]:
        """The answers to one message line (none for a notification)."""
        try:
            msg = json.loads(line)
        except ValueError as e:
            return [{"jsonrpc": "2.0", "id": None,
                     "error": {"code": -32700, "message": "Parse error: %s" % e}}]
        ids = [m.get("id") for m in (msg if isinstance(msg, list) else [msg])
               if isinstance(m, dict) and "method" in m and "id" in m]
        try:
            status, headers, data = self._request("POST", line.encode("utf-8"))
        except OSError as e:
            return [{"jsonrpc": "2.0", "id": i,
                     "error": {"code": -32000, "message": "vardlen-gate unreachable: %s" % e}}
                    for i in ids]
        if headers.get("mcp-session-id"):
            self.session = headers["mcp-session-id"]
        answers = []
        try:
            answers = self._answers(headers, data)
        except ValueError:
            pass
        out: list[Any] = []
        for a in answers:
            out.extend(a if isinstance(a, list) else [a])
        for a in out:
            result = a.get("result") if isinstance(a, dict) else None
            if isinstance(result, dict) and isinstance(result.get("protocolVersion"), str):
                self.version = result["protocolVersion"]
        if status >= 400:
            # A transport refusal names no request: it is given the ids of the message's requests.
            err = out[0].get("error") if out and isinstance(out[0], dict) else None
            err = err or {"code": -32000, "message": "HTTP %d" % status}
            return [{"jsonrpc": "2.0", "id": i, "error": err} for i in ids]
        return out

    def close(self) -> None:
        if self.session:
            try:
                self._request("DELETE", b"")
            except OSError:
                pass
        if self.conn is not None:
            self.conn.close()


def run(stdin: IO[str], stdout: IO[str], relay: Relay) -> None:
    try:
        for line in stdin:
            if not line.strip():
                continue
            for answer in relay.relay(line):
                stdout.write(json.dumps(answer, ensure_ascii=False, separators=(",", ":")) + "\n")
                stdout.flush()
    finally:
        relay.close()


def main() -> int:
    url = os.environ.get("VARDLEN_URL", DEFAULT_URL)
    try:
        relay = Relay(url, os.environ.get("VARDLEN_TOKEN") or None)
    except ValueError as e:
        print("vardlen_gate.mcp: %s" % e, file=sys.stderr)
        return 2
    stdin = open(sys.stdin.fileno(), "r", encoding="utf-8", closefd=False)
    stdout = open(sys.stdout.fileno(), "w", encoding="utf-8", closefd=False)
    try:
        run(stdin, stdout, relay)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
