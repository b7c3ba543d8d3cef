#!/usr/bin/env python3
"""vardlen-gate events (Python 3, standard library only).

Launches a session, opens a server-sent event stream of its trades, account and state, buys
at market and closes the position again while printing what the stream says, then shuts the
session down, which ends the stream.

    python3 examples/events.py

Settings come from the environment, as for examples/quickstart.py: VG_URL
(http://127.0.0.1:8768), VG_TOKEN, VG_SESSION (evpy), VG_LOGIN, VG_PASSWORD, VG_SERVER
(51234567, demo1234, VardlenSim-Demo), VG_TRADE_SYMBOL (EURUSD), VG_VOLUME (0.1).

Exit code 0 when everything worked, 1 on an error answer, a refused trade or a stream that
ended early.
"""

import http.client
import json
import os
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

URL = os.environ.get("VG_URL", "http://127.0.0.1:8768").rstrip("/")
TOKEN = os.environ.get("VG_TOKEN", "")
SESSION = os.environ.get("VG_SESSION", "evpy")
LOGIN = int(os.environ.get("VG_LOGIN", "51234567"))
PASSWORD = os.environ.get("VG_PASSWORD", "demo1234")
SERVER = os.environ.get("VG_SERVER", "VardlenSim-Demo")
TRADE_SYMBOL = os.environ.get("VG_TRADE_SYMBOL", "EURUSD")
VOLUME = float(os.environ.get("VG_VOLUME", "0.1"))

TRADE_ACTION_DEAL = 1
ORDER_TYPE_BUY, ORDER_TYPE_SELL = 0, 1
RETCODE_DONE = 10009


class RpcError(Exception):
    pass


def call(method, params=None, session=""):
    """One JSON-RPC call (as in examples/quickstart.py)."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                       "params": params or {}}).encode()
    request = urllib.request.Request(f"{URL}/{session}/" if session else f"{URL}/", data=body,
                                     headers={"Content-Type": "application/json"})
    if TOKEN:
        request.add_header("Authorization", f"Bearer {TOKEN}")
    try:
        with urllib.request.urlopen(request, timeout=600) as response:
            answer = json.load(response)
    except urllib.error.HTTPError as e:
        answer = json.loads(e.read() or b"{}")
    if "error" in answer:
        raise RpcError(f"{method}: {answer['error'].get('code')} {answer['error'].get('message')}")
    return answer["result"]


def open_stream(topics, last_event_id=None):
    """GET /<session>/?<topics> with Accept: text/event-stream; answers the open response. A
    refusal is a JSON answer holding a JSON-RPC error instead of a stream."""
    url = urllib.parse.urlsplit(URL)
    conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=60)
    headers = {"Accept": "text/event-stream"}
    if TOKEN:
        headers["Authorization"] = f"Bearer {TOKEN}"
    if last_event_id is not None:
        headers["Last-Event-ID"] = str(last_event_id)  # resume: what was missed comes first
    conn.request("GET", f"{url.path}/{SESSION}/?{topics}", headers=headers)
    response = conn.getresponse()
    if not response.getheader("Content-Type", "").startswith("text/event-stream"):
        error = json.loads(response.read()).get("error", {})
        raise RpcError(f"stream refused: {error.get('code')} {error.get('message')}")
    return response


def read_events(response):
    """The SSE reader: yields (name, id, data) for each event; comment lines start with ':'."""
    name, event_id, data = "", None, []
    for raw in response:                              # ends when the service closes the stream
        line = raw.decode("utf-8").rstrip("\r\n")
        if not line:                                  # a blank line ends an event
            if data:
                yield name or "message", event_id, json.loads("\n".join(data))
            name, data = "", []
        elif not line.startswith(":"):
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if field == "event":
                name = value
            elif field == "id":
                event_id = int(value)
            elif field == "data":
                data.append(value)


def main():
    call("bridge.launch", {"id": SESSION, "login": LOGIN, "password": PASSWORD,
                           "server": SERVER})
    print(f"session {SESSION} launched")
    try:
        response = open_stream("trades&account&session")
        seen = {"account": threading.Event(), "deal": threading.Event(), "position added": threading.Event(),
                "position removed": threading.Event(), "end": threading.Event()}
        position = {}

        def listen():
            for name, event_id, data in read_events(response):
                if name == "trades" and "deal" in data:
                    deal = data["deal"]
                    print(f"deal {deal['ticket']} {deal['symbol']} {deal['volume']} at "
                          f"{deal['price']} (event {event_id})")
                    seen["deal"].set()
                elif name == "trades" and "position" in data:
                    p = data["position"]
                    if data["change"] == "added":
                        position.update(p)
                        print(f"position {p['ticket']} {p['symbol']} opened at {p['price_open']}")
                        seen["position added"].set()
                    elif data["change"] == "removed":
                        print(f"position {p['ticket']} closed")
                        seen["position removed"].set()
                elif name == "account":
                    print(f"account: equity {data['equity']}, margin {data['margin']}")
                    seen["account"].set()
                elif name == "session":
                    print(f"session {data['id']}: {data['state']}, connected {data['connected']}")
                elif name == "end":
                    print(f"stream ended: {data['reason']}")
                    seen["end"].set()
                else:                                 # lagged, reset
                    print(f"{name}: {data}")

        listener = threading.Thread(target=listen, daemon=True)
        listener.start()
        # The current account figures come first; once they are there, every trade is an event.
        if not seen["account"].wait(30):
            print("no account event", file=sys.stderr)
            return 1

        sent = call("mt5.order_send", {"request": {
            "action": TRADE_ACTION_DEAL, "symbol": TRADE_SYMBOL, "volume": VOLUME,
            "type": ORDER_TYPE_BUY, "deviation": 20}}, SESSION)
        if sent["retcode"] != RETCODE_DONE:
            print(f"buy refused: retcode {sent['retcode']} {sent['comment']}", file=sys.stderr)
            return 1
        for what in ("deal", "position added"):
            if not seen[what].wait(30):
                print(f"no {what} event", file=sys.stderr)
                return 1

        closed = call("mt5.order_send", {"request": {
            "action": TRADE_ACTION_DEAL, "symbol": TRADE_SYMBOL, "volume": position["volume"],
            "type": ORDER_TYPE_SELL, "position": position["ticket"], "deviation": 20}}, SESSION)
        if closed["retcode"] != RETCODE_DONE:
            print(f"close refused: retcode {closed['retcode']} {closed['comment']}",
                  file=sys.stderr)
            return 1
        if not seen["position removed"].wait(30):
            print("no position removed event", file=sys.stderr)
            return 1
    finally:
        call("bridge.shutdown", {"id": SESSION})
        print(f"session {SESSION} shut down")
    listener.join(30)
    if not seen["end"].is_set():
        print("the stream did not end", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RpcError as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
    except (urllib.error.URLError, OSError) as e:
        print(f"cannot reach {URL}: {e} (is the service running?)", file=sys.stderr)
        sys.exit(1)
