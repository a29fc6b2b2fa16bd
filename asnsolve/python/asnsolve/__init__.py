"""Least-cost assignment by cost scaling, in-process.

The functions follow SciPy's conventions, so that a SciPy user can switch by
changing one import:

    from asnsolve import linear_sum_assignment
    rows, cols = linear_sum_assignment(cost_matrix)

Costs are integers (signed 32-bit); float costs are taken only when every
entry is an integer value. The solver has one state, so calls from several
threads take turns; the interpreter lock is released while one solves.
"""
import operator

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


def _solve(left, right, tails, heads, costs, scale, maximize=False, fastest=False):
    """(row_ind, col_ind, arcs, cost, stats) for arrays already converted;
    fastest: by the solver's fastest method for them, whose statistics may
    be 0."""
    if maximize:
        costs = -costs
    matching = np.empty(max(left, 0), dtype=np.int32)
    status, cost, stats = _core.solve_arrays(left, right, tails, heads, np.ascontiguousarray(costs),
                                             float(scale), matching, fastest)
    if status != _core.SOLVED:
        error, message = _RAISE[status]
        raise error(message)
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


def linear_sum_assignment(cost_matrix, maximize=False):
    """As scipy.optimize.linear_sum_assignment: (row_ind, col_ind) of a
    least-cost (or, with maximize, greatest-cost) matching of the smaller
    side of a dense matrix, rows sorted. inf and nan entries are no arcs.
    Solved on the matrix itself by shortest augmenting paths."""
    matrix = np.asarray(cost_matrix)
    if matrix.ndim != 2:
        raise ValueError(f"expected a matrix (2-D array), got a {matrix.ndim}-D array")
    rows, cols = matrix.shape
    present = None
    if np.issubdtype(matrix.dtype, np.floating):
        finite = np.isfinite(matrix)
        if not finite.all():
            present = finite.view(np.uint8).ravel()
            matrix = np.where(finite, matrix, 0)
    costs = np.ascontiguousarray(_integer_costs(matrix)).reshape(-1)
    matching = np.empty(rows, dtype=np.int32)
    status, _ = _core.solve_matrix(rows, cols, costs, present, bool(maximize), matching)
    if status != _core.SOLVED:
        error, message = _RAISE[status]
        raise error(message)
    row_ind = np.flatnonzero(matching >= 0)
    return row_ind, matching[row_ind].astype(np.intp)


def min_weight_full_bipartite_matching(biadjacency_matrix, maximize=False):
    """As scipy.sparse.csgraph.min_weight_full_bipartite_matching: (row_ind,
    col_ind) of a least-cost matching of the smaller side over the explicit
    entries of a sparse matrix (CSR, CSC or COO), zeros included as arcs of
    cost 0."""
    from scipy import sparse

    if not sparse.issparse(biadjacency_matrix):
        raise TypeError("expected a scipy.sparse matrix")
    matrix = sparse.csr_matrix(biadjacency_matrix)
    if matrix.ndim != 2:
        raise ValueError("expected a two-dimensional matrix")
    rows, cols = matrix.shape
    tails = np.repeat(np.arange(rows, dtype=np.int32), np.diff(matrix.indptr))
    heads = np.ascontiguousarray(matrix.indices, dtype=np.int32)
    costs = _integer_costs(matrix.data)
    row_ind, col_ind, *_ = _solve(rows, cols, tails, heads, costs, 10.0, maximize, fastest=True)
    return row_ind, col_ind
