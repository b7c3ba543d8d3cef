"""The package installs offline as the README says (a virtual environment that sees Debian's
packages, pip without index or build isolation) and brings its type information along."""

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
    install = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                              "--no-index", str(project)],
                             capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    assert install.returncode == 0, install.stdout + install.stderr
    check = subprocess.run(
        [str(python), "-c", "import os, importlib.metadata, vardlen_gate, vardlen_gate.aio;"
         "import vardlen_gate.mt5 as mt5;"
         "d = os.path.dirname(vardlen_gate.__file__);"
         "print(d); print(os.path.exists(os.path.join(d, 'py.typed')));"
         "print(importlib.metadata.version('vardlen-gate') == vardlen_gate.__version__)"],
        capture_output=True, text=True, cwd=tmp_path, env={"PYTHONNOUSERSITE": "1"})
    assert check.returncode == 0, check.stderr
    location, typed, one_version = check.stdout.split()
    assert Path(location).is_relative_to(venv) and typed == "True" and one_version == "True"
