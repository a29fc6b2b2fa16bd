import os
import re
import resource
import subprocess
from dataclasses import dataclass

import pytest

DESC = "===== Precise costs; Stack ordering; Quick minima; NUM_BEST = 3 ====="
BANNER = "=" * 74


@dataclass
class Run:
    stdout: str
    status: int
    flow: list  # lines of "output.flow", or None when it was not written
    utime: float  # user CPU seconds of the process


@pytest.fixture
def solver():
    path = os.environ.get("ASNSOLVE")
    if not path:
        pytest.skip("ASNSOLVE names no solver binary")
    return path


@pytest.fixture
def run(solver, tmp_path):
    """Runs the solver on a problem text in a fresh directory."""

    def go(text, *args, cwd=None):
        cwd = cwd or tmp_path
        flow = os.path.join(cwd, "output.flow")
        if os.path.isfile(flow):
            os.remove(flow)
        data = text.encode("latin-1") if isinstance(text, str) else text
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
        proc = subprocess.run([solver, *args], input=data, capture_output=True, cwd=cwd, timeout=120)
        utime = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before
        assert proc.stderr == b"", proc.stderr
        lines = open(flow).read().splitlines() if os.path.isfile(flow) else None
        return Run(proc.stdout.decode("latin-1"), proc.returncode, lines, utime)

    return go


STATS = re.compile(
    r"\|>   cost +(-?\d+),    time +(\d+\.\d{3}) seconds\n"
    r"\|>   (\d+) refines:     [-0-9.e+]+%     (\d+) relabelings\n"
    r"\|>                   (\d+) double pushes, (\d+) pushes\n"
    r"\|>   (\d+) list rebuilds, (\d+) full scans, (\d+) avoided scans\n")


def stats(stdout, desc=DESC):
    """The statistics of a successful run as a dict, checking the whole output's shape."""
    lines = stdout.split("\n", 3)
    assert lines[0] == desc and lines[1] == BANNER
    assert re.fullmatch(r"\|>  n = \d+,  m = \d+,  sc_f = \S+", lines[2])
    match = STATS.fullmatch(lines[3], endpos=len(lines[3]) - len(BANNER) - 1)
    assert match and lines[3].endswith(BANNER + "\n"), stdout
    keys = ["cost", "time", "refines", "relabelings", "double_pushes", "pushes",
            "rebuilds", "scans", "non_scans"]
    return {k: (float(v) if k == "time" else int(v)) for k, v in zip(keys, match.groups())}
