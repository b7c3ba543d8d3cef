"""What a type checker sees: bars and ticks typed by the gate's output choice, with no
narrowing left to the caller (mypy --strict on a small program)."""

from __future__ import annotations

from pathlib import Path

import pytest

PROGRAM = '''
from typing import Any, assert_type
import numpy, numpy.typing
from vardlen_gate import Bar, Gate, Tick, aio

Array = numpy.typing.NDArray[numpy.void]

def sync(flag: bool) -> None:
    s = Gate().session("s1")
    assert_type(s.copy_rates_from_pos("EURUSD", "H1"), Array)
    assert_type(s.copy_ticks_range("EURUSD", 0, 1), Array)
    assert_type(s.copy_rates_range("EURUSD", "H1", frame=True), Any)
    r = Gate(arrays=False).session("s1")
    assert_type(r.copy_rates_range("EURUSD", "M1"), list[Bar])
    assert_type(r.copy_ticks_from("EURUSD"), list[Tick])
    with Gate(arrays=False) as g:
        assert_type(g.session().copy_rates_from_pos("EURUSD", "H1"), list[Bar])
    either = Gate(arrays=flag).session("s1")
    assert_type(either.copy_rates_from_pos("EURUSD", "H1"), Array | list[Bar])

async def asynchronous() -> None:
    async with aio.Gate(arrays=False) as g:
        assert_type(await g.session("s1").copy_rates_from_pos("EURUSD", "H1"), list[Bar])
    assert_type(await aio.Gate().session("s1").copy_ticks_from("EURUSD"), Array)
'''


def test_bars_and_ticks_are_typed_by_the_output_choice(tmp_path: Path,
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    api = pytest.importorskip("mypy.api")
    pytest.importorskip("numpy")
    program = tmp_path / "program.py"
    program.write_text(PROGRAM)
    monkeypatch.setenv("MYPYPATH", str(Path(__file__).resolve().parents[1] / "src"))
    out, err, status = api.run(["--strict", "--no-incremental", "--python-version", "3.11",
                                "--cache-dir", str(tmp_path / "cache"), str(program)])
    assert status == 0, out + err
