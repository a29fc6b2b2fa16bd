#!/usr/bin/python3
"""In-process benchmark of the Python package asnsolve against SciPy, with
LEMON's in-process solve time beside them.

    bench/asn/inprocess.py [--family F ...] [--sizes F=N,N ...] [--repeats R]
                           [--build DIR] [--data DIR]

Each problem of the benchmark's families is built once as numpy/scipy
objects; then, in one process, each function solves it --repeats times:
dense families with linear_sum_assignment (asnsolve's and SciPy's), sparse
ones with min_weight_full_bipartite_matching. Times are medians of wall
seconds of the call, conversion from numpy included. "swapped" passes the
matrix with the bigger side as rows. The LEMON columns are the solve times
lemon_driver reports itself (graph built, before the solve), on the same
problem as text. The costs of all are checked to agree.

The float families have float costs, which LEMON's driver does not read:
"float-dense" an N x N matrix of uniform costs in [0, 1) (numpy's rand),
"float-span" one of costs of both signs from 10^-3 to 10^6, "float-sparse"
N rows of 8 arcs each to random columns (one of them a random permutation's,
so that a full matching exists) at uniform costs in (0, 1]. Their costs are
checked to agree within 1e-9 of the total.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.optimize
import scipy.sparse
import scipy.sparse.csgraph

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import generate  # noqa: E402

SIZES = {
    "sparse": [10000, 30000],
    "dense": [1000, 2000],
    "geometric": [10000, 30000],
    "two-cost": [20000, 50000],
    "product": [1000, 2000],
    "unbalanced": [20000, 60000],
    "swapped": [20000, 60000],
    "float-dense": [1000, 2000],
    "float-span": [2000],
    "float-sparse": [16384, 65536],
}
DENSE = {"dense", "product", "float-dense", "float-span"}
FLOAT_ARCS = 8
SLOW = 5.0  # seconds: a slower call is not repeated


def timed(call, repeats):
    """(median seconds, result) of repeated calls."""
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        if times[-1] > SLOW:
            break
    return statistics.median(times), result


def float_matrix(family, n):
    rng = np.random.default_rng(n)
    if family == "float-dense":
        return rng.random((n, n))
    if family == "float-span":
        return rng.choice([-1.0, 1.0], size=(n, n)) * 10.0 ** rng.uniform(-3, 6, size=(n, n))
    rows = np.repeat(np.arange(n), FLOAT_ARCS)
    cols = rng.integers(0, n, size=rows.size)
    cols[::FLOAT_ARCS] = rng.permutation(n)
    return scipy.sparse.csr_matrix((1.0 - rng.random(rows.size), (rows, cols)), shape=(n, n))


def matrices(family, n):
    """The problem as the functions take it: a dense array or a CSR matrix."""
    if family.startswith("float-"):
        return float_matrix(family, n)
    left, right, lhs, rhs, cost = generate.problem_arrays(family, n)
    if family in DENSE:
        matrix = np.zeros((left, right), dtype=np.int64)
        matrix[lhs, rhs] = cost
        return matrix
    # shifted off zero, as SciPy's peer does it; parallel arcs add up alike for both
    matrix = scipy.sparse.csr_matrix((cost - cost.min() + 1, (lhs, rhs)), shape=(left, right))
    return matrix.T.tocsr() if family == "swapped" else matrix


def total(matrix, rows, cols):
    return np.asarray(matrix[rows, cols]).sum()


def agree(matrix, mine, peer):
    if matrix.dtype.kind == "f":
        return abs(mine - peer) <= 1e-9 * abs(matrix).max() * min(matrix.shape)
    return int(mine) == int(peer)


def lemon_time(driver, mode, path, repeats):
    if not driver.exists():
        return None
    times = []
    for _ in range(repeats):
        with open(path, "rb") as stdin:
            out = subprocess.run([str(driver), mode], stdin=stdin, capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("time read"):
                times.append(float(line.split()[4]))
    return statistics.median(times) if times else None


def problem_file(data, family, n):
    path = Path(data, f"{family}-{n}-s1.asn")
    if not path.exists():
        tmp = path.with_suffix(".part")
        tmp.write_bytes(generate.problem_text(family, n))
        tmp.rename(path)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--family", action="append", choices=list(SIZES))
    ap.add_argument("--sizes", action="append", default=[], metavar="F=N,N")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", str(HERE.parents[1] / "build")))
    ap.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "asn-bench"))
    args = ap.parse_args()
    build = Path(args.build).resolve()
    sys.path.insert(0, str(build / "asnsolve" / "python"))
    import asnsolve

    sizes = dict(SIZES)
    for entry in args.sizes:
        family, _, ns = entry.partition("=")
        sizes[family] = [int(x) for x in ns.split(",")]
    Path(args.data).mkdir(parents=True, exist_ok=True)
    driver = build / "bench" / "asn" / "lemon_driver"

    head = ["family", "N", "function", "asnsolve", "scipy", "ratio", "lemon-ns", "lemon-cs"]
    rows, faults = [head], []
    for family in args.family or list(sizes):
        for n in sizes[family]:
            matrix = matrices(family, n)
            if family in DENSE:
                name, mine, peer = "lsa", asnsolve.linear_sum_assignment, scipy.optimize.linear_sum_assignment
            else:
                name = "mwfbm"
                mine = asnsolve.min_weight_full_bipartite_matching
                peer = scipy.sparse.csgraph.min_weight_full_bipartite_matching
            t_mine, r_mine = timed(lambda: mine(matrix), args.repeats)
            t_peer, r_peer = timed(lambda: peer(matrix), args.repeats)
            if not agree(matrix, total(matrix, *r_mine), total(matrix, *r_peer)):
                faults.append(f"{family} {n}: costs differ")
            lemon = [None, None]
            if not family.startswith("float-"):
                path = problem_file(args.data, family, n)
                lemon = [lemon_time(driver, mode, path, args.repeats) for mode in ("ns", "cs")]
            rows.append([family, str(n), name, f"{t_mine:.3f}", f"{t_peer:.3f}", f"{t_mine / t_peer:.2f}",
                         *(f"{t:.3f}" if t is not None else "-" for t in lemon)])
            print(f"{family} {n} done", file=sys.stderr, flush=True)
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    for i, r in enumerate(rows):
        print("  ".join(c.ljust(w) if j < 3 else c.rjust(w) for j, (c, w) in enumerate(zip(r, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    for f in faults:
        print("FAULT:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
