"""The service's /mcp endpoint driven by the official MCP SDK client (tests/mcp/client.mjs),
over Streamable HTTP and through the stdio relay (``python -m vardlen_gate.mcp``).

The SDK comes from tests/mcp's package-lock, installed into the build tree by the ctest
fixture mcp_npm_install; VG_MCP_NODE_MODULES names that tree. Without it (or without node)
these tests are skipped.
"""

from __future__ import annotations

import http.client
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

from conftest import ACCOUNTS, Service, TOKEN

HERE = Path(__file__).resolve().parent
CLIENT = HERE.parents[2] / "tests" / "mcp" / "client.mjs"
NODE_MODULES = os.environ.get("VG_MCP_NODE_MODULES", "")


def _need_node() -> str:
    node = shutil.which("node")
    if not node or not NODE_MODULES or not Path(NODE_MODULES, "@modelcontextprotocol").is_dir():
        pytest.skip("no node or no installed MCP SDK (VG_MCP_NODE_MODULES)")
    return node


def drive(svc: Service, steps: list[dict[str, Any]], stdio: bool = False) -> dict[str, Any]:
    """Runs the SDK client through `steps`; answers each step's output by its name."""
    node = _need_node()
    # The script imports the SDK from its own folder's node_modules: run a copy next to it.
    work = Path(NODE_MODULES).parent
    script = work / "client.mjs"
    shutil.copy(CLIENT, script)
    env = dict(os.environ, MCP_URL=svc.url + "/mcp", VARDLEN_URL=svc.url,
               VARDLEN_TOKEN=svc.token or "", MCP_PYTHON=sys.executable,
               PYTHONPATH=str(HERE.parent / "src"))
    if stdio:
        env["MCP_STDIO"] = "1"
    done = subprocess.run([node, str(script), json.dumps(steps)], env=env, cwd=work,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = {}
    for line in done.stdout.splitlines():
        record = json.loads(line)
        out[record.get("step", "_end")] = record
    return out


def mcp_post(svc: Service, body: Any, headers: Optional[dict[str, str]] = None,
             method: str = "POST") -> tuple[int, dict[str, str], Any]:
    h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
         "Authorization": "Bearer " + (svc.token or "")}
    h.update(headers or {})
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
    try:
        conn.request(method, "/mcp", json.dumps(body).encode() if body is not None else b"", h)
        r = conn.getresponse()
        data = r.read()
        return (r.status, {k.lower(): v for k, v in r.getheaders()},
                json.loads(data) if data else None)
    finally:
        conn.close()


INIT = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                   "clientInfo": {"name": "t", "version": "0"}}}

READ_TOOLS = {"sessions", "account", "terminal", "symbols", "symbol_info", "quote", "bars",
              "ticks", "positions", "orders", "deals", "journal"}


