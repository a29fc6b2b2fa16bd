"""Least-cost assignment by cost scaling, in-process.

The functions follow SciPy's conventions, so that a SciPy user can switch by
changing one import:

    from asnsolve import linear_sum_assignment
    rows, cols = linear_sum_assignment(cost_matrix)

The two SciPy functions take costs of any real dtype: integers within the
signed 32-bit range (or spanning no more than it) are solved in exact
integers, other ones and floats by shortest augmenting paths in doubles.
The solver has one state, so calls from several threads take turns; the
interpreter lock is released while one solves.
"""
import operator
import warnings

import numpy as np

from . import _core

__version__ = _core.__version__
__all__ = ["linear_sum_assignment", "min_weight_full_bipartite_matching", "solve", "Result"]

_STATS = ("refines", "relabelings", "double_pushes", "pushes", "rebuilds", "scans", "avoided_scans")


class Result:
    """A least-cost matching: `matching` is (row_ind, col_ind) with rows sorted,
    `arcs` the index of each matching arc in the given arrays (in row order),
    `cost` its total, and the statistics of the solver's report."""

    def __init__(self, row_ind, col_ind, arcs, cost, stats):
        self.matching = (row_ind, col_ind)
        self.arcs = arcs
        self.cost = cost
        for name, value in zip(_STATS, stats):
            setattr(self, name, value)

    def __repr__(self):
        stats = ", ".join(f"{name}={getattr(self, name)}" for name in _STATS)
        return f"Result(cost={self.cost}, {len(self.arcs)} arcs matched, {stats})"


def _integer_costs(values):
    """The costs as an int64 array: integers as they are, floats only when
    every entry is an integer value."""
    costs = np.asarray(values)
    if costs.dtype == np.bool_ or not (np.issubdtype(costs.dtype, np.integer)
                                       or np.issubdtype(costs.dtype, np.floating)):
        raise TypeError(f"costs must be integers or integer-valued floats, not {costs.dtype}")
    if np.issubdtype(costs.dtype, np.floating):
        if not np.isfinite(costs).all() or not (np.floor(costs) == costs).all():
            raise ValueError("costs must be integer values: a float cost with a fraction (or inf, nan) "
                             "would give another optimum")
        if costs.size and (costs.min() < -2.0**63 or costs.max() >= 2.0**63):
            raise OverflowError("a cost does not fit a signed 32-bit integer")
    elif costs.dtype == np.uint64 and costs.size and costs.max() > np.iinfo(np.int64).max:
        raise OverflowError("a cost does not fit a signed 32-bit integer")
    return costs.astype(np.int64, copy=False)


def _node_ids(values, what):
    ids = np.asarray(values)
    if ids.size == 0:
        ids = ids.astype(np.int32)
    if not np.issubdtype(ids.dtype, np.integer):
        raise TypeError(f"{what} must be integers, not {ids.dtype}")
    if ids.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional")
    if ids.dtype != np.int32 and ids.size and (ids.min() < 0 or ids.max() > np.iinfo(np.int32).max):
        raise ValueError(f"a node id of {what} is out of range")
    return np.ascontiguousarray(ids, dtype=np.int32)


_RAISE = {
    _core.NO_MATCHING: (ValueError, "cost matrix is infeasible"),
    _core.BAD_SCALE: (ValueError, "scale must be a finite number above 1"),
    _core.BAD_SIZE: (ValueError, "sizes must be non-negative, fit a signed 32-bit count, "
                                 "and tails, heads and costs must be of one length"),
    _core.BAD_NODE: (ValueError, "a tail or head is out of range of its side"),
    _core.BAD_COST: (OverflowError, "a cost does not fit a signed 32-bit integer"),
    _core.NO_MEMORY: (MemoryError, "not enough memory to solve this problem"),
}


def _raise(status, table=_RAISE):
    if status != _core.SOLVED:
        error, message = table[status]
        raise error(message)


def _solve(left, right, tails, heads, costs, scale, maximize=False, fastest=False):
    """(row_ind, col_ind, arcs, cost, stats) for arrays already converted;
    fastest: by the solver's fastest method for them, whose statistics may
    be 0."""
    if maximize:
        costs = -costs
    matching = np.empty(max(left, 0), dtype=np.int32)
    status, cost, stats = _core.solve_arrays(left, right, tails, heads, np.ascontiguousarray(costs),
                                             float(scale), matching, fastest)
    _raise(status)
    rows = np.flatnonzero(matching >= 0)
    arcs = matching[rows].astype(np.intp)
    return rows, heads[arcs].astype(np.intp), arcs, -cost if maximize else cost, stats


def solve(left, right, tails, heads, costs, scale=10.0):
    """Least-cost matching of the smaller side of a bipartite graph with
    `left` and `right` nodes and the arcs tails[i] -> heads[i] (0-based) of
    costs[i]. Returns a Result."""
    left, right = operator.index(left), operator.index(right)
    tails, heads = _node_ids(tails, "tails"), _node_ids(heads, "heads")
    costs = _integer_costs(costs)
    if costs.ndim != 1:
        raise ValueError("costs must be one-dimensional")
    return Result(*_solve(left, right, tails, heads, costs, scale))


_INT32_MIN, _INT32_MAX = -2**31, 2**31 - 1


def _exact_span(side):
    """The widest span of integer costs that the float method solves exactly
    with `side` rows: its prices and path lengths stay within a few times
    side * span, and doubles hold every integer up to 2^53."""
    return 2**53 // (8 * (side + 1))


