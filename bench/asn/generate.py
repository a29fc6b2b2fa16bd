#!/usr/bin/python3
"""Generates "p asn" assignment problems for the benchmark.

    generate.py FAMILY N [--seed S] [-o FILE]

N is the size of the smaller side. Every problem but those of the family
"infeasible" has a complete matching of the smaller side: a random injection
of it into the other side is always among its arcs. The same family, N and seed give the same bytes.
"""
import argparse
import sys
import zlib

import numpy as np

DEGREE = 8  # arcs per smaller-side node in the sparse families
COST_RANGE = 10**6


def random_arcs(left, right, rng, degree=DEGREE):
    """Arcs grouped by left node, `degree` each, one of them on the backbone."""
    heads = rng.integers(0, right, size=(left, degree))
    rows = np.arange(left)
    heads[rows, rng.integers(0, degree, size=left)] = rng.permutation(right)[:left]
    return np.repeat(rows, degree), heads.ravel()


def sparse(n, rng):
    lhs, rhs = random_arcs(n, n, rng)
    return n, n, lhs, rhs, rng.integers(-COST_RANGE, COST_RANGE + 1, size=lhs.size)


def unbalanced_wide(factor):
    """Sparse arcs into `factor` times as many right nodes."""

    def build(n, rng):
        lhs, rhs = random_arcs(n, factor * n, rng)
        return n, factor * n, lhs, rhs, rng.integers(-COST_RANGE, COST_RANGE + 1, size=lhs.size)

    return build


unbalanced = unbalanced_wide(2)


def two_cost(n, rng):
    lhs, rhs = random_arcs(n, n, rng)
    return n, n, lhs, rhs, np.where(rng.random(lhs.size) < 0.2, 1, 1000)


def two_cost_wide(cost):
    """Cost 1 or `cost`, each with probability 1/2."""

    def build(n, rng):
        lhs, rhs = random_arcs(n, n, rng)
        return n, n, lhs, rhs, np.where(rng.random(lhs.size) < 0.5, 1, cost)

    return build


def one_to_four(lo=0, hi=COST_RANGE, extra=0):
    """1 to 4 arcs per left node, its planted partner among them; costs
    uniform in lo..hi; `extra` more right nodes than left ones."""

    def build(n, rng):
        count = rng.integers(1, 5, size=n)
        lhs = np.repeat(np.arange(n), count)
        rhs = rng.integers(0, n + extra, size=lhs.size)
        first = np.cumsum(count) - count
        rhs[first + rng.integers(0, count)] = rng.permutation(n + extra)[:n]
        return n, n + extra, lhs, rhs, rng.integers(lo, hi + 1, size=lhs.size)

    return build


def infeasible(n, rng):
    """16 arcs per left node, but two of them share their only head."""
    lhs, rhs = random_arcs(n, n, rng, degree=16)
    rhs[:16] = rhs[16:32] = 0
    return n, n, lhs, rhs, rng.integers(-COST_RANGE, COST_RANGE + 1, size=lhs.size)


def geometric(n, rng, degree=DEGREE):
    """Points in a square; each left point reaches its `degree` nearest right points."""
    from scipy.spatial import cKDTree

    side = COST_RANGE
    left_pts = rng.random((n, 2)) * side
    right_pts = rng.random((n, 2)) * side
    near = min(degree, n)
    _, nearest = cKDTree(right_pts).query(left_pts, k=near)
    nearest = nearest.reshape(n, near)
    rows = np.arange(n)
    rhs = np.column_stack([nearest, rng.permutation(n)]).ravel()
    lhs = np.repeat(rows, near + 1)
    cost = np.rint(np.hypot(*(left_pts[lhs] - right_pts[rhs]).T)).astype(np.int64)
    return n, n, lhs, rhs, cost


def geometric_near(degree):
    """The geometric family with `degree` nearest right points per left one."""

    def build(n, rng):
        return geometric(n, rng, degree)

    return build


