"""Every runnable code block of the README, as written: the Python blocks
in order in one interpreter (later ones use what earlier ones made), and
type-checked by mypy against the stubs; the shell blocks of the solver
with the build's program ($ASNSOLVE) on PATH. Each runs in a fresh folder that sees
the repository's examples/."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[1]
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.M | re.S)
# Shell blocks that set the machine up and run this very suite, or run the
# benchmarks for minutes: run by hand, not here.
NOT_HERE = ("./scripts/demo", "bench/")


def blocks(language):
    return [text for lang, text in BLOCK.findall((TOP / "README.md").read_text()) if lang == language]


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "examples").symlink_to(TOP / "examples")
    return tmp_path


def test_python_blocks_run(folder):
    source = "\n".join(blocks("python"))
    assert "import asnsolve" in source and "import tessarin" in source
    run = subprocess.run([sys.executable, "-c", source], cwd=folder, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr


def test_python_blocks_type_check(folder):
    pytest.importorskip("mypy")
    (folder / "readme.py").write_text("\n".join(blocks("python")))
    # SciPy ships no types; the packages of this project must bring theirs
    (folder / "mypy.ini").write_text("[mypy]\n[mypy-scipy.*]\nignore_missing_imports = True\n")
    environment = dict(os.environ, MYPYPATH=str(TOP / "vorlacore" / "python"))
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--config-file", "mypy.ini",
                          "readme.py"], cwd=folder, capture_output=True, text=True, env=environment,
                         timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("text", [t for t in blocks("sh") if not t.startswith(NOT_HERE)])
def test_shell_blocks_run(folder, text):
    programs = os.path.dirname(os.environ.get("ASNSOLVE", ""))
    environment = dict(os.environ, PATH=os.pathsep.join(filter(None, [programs, os.environ["PATH"]])))
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=folder, capture_output=True,
                         text=True, env=environment, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
