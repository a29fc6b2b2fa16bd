"""SciPy's own tests of linear_sum_assignment and
min_weight_full_bipartite_matching, as Debian's python3-scipy installs
them, run against the package's functions: copied into a temporary folder
with only the import of the two functions changed."""
import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest
import scipy

SUITES = ["optimize/tests/test_linear_assignment.py", "sparse/csgraph/tests/test_matching.py"]
OURS = {"linear_sum_assignment", "min_weight_full_bipartite_matching"}


def with_our_import(source):
    """source with the two functions imported from asnsolve wherever it
    imports them from SciPy; every other line as it was."""
    lines = source.splitlines(keepends=True)
    for node in reversed(ast.parse(source).body):
        if not (isinstance(node, ast.ImportFrom) and node.module in ("scipy.optimize", "scipy.sparse.csgraph")):
            continue
        names = [alias.name for alias in node.names]
        if not OURS & set(names):
            continue
        kept = [name for name in names if name not in OURS]
        text = f"from asnsolve import {', '.join(name for name in names if name in OURS)}\n"
        if kept:
            text = f"from {node.module} import {', '.join(kept)}\n" + text
        lines[node.lineno - 1:node.end_lineno] = [text]
    return "".join(lines)


def test_scipy_suite_passes_against_the_package(tmp_path):
    root = Path(scipy.__file__).parent
    found = [root / suite for suite in SUITES if (root / suite).exists()]
    if len(found) < len(SUITES):
        pytest.skip("SciPy's tests are not installed (Debian's python3-scipy has them)")
    for path in found:
        rewritten = with_our_import(path.read_text())
        assert "from asnsolve import" in rewritten
        (tmp_path / path.name).write_text(rewritten)
    # a warning where SciPy gives none (explicit zeros only) fails the test it comes in
    args = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "error::UserWarning",
            "--rootdir", str(tmp_path), str(tmp_path)]
    run = subprocess.run(args, capture_output=True, text=True, cwd=tmp_path, env=os.environ, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
