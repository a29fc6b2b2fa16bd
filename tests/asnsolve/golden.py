#!/usr/bin/python3
"""Reference outputs of the solver on generated problems of every family.

    tests/asnsolve/golden.py SOLVER

runs SOLVER (a build of the solver to take as the reference) on every case
below and writes golden.json beside this file: per case, a digest of the
problem text, the exit status, standard output with its two timing fields
masked and a digest of "output.flow".  test_differential.py compares a build
with it.  The problems come from the benchmark's generator and from
test_optimal's random problems (negative costs, parallel arcs, unequal sides).
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "bench" / "asn"))
import generate  # noqa: E402

GOLDEN = HERE / "golden.json"

SIZES = {
    "sparse": [50, 500, 3000],
    "dense": [30, 150],
    "geometric": [100, 2000],
    "two-cost": [100, 3000],
    "product": [40, 150],
    "unbalanced": [60, 2000],
    "swapped": [60, 2000],
    "two-cost-1e4": [100, 2000],
    "two-cost-1e6": [100, 2000],
    "two-cost-1e8": [100, 2000],
    "one-to-four": [100, 3000],
    "one-to-four-wide": [100, 1000],
    "infeasible": [50, 1000],
}
SCALES = [[], ["2"], ["1.5"], ["30"]]

# test_optimal's problems: tails, heads, arcs per tail, cost range
RANDOM = [
    (30, 30, 5, -50, 50),
    (40, 40, 12, -1000, 1000),
    (25, 25, 25, 0, 3),
    (20, 45, 6, -100, 100),
    (45, 20, 3, -100, 100),
    (10, 200, 8, 0, 10**6),
    (150, 60, 2, -10**5, 10**5),
    (60, 61, 4, -2**31, 2**31 - 1),
    (300, 300, 3, -2**31, 2**31 - 1),
]


def cases():
    """(name, problem text, arguments) of every case."""
    for family, sizes in SIZES.items():
        for i, n in enumerate(sizes):
            for seed in (1, 2) if n <= 150 else (1,):
                # the smallest size of each family runs at every scale
                for args in SCALES if i == 0 else SCALES[:1]:
                    name = f"{family}-{n}-s{seed}" + "".join(f"-x{a}" for a in args)
                    yield name, lambda f=family, n=n, s=seed: generate.problem_text(f, n, s), args
    from test_optimal import problem, text_of

    for tails, heads, per_tail, lo, hi in RANDOM:
        for seed in range(3):
            def text(tails=tails, heads=heads, per_tail=per_tail, lo=lo, hi=hi, seed=seed):
                rng = np.random.default_rng([seed, tails, heads])
                t, h, c = problem(rng, tails, heads, per_tail, lo, hi)
                return text_of(tails, heads, t, h, c).encode()

            for args in SCALES[:2]:
                name = f"random-{tails}x{heads}x{per_tail}-{lo}..{hi}-s{seed}" + "".join(f"-x{a}" for a in args)
                yield name, text, args


def digest(data):
    return hashlib.sha256(data).hexdigest()


def record(text, status, stdout, flow):
    """What must stay the same: the timing fields (CPU time and the refine
    share of it) are masked."""
    stdout = re.sub(r"time +\d+\.\d{3} seconds", "time X seconds", stdout)
    stdout = re.sub(r"refines:     \S+%", "refines:     X%", stdout)
    return {"problem": digest(text), "status": status, "stdout": stdout,
            "flow": None if flow is None else digest(flow)}


def run(solver, text, args, timeout=60):
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.run([solver, *args], input=text, capture_output=True, cwd=tmp, timeout=timeout)
        flow = Path(tmp, "output.flow")
        return record(text, proc.returncode, proc.stdout.decode("latin-1"),
                      flow.read_bytes() if flow.exists() else None)


def main():
    solver = os.path.abspath(sys.argv[1])
    sys.path.insert(0, str(HERE))
    golden = {}
    for name, text, args in cases():
        golden[name] = run(solver, text(), args)
        print(name, golden[name]["status"], file=sys.stderr)
    GOLDEN.write_text(json.dumps(golden, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
