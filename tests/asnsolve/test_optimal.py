"""Least costs against SciPy, and "output.flow" as a complete matching of them."""
import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import min_weight_full_bipartite_matching

from conftest import stats


def problem(rng, tails, heads, arcs_per_tail, cost_lo, cost_hi):
    """Random arcs (parallel ones included) from nodes 1..tails to the following heads."""
    t = np.repeat(np.arange(tails), arcs_per_tail)
    h = rng.integers(0, heads, size=t.size)
    c = rng.integers(cost_lo, cost_hi + 1, size=t.size)
    order = rng.permutation(t.size)
    return t[order], h[order], c[order]


def text_of(tails, heads, t, h, c):
    lines = [f"p asn {tails + heads} {t.size}\n"] + [f"n {i}\n" for i in range(1, tails + 1)]
    lines += [f"a {a + 1} {tails + b + 1} {w}\n" for a, b, w in zip(t, h, c)]
    return "".join(lines)


def oracle(tails, heads, t, h, c):
    """SciPy's least cost matching every node of the smaller side, or None."""
    rows, cols = (t, h) if tails <= heads else (h, t)
    shape = (tails, heads) if tails <= heads else (heads, tails)
    best = {}
    for r, k, w in zip(rows, cols, c):                   # parallel arcs: the cheapest
        best[(r, k)] = min(w, best.get((r, k), w))
    keys = np.array(list(best), dtype=np.int64).reshape(-1, 2)
    w = np.array(list(best.values()), dtype=np.float64)
    shift = 1 - w.min()                                  # SciPy reads explicit zeros as no arc
    graph = csr_matrix((w + shift, (keys[:, 0], keys[:, 1])), shape=shape)
    try:
        r, k = min_weight_full_bipartite_matching(graph)
    except ValueError:
        return None
    return int(round(graph[r, k].sum() - shift * len(r)))


def check_flow(flow, tails, heads, t, h, c, cost):
    """Every left-hand node once, distinct right-hand nodes, real arcs, the reported sum."""
    small, large = min(tails, heads), max(tails, heads)
    costs = {}
    for a, b, w in zip(t, h, c):
        key = (a, b) if tails <= heads else (b, a)      # (left, right), 0-based
        costs.setdefault(key, set()).add(int(w))
    assert len(flow) == small
    seen, total = set(), 0
    for i, line in enumerate(flow, 1):
        f, left, right, flipped = line.split()
        assert f == "f" and int(left) == i
        j = int(right) - small - 1
        assert 0 <= j < large and j not in seen
        seen.add(j)
        assert -int(flipped) in costs[(i - 1, j)]
        total -= int(flipped)
    assert total == cost


CASES = [
    # tails, heads, arcs per tail, cost range, seeds
    (30, 30, 5, -50, 50),
    (40, 40, 12, -1000, 1000),
    (25, 25, 25, 0, 3),               # dense, few distinct costs
    (20, 45, 6, -100, 100),           # more heads than tails
    (45, 20, 3, -100, 100),           # more tails: the sides are swapped
    (10, 200, 8, 0, 10 ** 6),
    (150, 60, 2, -10 ** 5, 10 ** 5),
    (60, 61, 4, -2 ** 31, 2 ** 31 - 1),
]


@pytest.mark.parametrize("tails, heads, per_tail, lo, hi", CASES)
@pytest.mark.parametrize("seed", range(4))
def test_least_cost(run, tails, heads, per_tail, lo, hi, seed):
    rng = np.random.default_rng([seed, tails, heads])
    t, h, c = problem(rng, tails, heads, per_tail, lo, hi)
    expected = oracle(tails, heads, t, h, c)
    r = run(text_of(tails, heads, t, h, c))
    if expected is None:
        assert r.status == 2 and r.flow is None
        return
    assert r.status == 0, r.stdout
    cost = stats(r.stdout)["cost"]
    assert cost == expected
    check_flow(r.flow, tails, heads, t, h, c, cost)


@pytest.mark.parametrize("side, scale", [(60, "10"), (60, "2"), (40, "1.5"), (80, "30")])
def test_least_cost_dense(run, side, scale):
    # complete graphs: linear_sum_assignment gives the least cost
    rng = np.random.default_rng(side)
    cost = rng.integers(-10 ** 4, 10 ** 4, size=(side, side))
    t, h = np.divmod(np.arange(side * side), side)
    r = run(text_of(side, side, t, h, cost.ravel()), scale)
    rows, cols = linear_sum_assignment(cost)
    assert stats(r.stdout)["cost"] == cost[rows, cols].sum()
    check_flow(r.flow, side, side, t, h, cost.ravel(), cost[rows, cols].sum())
