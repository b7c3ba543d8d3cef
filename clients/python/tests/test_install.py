"""The package installs offline with pip (no index, no build isolation) and brings its type
information along."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parents[1]


def test_pip_installs_the_package_offline(tmp_path: Path) -> None:
    pytest.importorskip("ensurepip")
    pytest.importorskip("setuptools")
    # A copy, so that the build leaves nothing in the source tree.
    project = tmp_path / "project"
    shutil.copytree(PROJECT, project, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, capture_output=True)
    python = venv / "bin" / "python"
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation",
                              "--no-index", "--no-deps", str(project)],
                             capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    check = subprocess.run(
        [str(python), "-c", "import os, vardlen_gate, vardlen_gate.aio;"
         "d = os.path.dirname(vardlen_gate.__file__);"
         "print(d); print(os.path.exists(os.path.join(d, 'py.typed')))"],
        capture_output=True, text=True, cwd=tmp_path, env={"PYTHONNOUSERSITE": "1"})
    assert check.returncode == 0, check.stderr
    location, typed = check.stdout.split()
    assert Path(location).is_relative_to(venv) and typed == "True"
