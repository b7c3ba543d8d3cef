"""The client examples in examples/, run as a user runs them, each against a service of its
own: exit code 0, the promised output, and no session left behind."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Callable

import pytest
from conftest import Service

EXAMPLES = Path(__file__).resolve().parents[3] / "examples"
SRC = Path(__file__).resolve().parents[1] / "src"

CASES = [
    ("quickstart_client.py", True,
     ["session py1: login 51234567 on VardlenSim-Demo (started)", "EURUSD: 1000 bars",
      "GBPUSD: 1000 bars", "bought 0.1 EURUSD", "closed position",
      'account: {"login": 51234567', "session py1 shut down"]),
    ("multi_account_client.py", False,
     ["empty path refused as expected", "alice: login 51234567 (Demo Trader)",
      "bob: login 51234568 (Second Demo Trader)", "alice bought: retcode 10009 (request done)",
      "alice: 1 open position(s)", "bob: 0 open position(s)", "alice closed position",
      "sessions: alice=51234567, bob=51234568"]),
]


@pytest.mark.parametrize("script,needs_numpy,expected", CASES, ids=[c[0] for c in CASES])
def test_example(new_service: Callable[..., Service], script: str, needs_numpy: bool,
                 expected: list[str]) -> None:
    if not (EXAMPLES / script).exists():
        pytest.skip("examples/ is not next to this checkout of the client")
    if needs_numpy:
        pytest.importorskip("numpy")
    svc = new_service()
    env = dict(os.environ, VG_URL=svc.url, VG_TOKEN=svc.token or "",
               PYTHONPATH=os.pathsep.join(filter(None, [str(SRC),
                                                        os.environ.get("PYTHONPATH")])))
    run = subprocess.run([sys.executable, str(EXAMPLES / script)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, "stdout:\n%s\nstderr:\n%s\nservice:\n%s" % (
        run.stdout, run.stderr, svc.stderr())
    for piece in expected:
        assert piece in run.stdout
    assert svc.rpc("bridge.sessions")["result"] == {"sessions": []}
