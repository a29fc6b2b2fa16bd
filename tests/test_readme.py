"""Every runnable code block of the README, as written: each Python block
after the ones before it in one interpreter (later ones use what earlier
ones made), all of them type-checked by mypy against the packages' stubs;
the shell blocks of the solver with the build's program ($ASNSOLVE) on
PATH. Each runs in a fresh folder that sees the repository's examples/."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[1]
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.M | re.S)
# Shell blocks that set the machine up and run this very suite, run the
# benchmarks for minutes, or start servers that run until stopped: run by
# hand, not here.
NOT_HERE = ("./scripts/demo", "bench/", "dask-scheduler")
# Python blocks that do not run as written yet, by a line of theirs: each
# fails, so the blocks after it run without it.
NOT_RUNNABLE = {
    "/shared/cube": "a 2 GiB cell file and a folder /shared that a cluster shares",
    "tcp://HOST:8786": "a scheduler at a placeholder address",
}


def blocks(language):
    return [text for lang, text in BLOCK.findall((TOP / "README.md").read_text()) if lang == language]


def not_runnable(text):
    return next((why for line, why in NOT_RUNNABLE.items() if line in text), None)


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "examples").symlink_to(TOP / "examples")
    return tmp_path


PYTHON = blocks("python")


def test_the_packages_have_blocks():
    source = "\n".join(PYTHON)
    assert "import asnsolve" in source and "import tessarin" in source


@pytest.mark.parametrize("k", range(len(PYTHON)))
def test_python_block_runs(folder, k):
    why = not_runnable(PYTHON[k])
    if why:
        pytest.xfail(f"needs {why}")
    source = "\n".join(text for text in PYTHON[: k + 1] if not not_runnable(text))
    run = subprocess.run([sys.executable, "-c", source], cwd=folder, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr


def test_python_blocks_type_check(folder):
    pytest.importorskip("mypy")
    (folder / "readme.py").write_text("\n".join(PYTHON))
    # SciPy and Dask ship no types; the project's packages must bring theirs
    (folder / "mypy.ini").write_text("[mypy]\n[mypy-scipy.*,dask.*,distributed.*]\nignore_missing_imports = True\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--config-file", "mypy.ini",
                          "readme.py"], cwd=folder, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("text", [t for t in blocks("sh") if not t.startswith(NOT_HERE)])
def test_shell_blocks_run(folder, text):
    programs = os.path.dirname(os.environ.get("ASNSOLVE", ""))
    environment = dict(os.environ, PATH=os.pathsep.join(filter(None, [programs, os.environ["PATH"]])))
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=folder, capture_output=True,
                         text=True, env=environment, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
