"""Problems whose prices grow too large for a double to hold a step of
epsilon: two nodes would trade a head for ever.  They end, at SciPy's least
cost.  The fixtures are such problems that never ended before; so do the
one-to-four problems with costs near 2^31 and 4000 nodes a side."""
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import stats
from test_optimal import check_flow, oracle, text_of

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "bench" / "asn"))
import generate  # noqa: E402


def arcs_of(text):
    """(tails, heads, t, h, c) of a problem text, ends 0-based on their sides."""
    lines = text.decode().splitlines()
    n = int(next(l for l in lines if l.startswith("p")).split()[2])
    tails = sum(l.startswith("n") for l in lines)
    arcs = np.array([l.split()[1:] for l in lines if l.startswith("a")], dtype=np.int64)
    return tails, n - tails, arcs[:, 0] - 1, arcs[:, 1] - tails - 1, arcs[:, 2]


def one_to_four(left, right, seed, lo, hi, swapped=False):
    """The benchmark's one-to-four problems with other sides and costs;
    swapped: the node lines list the bigger side."""
    build = generate.one_to_four(lo, hi, right - left)
    _, _, t, h, c = build(left, np.random.default_rng([seed, left, right]))
    text = text_of(right, left, h, t, c) if swapped else text_of(left, right, t, h, c)
    return text.encode()


WIDE = (2**31 - 10**6, 2**31 - 1)

PROBLEMS = [
    ("stall-n2050", lambda: (HERE / "fixtures" / "stall-n2050.asn").read_bytes(), []),
    ("stall-n600", lambda: (HERE / "fixtures" / "stall-n600-scale1.1.asn").read_bytes(), ["1.1"]),
    ("one-to-four-3000", lambda: generate.problem_text("one-to-four", 3000, 1), []),
    *((f"one-to-four-wide-4000-s{s}", lambda s=s: generate.problem_text("one-to-four-wide", 4000, s), [])
      for s in (1, 2, 3)),
    ("one-to-four-wide-4000-x2", lambda: generate.problem_text("one-to-four-wide", 4000, 1), ["2"]),
    ("unbalanced-2000x3000", lambda: one_to_four(2000, 3000, 1, *WIDE), []),
    ("unbalanced-4000x4001", lambda: one_to_four(4000, 4001, 2, *WIDE), []),
    ("swapped-2000x3000", lambda: one_to_four(2000, 3000, 1, *WIDE, swapped=True), []),
    ("negative-4000", lambda: one_to_four(4000, 4000, 3, -2**31, -2**31 + 10**6), []),
]


@pytest.mark.parametrize("text, args", [p[1:] for p in PROBLEMS], ids=[p[0] for p in PROBLEMS])
def test_ends_at_least_cost(run, text, args):
    data = text()
    tails, heads, t, h, c = arcs_of(data)
    r = run(data, *args)
    assert r.status == 0, r.stdout
    cost = stats(r.stdout)["cost"]
    assert cost == oracle(tails, heads, t, h, c)
    check_flow(r.flow, tails, heads, t, h, c, cost)