@pytest.fixture(scope="module")
def one(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """A service with one demo session (c1): the `session` argument may be left out."""
    from conftest import _need_programs
    _need_programs()
    svc = Service(tmp_path_factory.mktemp("mcp"))
    try:
        svc.start()
        with svc.gate() as g:
            g.launch("c1", *ACCOUNTS["c1"])
        yield svc
    finally:
        svc.stop()


def test_sdk_client_lists_and_reads(one: Service) -> None:
    out = drive(one, [
        {"step": "list"},
        {"step": "account", "tool": "account"},
        {"step": "bars", "tool": "bars", "arguments": {"symbol": "EURUSD", "tf": "M1", "count": 5}},
        {"step": "symbols", "tool": "symbols", "arguments": {"pattern": "eur*"}},
        {"step": "sessions", "tool": "sessions"},
        {"step": "journal", "tool": "journal"},
        {"step": "over_cap", "tool": "ticks", "arguments": {"symbol": "EURUSD", "count": 100000}},
        {"step": "unknown_arg", "tool": "quote", "arguments": {"symbol": "EURUSD", "sybmol": 1}},
        {"step": "no_symbol", "tool": "quote", "arguments": {"symbol": "NOPE"}},
        {"step": "no_session", "tool": "account", "arguments": {"session": "nope"}},
        {"step": "no_tool", "tool": "launch_missiles"},
    ])
    names = {t["name"] for t in out["list"]["tools"]}
    assert names == READ_TOOLS  # no trading tools without VARDLEN_MCP_TRADE
    for t in out["list"]["tools"]:
        assert t["annotations"]["readOnlyHint"] is True
        assert t["outputSchema"]["type"] == "object" and t["description"]
    # The SDK checks structuredContent against each output schema: no "throw" means it held.
    account = out["account"]
    assert "throw" not in account and not account.get("isError")
    assert account["structuredContent"]["login"] == ACCOUNTS["c1"][0]
    assert account["structuredContent"]["account_mode"] == "demo"
    assert json.loads(account["content"][0]["text"]) == account["structuredContent"]
    assert len(out["bars"]["structuredContent"]["bars"]) == 5
    syms = [s["symbol"] for s in out["symbols"]["structuredContent"]["symbols"]]
    assert syms and all(s.upper().startswith("EUR") for s in syms)
    assert out["sessions"]["structuredContent"]["sessions"][0]["account_mode"] == "demo"
    assert all(e["id"] == "c1" for e in out["journal"]["structuredContent"]["logs"])
    for step, words in [("over_cap", "capped"), ("unknown_arg", "sybmol"),
                        ("no_symbol", "error"), ("no_session", "error")]:
        r = out[step]
        assert r.get("isError") is True, (step, r)
        assert words in r["content"][0]["text"], (step, r)
    assert "Unknown tool" in out["no_tool"].get("throw", "") or out["no_tool"].get("isError")
    assert out["_end"]["version"]["name"] == "vardlen-gate"


def test_stdio_relay_with_sdk_stdio_client(one: Service) -> None:
    out = drive(one, [{"step": "list"}, {"step": "quote", "tool": "quote",
                                         "arguments": {"symbol": "EURUSD"}}], stdio=True)
    assert {t["name"] for t in out["list"]["tools"]} == READ_TOOLS
    assert out["quote"]["structuredContent"]["bid"] > 0


def test_transport_rules(one: Service) -> None:
    status, headers, body = mcp_post(one, INIT)
    assert status == 200 and body["result"]["protocolVersion"] == "2025-06-18"
    sid = headers["mcp-session-id"]
    assert sid.isascii() and len(sid) >= 16
    # Older version accepted; an unknown one answered with the latest.
    old = dict(INIT, params=dict(INIT["params"], protocolVersion="2025-03-26"))
    assert mcp_post(one, old)[2]["result"]["protocolVersion"] == "2025-03-26"
    new = dict(INIT, params=dict(INIT["params"], protocolVersion="2099-01-01"))
    assert mcp_post(one, new)[2]["result"]["protocolVersion"] == "2025-06-18"
    ping = {"jsonrpc": "2.0", "id": 7, "method": "ping"}
    cases: list[tuple[Any, dict[str, str], str, int]] = [
        (ping, {"Mcp-Session-Id": sid}, "POST", 200),
        ({"jsonrpc": "2.0", "method": "notifications/initialized"}, {"Mcp-Session-Id": sid},
         "POST", 202),
        (ping, {}, "POST", 400),                              # no session
        (ping, {"Mcp-Session-Id": "unknown"}, "POST", 404),   # unknown session
        (ping, {"Mcp-Session-Id": sid, "MCP-Protocol-Version": "1999-01-01"}, "POST", 400),
        (None, {"Mcp-Session-Id": sid}, "GET", 405),
        (ping, {"Mcp-Session-Id": sid, "Origin": "http://evil.example"}, "POST", 403),
        (ping, {"Mcp-Session-Id": sid, "Host": "evil.example"}, "POST", 403),
        (ping, {"Mcp-Session-Id": sid, "Authorization": "Bearer wrong"}, "POST", 401),
    ]
    for body, headers, method, want in cases:
        got = mcp_post(one, body, headers, method)
        assert got[0] == want, (body, headers, method, got)
    assert mcp_post(one, ping, {"Mcp-Session-Id": sid})[2] == {"jsonrpc": "2.0", "id": 7,
                                                                "result": {}}
    # An answer as one event for a client that takes only an event stream.
    conn = http.client.HTTPConnection("127.0.0.1", one.port, timeout=60)
    conn.request("POST", "/mcp", json.dumps(ping).encode(),
                 {"Accept": "text/event-stream", "Mcp-Session-Id": sid,
                  "Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
    r = conn.getresponse()
    assert r.getheader("Content-Type") == "text/event-stream"
    assert r.read().decode().startswith("event: message\ndata: {")
    conn.close()
    assert mcp_post(one, None, {"Mcp-Session-Id": sid}, "DELETE")[0] == 200
    assert mcp_post(one, ping, {"Mcp-Session-Id": sid})[0] == 404


def test_conformance_suite_server_scenarios(tmp_path_factory: pytest.TempPathFactory) -> None:
    """The official conformance suite's server scenarios, with the expected failures of
    tests/mcp/conformance-baseline.yml (scenarios that need the suite's own test tools or
    capabilities the service does not declare). The suite sends no token: a service of its own
    runs without one."""
    node = _need_node()
    major = int(subprocess.run([node, "--version"], capture_output=True, text=True)
                .stdout.strip().lstrip("v").split(".")[0])
    if major < 20:
        pytest.skip("the conformance suite 0.1.13 needs Node 20; this node is %d" % major)
    from conftest import _need_programs
    _need_programs()
    svc = Service(tmp_path_factory.mktemp("conf"), token=None)
    try:
        svc.start()
        work = tmp_path_factory.mktemp("conf-results")
        suite = Path(NODE_MODULES, "@modelcontextprotocol", "conformance", "dist", "index.js")
        if not suite.is_file():
            suite = Path(NODE_MODULES, ".bin", "conformance")
        done = subprocess.run(
            [node, str(suite), "server", "--url", svc.url + "/mcp", "--expected-failures",
             str(HERE.parents[2] / "tests" / "mcp" / "conformance-baseline.yml"),
             "-o", str(work)],
            cwd=work, capture_output=True, text=True, timeout=600)
        summary = done.stdout[done.stdout.find("=== SUMMARY ==="):]
        assert done.returncode == 0, summary + done.stderr[-2000:]
        for scenario in ("server-initialize", "ping", "tools-list", "dns-rebinding-protection"):
            assert "✓ " + scenario + ":" in summary, summary
    finally:
        svc.stop()


BUY = {"symbol": "EURUSD", "volume": 0.1, "type": 0, "deviation": 20, "magic": 3535}


@pytest.fixture(scope="module")
def trader(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """A service whose demo session c1 may trade through MCP, within limits."""
    from conftest import _need_programs
    _need_programs()
    svc = Service(tmp_path_factory.mktemp("mcptrade"), env={
        "VARDLEN_MCP_TRADE": "c1", "VARDLEN_MCP_MAX_VOLUME": "1",
        "VARDLEN_MCP_SYMBOLS": "EURUSD,GBPUSD", "VARDLEN_MCP_MAX_ORDERS_PER_MIN": "4"})
    try:
        svc.start()
        with svc.gate() as g:
            g.launch("c1", *ACCOUNTS["c1"])
        yield svc
    finally:
        svc.stop()


def test_trading_tools_are_off_unless_named(one: Service) -> None:
    out = drive(one, [{"step": "list"},
                      {"step": "preview", "tool": "preview_order", "arguments": BUY}])
    assert "preview_order" not in {t["name"] for t in out["list"]["tools"]}
    assert out["preview"]["isError"] is True
    assert "VARDLEN_MCP_TRADE" in out["preview"]["content"][0]["text"]


def test_preview_place_close_and_refusals(trader: Service) -> None:
    out = drive(trader, [
        {"step": "list"},
        {"step": "preview", "tool": "preview_order", "arguments": BUY},
        {"step": "place", "tool": "place_order", "use_token_of": "preview",
         "arguments": dict(BUY, client_order_id="mcp-1")},
        # The same token and id again: the first result, nothing sent.
        {"step": "replay", "tool": "place_order", "use_token_of": "preview",
         "arguments": dict(BUY, client_order_id="mcp-1")},
        {"step": "reuse", "tool": "place_order", "use_token_of": "preview",
         "arguments": dict(BUY, client_order_id="mcp-2")},
        {"step": "other_request", "tool": "place_order", "use_token_of": "preview",
         "arguments": dict(BUY, volume=0.2, client_order_id="mcp-3")},
        {"step": "no_token", "tool": "place_order",
         "arguments": dict(BUY, confirmation="made-up", client_order_id="mcp-4")},
        {"step": "too_big", "tool": "preview_order", "arguments": dict(BUY, volume=5)},
        {"step": "not_listed", "tool": "preview_order", "arguments": dict(BUY, symbol="USDJPY")},
        {"step": "positions", "tool": "positions", "arguments": {"symbol": "EURUSD"}},
    ])
    names = {t["name"] for t in out["list"]["tools"]}
    assert {"preview_order", "place_order", "close_position", "cancel_order",
            "modify_position"} <= names
    preview = out["preview"]
    assert not preview.get("isError"), preview
    token = preview["structuredContent"]["confirmation"]
    assert preview["structuredContent"]["retcode"] == 0 and token
    place = out["place"]
    assert not place.get("isError"), place
    assert place["structuredContent"]["retcode"] == 10009
    assert place["structuredContent"]["account_mode"] == "demo"
    assert out["replay"]["structuredContent"] == place["structuredContent"]
    for step, words in [("reuse", "used already"), ("other_request", "another request"),
                        ("no_token", "unknown or expired"), ("too_big", "VARDLEN_MCP_MAX_VOLUME"),
                        ("not_listed", "VARDLEN_MCP_SYMBOLS")]:
        assert out[step].get("isError") is True, (step, out[step])
        assert words in out[step]["content"][0]["text"], (step, out[step])
    # One position only: the replay sent nothing.
    mine = [p for p in out["positions"]["structuredContent"]["positions"] if p["magic"] == 3535]
    assert len(mine) == 1 and mine[0]["volume"] == 0.1
    ticket = mine[0]["ticket"]

    out = drive(trader, [
        {"step": "list"},
        {"step": "too_much", "tool": "close_position", "arguments": {"ticket": ticket, "volume": 0.5}},
        {"step": "sl", "tool": "modify_position", "arguments": {"ticket": ticket, "sl": 0.5}},
        {"step": "part", "tool": "close_position", "arguments": {"ticket": ticket, "volume": 0.04}},
        {"step": "rest", "tool": "close_position", "arguments": {"ticket": ticket}},
        {"step": "after", "tool": "positions", "arguments": {"symbol": "EURUSD"}},
    ])
    assert "opposite position" in out["too_much"]["content"][0]["text"]
    for step in ("sl", "part", "rest"):
        assert not out[step].get("isError"), (step, out[step])
        assert out[step]["structuredContent"]["retcode"] == 10009, (step, out[step])
    assert [p for p in out["after"]["structuredContent"]["positions"] if p["magic"] == 3535] == []

    # The audit log: every trading call, never the token or the service's token.
    log = (trader.term_root / "_mcp_audit.jsonl").read_text()
    lines = [json.loads(line) for line in log.splitlines()]
    assert [x["tool"] for x in lines].count("place_order") == 5
    assert {x.get("token") for x in lines} >= {"issued", "used", "replayed",
                                               "refused: used already"}
    assert all(x["session"] == "c1" and x["time"].endswith("Z") for x in lines)
    assert token not in log and TOKEN not in log and ACCOUNTS["c1"][1] not in log


def test_order_rate_limit(trader: Service) -> None:
    steps: list[dict[str, Any]] = []
    for i in range(5):
        steps.append({"step": "p%d" % i, "tool": "preview_order",
                      "arguments": dict(BUY, magic=3536)})
        steps.append({"step": "o%d" % i, "tool": "place_order", "use_token_of": "p%d" % i,
                      "arguments": dict(BUY, magic=3536, client_order_id="rate-%d" % i)})
    steps.append({"step": "positions", "tool": "positions"})
    out = drive(trader, [{"step": "list"}] + steps)
    # Four per minute, and one went to the earlier test's place_order not long ago.
    placed = [i for i in range(5) if not out["o%d" % i].get("isError")]
    refused = [i for i in range(5) if out["o%d" % i].get("isError")]
    assert refused and "VARDLEN_MCP_MAX_ORDERS_PER_MIN" in out["o%d" % refused[0]]["content"][0]["text"]
    assert len(placed) <= 4
    with trader.gate() as g:
        for p in g.session("c1").positions_get("EURUSD"):
            if p.magic == 3536:
                g.session("c1").order_send({"action": 1, "symbol": "EURUSD", "volume": p.volume,
                                            "type": 1, "position": p.ticket, "deviation": 20})


def test_client_order_id_on_json_rpc(trader: Service) -> None:
    request = dict(BUY, action=1, magic=3537, comment="grid")
    first = trader.rpc("mt5.order_send", {"request": request, "client_order_id": "rpc-1"},
                       session="c1")
    assert first["result"]["retcode"] == 10009, first
    again = trader.rpc("mt5.order_send", {"request": request, "client_order_id": "rpc-1"},
                       session="c1")
    assert again == first
    other = trader.rpc("mt5.order_send", {"request": dict(request, volume=0.2),
                                          "client_order_id": "rpc-1"}, session="c1")
    assert other["error"]["code"] == -32602
    for bad in ["", "x" * 17, "a b", 5]:
        r = trader.rpc("mt5.order_send", {"request": request, "client_order_id": bad},
                       session="c1")
        assert r["error"]["code"] == -32602, (bad, r)
    deals = trader.rpc("mt5.history_deals_get", {"from_server_s": 0, "to_server_s": 2**31},
                       session="c1")["result"]["deals"]
    (deal,) = [d for d in deals if d["ticket"] == first["result"]["deal"]]
    assert deal["comment"] == "rpc-1 grid"
    positions = trader.rpc("mt5.positions_get", {}, session="c1")["result"]["positions"]
    mine = [p for p in positions if p["magic"] == 3537]
    assert len(mine) == 1
    trader.rpc("mt5.order_send", {"request": {"action": 1, "symbol": "EURUSD", "volume": 0.1,
                                              "type": 1, "position": mine[0]["ticket"],
                                              "deviation": 20}}, session="c1")
    assert "rpc-1" in (trader.term_root / "_client_order_ids.json").read_text()
    # The Python client passes the id beside the request.
    with trader.gate() as g:
        c1 = g.session("c1")
        sent = c1.order_send(dict(request, magic=3538), client_order_id="py-1")
        assert c1.order_send(dict(request, magic=3538), client_order_id="py-1") == sent
        (p,) = [p for p in c1.positions_get("EURUSD") if p.magic == 3538]
        c1.order_send({"action": 1, "symbol": "EURUSD", "volume": p.volume, "type": 1,
                       "position": p.ticket, "deviation": 20})


def test_client_order_id_after_an_unknown_outcome(tmp_path_factory: pytest.TempPathFactory
                                                  ) -> None:
    """The terminal executes the send but its answer breaks off (the simulator closes the pipe
    mid-answer): the outcome is unknown, and a repeat finds the deal by its comment instead of
    sending again."""
    from conftest import _need_programs
    _need_programs()
    svc = Service(tmp_path_factory.mktemp("unknown"), env={"VARDLEN_SIM_CLOSE_MID": "161"})
    try:
        svc.start()
        with svc.gate() as g:
            g.launch("c1", *ACCOUNTS["c1"])
        request = dict(BUY, action=1, magic=3539)
        first = svc.rpc("mt5.order_send", {"request": request, "client_order_id": "u-1"},
                        session="c1")
        assert first["error"]["code"] == -32000, first
        again = svc.rpc("mt5.order_send", {"request": request, "client_order_id": "u-1"},
                        session="c1")
        result = again["result"]
        assert result["retcode"] == 10009 and result["deal"] > 0, again
        assert result["comment"] == "u-1"
        assert svc.rpc("mt5.order_send", {"request": request, "client_order_id": "u-1"},
                       session="c1") == again
        positions = svc.rpc("mt5.positions_get", {}, session="c1")["result"]["positions"]
        assert len([p for p in positions if p["magic"] == 3539]) == 1
        # A request the terminal refuses leaves no order or deal: the repeat cannot tell, and
        # answers -32000 without sending.
        refused = dict(request, volume=0.001)
        for _ in range(2):
            r = svc.rpc("mt5.order_send", {"request": refused, "client_order_id": "u-2"},
                        session="c1")
            assert r["error"]["code"] == -32000, r
        assert "u-2" in r["error"]["message"]
    finally:
        svc.stop()
