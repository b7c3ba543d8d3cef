"""Fixtures: the service started on a free port with a template made from the simulator.

The programs come from the environment, as CMake sets it:

    VG_SERVICE_EXE   the service (vardlen-gate, or vardlen-gate.exe of the Windows build)
    VG_SIM_EXE       the simulator (terminal64.exe)
    VG_WINE_RUN      for the Windows build: the emulator script (cmake/wine-run) ...
    VG_WINEPREFIX    ... and its Wine prefix

Without VG_SERVICE_EXE and VG_SIM_EXE the tests that need the service are skipped. Every
service is stopped when its fixture ends, also after a failure: bridge.quit, then a kill, then
any process still running from the service's private directory (terminals included).
"""

from __future__ import annotations

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Iterator, Optional

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "src"))

from vardlen_gate import Gate, LaunchResult, Session  # noqa: E402

SERVICE_EXE = os.environ.get("VG_SERVICE_EXE", "")
SIM_EXE = os.environ.get("VG_SIM_EXE", "")
WINE_RUN = os.environ.get("VG_WINE_RUN", "")
WINEPREFIX = os.environ.get("VG_WINEPREFIX", "")

TOKEN = "client-test-token"
# A frozen Wednesday afternoon: markets open and prices reproducible.
SIM_NOW = "2025-03-12T14:30"
ACCOUNTS = {
    "c1": (51234567, "demo1234", "VardlenSim-Demo"),
    "c2": (51234568, "demo5678", "VardlenSim-Demo"),
}
START_TIMEOUT = 120.0 if WINE_RUN else 30.0


def wait_for(condition: Callable[[], Any], timeout: float, what: str) -> Any:
    """Polls ``condition`` until it returns something true; OSError counts as not yet."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = condition()
            if value:
                return value
        except OSError:
            pass
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Target:
    """How to run the build's programs and name paths for them (natively or under Wine)."""

    wine = bool(WINE_RUN)

    @staticmethod
    def path(p: Path) -> str:
        return "Z:" + str(p).replace("/", "\\") if Target.wine else str(p)

    @staticmethod
    def command(exe: Path, *args: str) -> list[str]:
        if Target.wine:
            return [WINE_RUN, WINEPREFIX, str(exe), *args]
        return [str(exe), *args]


def kill_processes_under(root: Path) -> None:
    """Kills every process whose command line names a path under ``root`` (Linux /proc)."""
    if not os.path.isdir("/proc"):
        return
    marks = [str(root).encode(), Target.path(root).encode()]
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if any(m in cmdline for m in marks):
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


