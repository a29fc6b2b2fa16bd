#!/usr/bin/python3
"""Solves a "p asn" problem from standard input with SciPy, as a peer.

    scipy_solve.py [auto|sparse|dense] < problem

Prints "cost C", the least total cost of a matching of the whole smaller
side, or "infeasible" (exit status 3). `auto` takes
scipy.optimize.linear_sum_assignment when every pair of nodes has an arc
and scipy.sparse.csgraph.min_weight_full_bipartite_matching otherwise.
"""
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import min_weight_full_bipartite_matching

BLANK_A = bytes.maketrans(b"a", b" ")


def parse(data):
    """(left, right, lhs, rhs, cost) with 0-based ends, the smaller side left."""
    first_arc = data.find(b"\na") + 1
    if first_arc == 0:
        raise SystemExit("no arc lines")
    head = b"\n" + data[:first_arc]
    at = head.find(b"\np") + 1
    n, m = (int(x) for x in head[at : head.find(b"\n", at)].split()[2:4])
    k = head.count(b"\nn")
    arcs = data[first_arc:]
    if arcs.count(b"\n") != arcs.count(b"\na") + 1:
        # comments or blanks among the arcs: keep the arc lines only
        arcs = b"\n".join(l for l in arcs.split(b"\n") if l.startswith(b"a"))
    nums = np.fromstring(arcs.translate(BLANK_A), dtype=np.int64, sep=" ")
    if nums.size != 3 * m:
        raise SystemExit("arc count differs from the problem line")
    tails, heads, cost = nums[0::3] - 1, nums[1::3] - 1 - k, nums[2::3]
    if k > n - k:
        return n - k, k, heads, tails, cost
    return k, n - k, tails, heads, cost


def least_parallel(left, right, lhs, rhs, cost):
    """Keeps the cheapest of parallel arcs; the matrix would add them up."""
    order = np.lexsort((cost, rhs, lhs))
    lhs, rhs, cost = lhs[order], rhs[order], cost[order]
    first = np.ones(lhs.size, dtype=bool)
    first[1:] = (lhs[1:] != lhs[:-1]) | (rhs[1:] != rhs[:-1])
    return lhs[first], rhs[first], cost[first]


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "auto"
    left, right, lhs, rhs, cost = parse(sys.stdin.buffer.read())
    # shifted so that no weight is 0, which the sparse matrix would drop;
    # every full matching has `left` arcs, so the shift moves all alike
    shift = 1 - int(cost.min())
    matrix = csr_matrix((cost + shift, (lhs, rhs)), shape=(left, right))
    if matrix.nnz != cost.size:
        lhs, rhs, cost = least_parallel(left, right, lhs, rhs, cost)
        matrix = csr_matrix((cost + shift, (lhs, rhs)), shape=(left, right))
    if mode == "auto":
        mode = "dense" if matrix.nnz == left * right else "sparse"
    try:
        if mode == "dense":
            weights = np.full((left, right), np.inf)
            weights[lhs, rhs] = cost + shift
            rows, cols = linear_sum_assignment(weights)
            chosen = weights[rows, cols]
        else:
            rows, cols = min_weight_full_bipartite_matching(matrix)
            chosen = np.asarray(matrix[rows, cols]).ravel()
    except ValueError:
        chosen = np.empty(0)
    if chosen.size != left or not np.isfinite(chosen).all():
        print("infeasible")
        return 3
    total = int(chosen.astype(np.int64).sum()) - shift * left
    print(f"cost {total}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
