"""The client's surface kept in step with the published method description
(docs/openrpc.json): method and parameter names, defaults and record members and types."""

from __future__ import annotations

import inspect
import json
import re
import typing
from pathlib import Path
from typing import Any, Optional

import pytest

import vardlen_gate as vg
from vardlen_gate import aio

OPENRPC = Path(__file__).resolve().parents[3] / "docs" / "openrpc.json"
CLIENT_ONLY = {"self", "timeout", "frame"}


@pytest.fixture(scope="module")
def doc() -> dict[str, Any]:
    if not OPENRPC.exists():
        pytest.skip("docs/openrpc.json is not next to this checkout of the client")
    return json.loads(OPENRPC.read_text(encoding="utf-8"))  # type: ignore[no-any-return]


def _method(doc: dict[str, Any], name: str) -> dict[str, Any]:
    return next(m for m in doc["methods"] if m["name"] == name)  # type: ignore[no-any-return]


def test_every_method_has_its_parameters_and_defaults(doc: dict[str, Any]) -> None:
    for method in doc["methods"]:
        family, name = method["name"].split(".")
        owner = vg.Gate if family == "bridge" else vg.Session
        signature = inspect.signature(getattr(owner, name))
        params = [p for p in signature.parameters.values() if p.name not in CLIENT_ONLY]
        assert [p.name for p in params] == [p["name"] for p in method.get("params", [])], name
        for ours, theirs in zip(params, method.get("params", [])):
            if theirs.get("required"):
                assert ours.default is inspect.Parameter.empty, (name, ours.name)
                continue
            assert ours.default is not inspect.Parameter.empty, (name, ours.name)
            documented = re.search(r"[Dd]efault (\w+)", theirs.get("description", ""))
            if documented and documented.group(1) != "90000":  # timeout_ms: the service's own
                assert ours.default == json.loads(documented.group(1)), (name, ours.name)


def test_the_asyncio_client_has_the_same_surface() -> None:
    for sync_cls, async_cls in ((vg.Gate, aio.Gate), (vg.Session, aio.Session)):
        public = [n for n in vars(sync_cls) if not n.startswith("_")
                  and callable(getattr(sync_cls, n))]
        for name in public:
            ours = getattr(async_cls, name)
            assert (inspect.iscoroutinefunction(ours) or inspect.isasyncgenfunction(ours)
                    or name == "session"), name
            assert (list(inspect.signature(ours).parameters) ==
                    list(inspect.signature(getattr(sync_cls, name)).parameters)), name


NUMBER_OR_NULL = "#/components/schemas/NumberOrNull"


def _expected_type(prop: dict[str, Any]) -> Any:
    if prop.get("$ref") == NUMBER_OR_NULL:
        return Optional[float]
    kind = prop.get("type")
    if kind == ["integer", "null"]:
        return Optional[int]
    if kind == ["string", "null"]:
        return Optional[str]
    if kind == "array":
        if prop.get("items", {}).get("type") == "object":  # small entries, kept as dicts
            return tuple[dict[str, str], ...]
        return tuple[str, ...]
    return {"integer": int, "boolean": bool, "string": str, "number": float}.get(kind)


def _schemas(doc: dict[str, Any]) -> list[tuple[type, dict[str, Any]]]:
    schemas = doc["components"]["schemas"]

    def result(name: str) -> dict[str, Any]:
        return _method(doc, name)["result"]["schema"]  # type: ignore[no-any-return]

    return [
        (vg.Account, schemas["Account"]), (vg.Terminal, schemas["Terminal"]),
        (vg.Symbol, schemas["Symbol"]), (vg.Tick, schemas["Tick"]), (vg.Bar, schemas["Bar"]),
        (vg.Order, schemas["Order"]), (vg.Position, schemas["Position"]),
        (vg.Deal, schemas["Deal"]), (vg.SendResult, schemas["SendResult"]),
        (vg.CheckResult, schemas["CheckResult"]), (vg.Boot, schemas["Boot"]),
        (vg.Status, result("bridge.status")), (vg.Version, result("bridge.version")),
        (vg.SessionEntry, result("bridge.sessions")["properties"]["sessions"]["items"]),
        (vg.LogEntry, result("bridge.terminal_log")["properties"]["logs"]["items"]),
        (vg.QuitResult, result("bridge.quit")), (vg.LaunchResult, result("bridge.launch")),
        (vg.AttachResult, result("bridge.attach")), (vg.ReplayResult, result("bridge.replay")),
        (vg.ReloadResult, result("bridge.reload")), (vg.Readiness, result("bridge.ready")),
    ]


def test_records_hold_the_documented_members_with_their_types(doc: dict[str, Any]) -> None:
    for cls, schema in _schemas(doc):
        assert set(cls.fields()) == set(schema["properties"]), cls.__name__
        hints = typing.get_type_hints(cls)
        required = set(schema.get("required", []))
        for name, prop in schema["properties"].items():
            expected = _expected_type(prop)
            if expected is None:  # a nested record
                expected = getattr(vg, prop["$ref"].rsplit("/", 1)[1])
            if name not in required:
                expected = Optional[expected]
            assert hints[name] == expected, (cls.__name__, name)


def test_the_sync_calls_are_generated_from_the_asyncio_ones() -> None:
    tools = Path(__file__).resolve().parents[1] / "tools"
    if not (tools / "make_sync.py").exists():
        pytest.skip("tools/ is not next to this checkout of the client")
    import importlib.util
    spec = importlib.util.spec_from_file_location("make_sync", tools / "make_sync.py")
    assert spec is not None and spec.loader is not None
    make_sync = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_sync)
    package = Path(vg.__file__).resolve().parent
    client = (package / "client.py").read_text(encoding="utf-8")
    assert make_sync.generate((package / "aio.py").read_text(encoding="utf-8"),
                              client) == client, "run clients/python/tools/make_sync.py"
    # The conversion keeps continuation lines aligned and leaves other text alone.
    assert make_sync.to_sync(
        "    async def f(self, a: int,\n"
        "                b: int) -> int:\n"
        "        \"\"\"Adds.\"\"\"\n"
        "        return await self._run(a,\n"
        "                               b)\n") == (
        "    def f(self, a: int,\n"
        "          b: int) -> int:\n"
        "        \"\"\"Adds.\"\"\"\n"
        "        return self._run(a,\n"
        "                         b)\n")