def complete(n):
    return np.repeat(np.arange(n), n), np.tile(np.arange(n), n)


def dense(n, rng):
    lhs, rhs = complete(n)
    return n, n, lhs, rhs, rng.integers(0, COST_RANGE, size=lhs.size)


def product(n, rng):
    """Cost i·j on the complete graph: every matching is nearly as good."""
    lhs, rhs = complete(n)
    return n, n, lhs, rhs, (lhs + 1) * (rhs + 1)


# name -> (builder, node lines list the bigger side)
FAMILIES = {
    "sparse": (sparse, False),
    "dense": (dense, False),
    "geometric": (geometric, False),
    "geometric-50": (geometric_near(50), False),
    "two-cost": (two_cost, False),
    "product": (product, False),
    "unbalanced": (unbalanced, False),
    "swapped": (unbalanced, True),
    "swapped-4x": (unbalanced_wide(4), True),
    "two-cost-1e4": (two_cost_wide(10**4), False),
    "two-cost-1e6": (two_cost_wide(10**6), False),
    "two-cost-1e8": (two_cost_wide(10**8), False),
    "one-to-four": (one_to_four(), False),
    "one-to-four-wide": (one_to_four(0, 2**31 - 1), False),
    "infeasible": (infeasible, False),
}

POWERS = 10 ** np.arange(1, 19, dtype=np.int64)


def lines(letter, *columns):
    """The text of lines "LETTER c0 c1 ...", built without a Python loop."""
    columns = [np.asarray(c, dtype=np.int64) for c in columns]
    count = columns[0].size
    digits = [1 + np.searchsorted(POWERS, np.abs(c), side="right") for c in columns]
    widths = [d + (c < 0) for c, d in zip(columns, digits)]
    length = 2 + sum(w + 1 for w in widths)  # letter, blanks, newline
    ends = np.cumsum(length)
    starts = ends - length
    buf = np.full(int(ends[-1]) if count else 0, ord(" "), dtype=np.uint8)
    buf[starts] = ord(letter)
    buf[ends - 1] = ord("\n")
    field_end = starts + 1
    for c, w in zip(columns, widths):
        field_end = field_end + 1 + w
        # digits from the right; each round keeps only the numbers still wider
        pos, rest = field_end - 1, np.abs(c)
        while pos.size:
            buf[pos] = ord("0") + rest % 10
            rest //= 10
            more = rest > 0
            pos, rest = pos[more] - 1, rest[more]
        buf[(field_end - w)[c < 0]] = ord("-")
    return buf.tobytes()


def problem_arrays(family, n, seed=1):
    """(left, right, lhs, rhs, cost): the problem with 0-based ends, the
    smaller side left, as the text of the same arguments holds it."""
    build, _ = FAMILIES[family]
    rng = np.random.default_rng([zlib.crc32(family.encode()), n, seed])
    return build(n, rng)


def problem_text(family, n, seed=1):
    left, right, lhs, rhs, cost = problem_arrays(family, n, seed)
    if FAMILIES[family][1]:
        # the node lines list the bigger side, so its nodes are the tails
        k = right
        order = np.argsort(rhs, kind="stable")
        tails, heads, cost = rhs[order] + 1, k + lhs[order] + 1, cost[order]
    else:
        k = left
        tails, heads = lhs + 1, k + rhs + 1
    total = left + right
    header = f"c {family} n={n} seed={seed}\np asn {total} {cost.size}\n".encode()
    return header + lines("n", np.arange(1, k + 1)) + lines("a", tails, heads, cost)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("family", choices=FAMILIES)
    ap.add_argument("n", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", "--output", help="file to write (default: standard output)")
    args = ap.parse_args()
    text = problem_text(args.family, args.n, args.seed)
    if args.output:
        with open(args.output, "wb") as f:
            f.write(text)
    else:
        sys.stdout.buffer.write(text)


if __name__ == "__main__":
    main()