def _real_matrix(values):
    """values as an array of a real dtype (bool, integer or float), as
    SciPy's functions take them."""
    costs = np.asarray(values)
    if costs.dtype != np.bool_ and not (np.issubdtype(costs.dtype, np.integer)
                                        or np.issubdtype(costs.dtype, np.floating)):
        raise TypeError(f"Cannot cast array data from {costs.dtype!r} to dtype('float64'): "
                        "costs must be real numbers")
    return costs


def _integer_problem(costs, maximize, side):
    """Integer costs as the solver takes them: (int64 costs, maximize) for
    the exact integer methods when they fit the signed 32-bit range, negated
    or not, or span no more than it (then shifted into it: every matching of
    the smaller side has as many arcs, so a shift keeps its least one);
    otherwise (float64 offsets from the least cost, maximize) for the float
    method, which holds them exactly up to _exact_span(side)."""
    if costs.size == 0:
        return costs.astype(np.int64), maximize
    lo, hi = int(costs.min()), int(costs.max())
    # maximizing negates, in Python's integers rather than in 32 bits
    solved_lo, solved_hi = (-hi, -lo) if maximize else (lo, hi)
    if _INT32_MIN <= solved_lo and solved_hi <= _INT32_MAX:
        return costs.astype(np.int64, copy=False), maximize
    if hi - lo > _exact_span(side):
        raise OverflowError(f"integer costs spanning {hi - lo} cannot be solved exactly: at most "
                            f"{_exact_span(side)} apart with {side} nodes on the smaller side")
    # modulo 2^64 (any signed or unsigned width wraps the same), the offsets are below 2^63
    offsets = (costs.astype(np.uint64) - np.uint64(lo % 2**64)).astype(np.int64)
    if hi - lo <= _INT32_MAX - _INT32_MIN:
        return (_INT32_MAX - offsets if maximize else offsets + _INT32_MIN), False
    return offsets.astype(np.float64), maximize


# The float method's costs are doubles: a bad one is nan or -inf, no overflow.
_RAISE_FLOAT = {**_RAISE, _core.BAD_COST: (ValueError, "matrix contains invalid numeric entries")}


def _solve_float(rows, cols, first, heads, costs, maximize):
    matching = np.empty(rows, dtype=np.int32)
    costs = np.ascontiguousarray(costs, dtype=np.float64).reshape(-1)
    _raise(_core.solve_float(rows, cols, first, heads, costs, bool(maximize), matching), _RAISE_FLOAT)
    row_ind = np.flatnonzero(matching >= 0)
    return row_ind, matching[row_ind].astype(np.intp)


def linear_sum_assignment(cost_matrix, maximize=False):
    """As scipy.optimize.linear_sum_assignment: (row_ind, col_ind) of a
    least-cost (or, with maximize, greatest-cost) matching of the smaller
    side of a dense matrix, rows sorted. +inf entries are no arcs (-inf with
    maximize); nan, and -inf (+inf with maximize), raise ValueError. Solved
    on the matrix itself by shortest augmenting paths."""
    matrix = _real_matrix(cost_matrix)
    if matrix.ndim != 2:
        raise ValueError(f"expected a matrix (2-D array), got a {matrix.ndim}-D array")
    rows, cols = matrix.shape
    if np.issubdtype(matrix.dtype, np.integer):
        matrix, maximize = _integer_problem(matrix, maximize, min(rows, cols))
        if matrix.dtype == np.int64:
            matching = np.empty(rows, dtype=np.int32)
            status, _ = _core.solve_matrix(rows, cols, np.ascontiguousarray(matrix).reshape(-1), None,
                                           bool(maximize), matching)
            _raise(status)
            row_ind = np.flatnonzero(matching >= 0)
            return row_ind, matching[row_ind].astype(np.intp)
    return _solve_float(rows, cols, None, None, matrix, maximize)


def min_weight_full_bipartite_matching(biadjacency_matrix, maximize=False):
    """As scipy.sparse.csgraph.min_weight_full_bipartite_matching: (row_ind,
    col_ind) of a least-cost matching of the smaller side over the explicit
    entries of a sparse matrix of any format. Explicit zeros are no edges,
    as in SciPy, and warn (UserWarning; solve() takes arcs of cost 0); the
    zeros that a BSR or DIA layout stores within its blocks or diagonals
    are not entries. Float costs as linear_sum_assignment takes them."""
    from scipy import sparse

    if not sparse.issparse(biadjacency_matrix):
        raise TypeError("expected a scipy.sparse matrix")
    if biadjacency_matrix.ndim != 2:
        raise ValueError("expected a two-dimensional matrix")
    layout = biadjacency_matrix.format
    # each format read by its own conversion to CSR, a copy (the caller's
    # arrays stay as they are), duplicates added up as SciPy does
    matrix = sparse.csr_matrix(biadjacency_matrix, copy=True)
    matrix.sum_duplicates()
    data = _real_matrix(matrix.data)
    if data.size and not data.all():
        if layout not in ("bsr", "dia"):
            warnings.warn("explicit zero weights are removed from the graph: they are no edges "
                          "(solve() takes arcs of cost 0)", UserWarning, stacklevel=2)
        matrix.eliminate_zeros()
        data = _real_matrix(matrix.data)
    rows, cols = matrix.shape
    heads = np.ascontiguousarray(matrix.indices, dtype=np.int32)
    if np.issubdtype(data.dtype, np.integer):
        data, maximize = _integer_problem(data, maximize, min(rows, cols))
        if data.dtype == np.int64:
            tails = np.repeat(np.arange(rows, dtype=np.int32), np.diff(matrix.indptr))
            row_ind, col_ind, *_ = _solve(rows, cols, tails, heads, data, 10.0, maximize, fastest=True)
            return row_ind, col_ind
    first = np.ascontiguousarray(matrix.indptr, dtype=np.int64)
    return _solve_float(rows, cols, first, heads, data, maximize)