class Service:
    """One service process with its own template, term_root and pipe directory."""

    def __init__(self, root: Path, token: Optional[str] = TOKEN,
                 env: Optional[dict[str, str]] = None) -> None:
        self.root = root
        self.token = token
        self.template = root / "template"
        self.term_root = root / "terms"
        # Unix-domain socket paths are short (108 bytes): the native stand-in's pipes live in a
        # short directory of their own rather than under pytest's deep temporary tree.
        self.pipes = Path(tempfile.mkdtemp(prefix="vgpy", dir="/tmp" if os.path.isdir("/tmp")
                                           else None))
        self.port = 0
        self.process: Optional[subprocess.Popen[bytes]] = None
        self.env = dict(os.environ, VARDLEN_PIPE_DIR=str(self.pipes))
        self.env.pop("VARDLEN_TOKEN", None)
        if token:
            self.env["VARDLEN_TOKEN"] = token
        self.env.update(env or {})
        self.sims: list[subprocess.Popen[bytes]] = []

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self.port

    def gate(self, **options: Any) -> Gate:
        return Gate(self.url, self.token, **options)

    def make_template(self) -> None:
        (self.template / "Config").mkdir(parents=True)
        self.term_root.mkdir()
        shutil.copy(SIM_EXE, self.template / "terminal64.exe")
        (self.template / "Config" / "servers.dat").write_bytes(
            b"VGSIMSRV1\r\nVardlenSim-Demo\r\nVardlenSim-Live\r\n")
        (self.template / "Config" / "common.ini").write_bytes(
            b"[Common]\r\nLanguage=English\r\n[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n")
        (self.template / "simulator.ini").write_text("now=%s\n" % SIM_NOW)

    def start(self) -> None:
        self.make_template()
        # A free port may be taken by someone else before the service binds it: try a few.
        for attempt in range(5):
            self.port = free_port()
            err = open(self.root / ("service-%d.err" % attempt), "wb")
            self.process = subprocess.Popen(
                Target.command(Path(SERVICE_EXE), str(self.port), Target.path(self.template),
                               Target.path(self.term_root)),
                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            err.close()
            self.stderr_path = self.root / ("service-%d.err" % attempt)
            if wait_for(lambda: self.process.poll() is not None or self.banner(), START_TIMEOUT,
                        "the service's banner") and self.banner():
                return
            self.stop()
        raise AssertionError("the service did not start:\n" + self.stderr())

    def banner(self) -> bool:
        return "supervisor listening on http://" in self.stderr()

    def stderr(self) -> str:
        try:
            return self.stderr_path.read_text(errors="replace")
        except (OSError, AttributeError):
            return ""

    def rpc(self, method: str, params: Optional[dict[str, Any]] = None,
            session: Optional[str] = None, timeout: float = 120) -> Any:
        """One call with http.client and json.loads: the service's answer as plain JSON."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}})
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("POST", "/%s/" % session if session else "/", body.encode(), headers)
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def start_sim(self, name: str, *args: str) -> str:
        """Starts a simulator of its own (logged in to the demo account, as a terminal the
        service may attach to); answers its path as the service names it."""
        directory = self.root / name
        directory.mkdir()
        exe = directory / "terminal64.exe"
        shutil.copy(SIM_EXE, exe)
        (directory / "simulator.ini").write_text("now=%s\n" % SIM_NOW)
        self.sims.append(subprocess.Popen(Target.command(exe, *args), env=self.env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        return Target.path(exe)

    def stop(self) -> Optional[int]:
        """Stops the service and everything it started; answers its exit code."""
        code = None
        if self.process is not None:
            if self.process.poll() is None:
                try:
                    self.rpc("bridge.quit", timeout=30)
                except (OSError, ValueError):
                    pass
                try:
                    code = self.process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            else:
                code = self.process.returncode
        for sim in self.sims:
            if sim.poll() is None:
                sim.kill()
            sim.wait()
        kill_processes_under(self.root)
        shutil.rmtree(self.pipes, ignore_errors=True)
        return code


def _need_programs() -> None:
    if not (SERVICE_EXE and SIM_EXE):
        pytest.skip("VG_SERVICE_EXE and VG_SIM_EXE name no service and simulator to test with")


@pytest.fixture(scope="session")
def service(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Service]:
    """The service shared by the tests, with the sessions c1 and c2 launched."""
    _need_programs()
    svc = Service(tmp_path_factory.mktemp("svc"))
    try:
        svc.start()
        yield svc
    finally:
        svc.stop()


@pytest.fixture(scope="session")
def gate(service: Service) -> Iterator[Gate]:
    with service.gate() as g:
        yield g


@pytest.fixture(scope="session")
def launched(gate: Gate) -> dict[str, LaunchResult]:
    """The first launch of each test account's session."""
    return {sid: gate.launch(sid, *account) for sid, account in ACCOUNTS.items()}


@pytest.fixture
def new_service(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Callable[..., Service]]:
    """Starts services of a test's own; all are stopped when the test ends."""
    _need_programs()
    started: list[Service] = []

    def start(**options: Any) -> Service:
        svc = Service(tmp_path_factory.mktemp("own"), **options)
        started.append(svc)
        svc.start()
        return svc

    try:
        yield start
    finally:
        for svc in started:
            svc.stop()


@pytest.fixture(scope="session")
def c1(gate: Gate, launched: dict[str, LaunchResult]) -> Session:
    """The session the trading tests use (each closes what it opens)."""
    return gate.session("c1")


@pytest.fixture(scope="session")
def c2(gate: Gate, launched: dict[str, LaunchResult]) -> Session:
    """A session nothing trades on: its answers stay the same between calls."""
    return gate.session("c2")
