"""The Python functions against SciPy: the same least cost on every family
of the benchmark, both orientations, with valid matchings; the error types;
the interpreter lock released while solving."""
import threading
import time

import numpy as np
import pytest
import scipy.optimize
import scipy.sparse
import scipy.sparse.csgraph

import asnsolve
import generate

DENSE = ["dense", "product"]
SPARSE = ["sparse", "geometric", "two-cost", "unbalanced"]


def family(name, n, seed=3):
    rng = np.random.default_rng(seed)
    return generate.FAMILIES[name][0](n, rng)


def check_matching(row_ind, col_ind, shape):
    """A matching of the whole smaller side, rows sorted."""
    assert len(row_ind) == len(col_ind) == min(shape)
    assert np.all(np.diff(row_ind) > 0)
    assert len(np.unique(col_ind)) == len(col_ind)
    assert row_ind.min(initial=0) >= 0 and row_ind.max(initial=-1) < shape[0]
    assert col_ind.min(initial=0) >= 0 and col_ind.max(initial=-1) < shape[1]


def dense_matrix(name, n):
    left, right, lhs, rhs, cost = family(name, n)
    matrix = np.zeros((left, right), dtype=np.int64)
    matrix[lhs, rhs] = cost
    return matrix


@pytest.mark.parametrize("name", DENSE)
@pytest.mark.parametrize("shape", [(40, 40), (30, 45)])
@pytest.mark.parametrize("transpose", [False, True])
@pytest.mark.parametrize("maximize", [False, True])
def test_linear_sum_assignment(name, shape, transpose, maximize):
    matrix = dense_matrix(name, max(shape))[: shape[0], : shape[1]]
    if transpose:
        matrix = matrix.T
    rows, cols = asnsolve.linear_sum_assignment(matrix, maximize=maximize)
    check_matching(rows, cols, matrix.shape)
    ref_rows, ref_cols = scipy.optimize.linear_sum_assignment(matrix, maximize=maximize)
    assert matrix[rows, cols].sum() == matrix[ref_rows, ref_cols].sum()


@pytest.mark.parametrize("shape", [(30, 50), (50, 30), (40, 40)])
@pytest.mark.parametrize("maximize", [False, True])
def test_linear_sum_assignment_missing_entries(shape, maximize):
    """+inf is no arc (-inf when maximizing), as in SciPy."""
    rng = np.random.default_rng(7)
    matrix = rng.integers(-1000, 1000, size=shape).astype(float)
    matrix[rng.random(matrix.shape) < 0.6] = -np.inf if maximize else np.inf
    matrix[0, 6] = -0.0
    rows, cols = asnsolve.linear_sum_assignment(matrix, maximize=maximize)
    check_matching(rows, cols, matrix.shape)
    assert np.isfinite(matrix[rows, cols]).all()
    ref = scipy.optimize.linear_sum_assignment(matrix, maximize=maximize)
    assert matrix[rows, cols].sum() == matrix[ref].sum()


@pytest.mark.parametrize("shape", [(200, 200), (150, 260), (260, 150)])
@pytest.mark.parametrize("low", [0, 999_000])
def test_linear_sum_assignment_larger(shape, low):
    """Long enough to run the searches past the start; costs all within a
    narrow band make most of them long."""
    matrix = np.random.default_rng(shape[0] + low).integers(low, 10**6, size=shape)
    rows, cols = asnsolve.linear_sum_assignment(matrix)
    check_matching(rows, cols, matrix.shape)
    assert matrix[rows, cols].sum() == matrix[scipy.optimize.linear_sum_assignment(matrix)].sum()


@pytest.mark.parametrize("name", SPARSE)
@pytest.mark.parametrize("transpose", [False, True])
@pytest.mark.parametrize("form", ["csr", "csc", "coo"])
def test_min_weight_full_bipartite_matching(name, transpose, form):
    left, right, lhs, rhs, cost = family(name, 300)
    # shifted off zero so that SciPy's conversion keeps every entry; duplicates add up in both
    matrix = scipy.sparse.coo_matrix((cost - cost.min() + 1, (lhs, rhs)), shape=(left, right))
    if transpose:
        matrix = matrix.T
    matrix = matrix.asformat(form)
    rows, cols = asnsolve.min_weight_full_bipartite_matching(matrix)
    check_matching(rows, cols, matrix.shape)
    ref_rows, ref_cols = scipy.sparse.csgraph.min_weight_full_bipartite_matching(matrix)
    dense = matrix.toarray()
    assert dense[rows, cols].sum() == dense[ref_rows, ref_cols].sum()


@pytest.mark.parametrize("shape", [(200, 200), (150, 260), (260, 150)])
@pytest.mark.parametrize("maximize", [False, True])
@pytest.mark.parametrize("values", [(1, 1000), (2, 3, 5, 9)])
def test_min_weight_full_bipartite_matching_few_costs(shape, maximize, values):
    """Few distinct costs take the searches of many paths each."""
    rng = np.random.default_rng(shape[1])
    small, big = min(shape), max(shape)
    rows = np.repeat(np.arange(small), 4)
    cols = rng.integers(0, big, size=rows.size)
    cols[::4] = rng.permutation(big)[:small]
    matrix = scipy.sparse.csr_matrix((rng.choice(values, size=rows.size), (rows, cols)), shape=(small, big))
    if shape[0] > shape[1]:
        matrix = matrix.T.tocsr()
    rows, cols = asnsolve.min_weight_full_bipartite_matching(matrix, maximize=maximize)
    check_matching(rows, cols, matrix.shape)
    ref = scipy.sparse.csgraph.min_weight_full_bipartite_matching(matrix, maximize=maximize)
    assert np.asarray(matrix[rows, cols]).sum() == np.asarray(matrix[ref]).sum()


def test_explicit_zeros_are_no_edges():
    """As in SciPy, with a warning; solve() takes arcs of cost 0."""
    matrix = scipy.sparse.csr_matrix((np.array([0, 5, 0, 7]), np.array([1, 0, 2, 1]), np.array([0, 2, 4])),
                                     shape=(2, 3))
    for maximize in [False, True]:
        with pytest.warns(UserWarning, match="explicit zero"):
            rows, cols = asnsolve.min_weight_full_bipartite_matching(matrix, maximize=maximize)
        assert list(cols) == [0, 1]
    assert matrix.nnz == 4, "the caller's matrix is left as it was"
    result = asnsolve.solve(2, 3, [0, 0, 1, 1], [1, 0, 2, 1], [0, 5, 0, 7])
    assert list(result.matching[1]) == [1, 2] and result.cost == 0


@pytest.mark.parametrize("name", SPARSE + ["swapped"])
def test_solve_arrays(name):
    left, right, lhs, rhs, cost = family(name, 200)
    if name == "swapped":
        left, right, lhs, rhs = right, left, rhs, lhs
    result = asnsolve.solve(left, right, lhs, rhs, cost)
    rows, cols = result.matching
    check_matching(rows, cols, (left, right))
    assert cost[result.arcs].sum() == result.cost
    assert (lhs[result.arcs] == rows).all() and (rhs[result.arcs] == cols).all()
    # SciPy's sparse matrix adds parallel arcs up: keep the cheapest of each
    best = {}
    for t, h, c in zip(lhs, rhs, cost):
        best[t, h] = min(c, best.get((t, h), c))
    keys = np.array(list(best))
    values = np.array(list(best.values()))
    shift = 1 - values.min()
    matrix = scipy.sparse.csr_matrix((values + shift, (keys[:, 0], keys[:, 1])), shape=(left, right))
    ref = scipy.sparse.csgraph.min_weight_full_bipartite_matching(matrix)
    assert np.asarray(matrix[ref]).sum() - shift * min(left, right) == result.cost
    assert result.refines > 0 and result.pushes >= result.double_pushes


@pytest.mark.parametrize("call, error, message", [
    (lambda: asnsolve.linear_sum_assignment([1, 2, 3]), ValueError, "2-D"),
    (lambda: asnsolve.linear_sum_assignment([["a", "b"]]), TypeError, "costs"),
    (lambda: asnsolve.linear_sum_assignment([[2**62, -2**62]]), OverflowError, "exactly"),
    (lambda: asnsolve.min_weight_full_bipartite_matching(
        scipy.sparse.csr_matrix(np.array([[2**62, 1]], dtype=np.uint64))), OverflowError, "exactly"),
    (lambda: asnsolve.linear_sum_assignment([[np.inf, 1], [np.inf, 2]]), ValueError,
     "^cost matrix is infeasible$"),
    (lambda: asnsolve.linear_sum_assignment([[1, np.inf, np.inf], [2, np.inf, np.inf], [3, 4, 5]]), ValueError,
     "^cost matrix is infeasible$"),
    (lambda: asnsolve.linear_sum_assignment([[1, np.inf, np.inf], [2, np.inf, np.inf]]), ValueError,
     "^cost matrix is infeasible$"),
    (lambda: asnsolve.min_weight_full_bipartite_matching(
        scipy.sparse.csr_matrix([[1, 0], [2, 0]])), ValueError, "^cost matrix is infeasible$"),
    (lambda: asnsolve.min_weight_full_bipartite_matching([[1]]), TypeError, "sparse"),
    (lambda: asnsolve.solve(2, 2, [0, 1], [1, 0], [1, 2], scale=1.0), ValueError, "scale"),
    (lambda: asnsolve.solve(2, 2, [0, 2], [1, 0], [1, 2]), ValueError, "out of range"),
    (lambda: asnsolve.solve(2, 2, [0, -1], [1, 0], [1, 2]), ValueError, "out of range"),
    (lambda: asnsolve.solve(2, 2, [0, 1], [1, 0], [1]), ValueError, "one length"),
    (lambda: asnsolve.solve(-1, 2, [], [], []), ValueError, "non-negative"),
    (lambda: asnsolve.solve(2, 2, [0, 2**40], [1, 0], [1, 2]), ValueError, "out of range"),
    (lambda: asnsolve.solve(2, 2, [0.0, 1.0], [1, 0], [1, 2]), TypeError, "integers"),
    (lambda: asnsolve.solve(2.0, 2, [0, 1], [1, 0], [1, 2]), TypeError, ""),
    (lambda: asnsolve.solve(2, 2, [0, 1], [1, 0], [1, 2**33]), OverflowError, "32-bit"),
    (lambda: asnsolve.solve(2, 2, [[0, 1]], [1, 0], [1, 2]), ValueError, "one-dimensional"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_empty_matrices():
    for shape in [(0, 0), (0, 3), (3, 0)]:
        rows, cols = asnsolve.linear_sum_assignment(np.zeros(shape))
        assert rows.size == cols.size == 0


def test_other_threads_run_while_solving():
    rng = np.random.default_rng(11)
    matrix = rng.integers(0, 10**6, size=(2000, 2000))
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.01)
        start, before = time.perf_counter(), ticks
        asnsolve.linear_sum_assignment(matrix)
        elapsed, during = time.perf_counter() - start, ticks - before
    finally:
        stop.set()
        counter.join()
    assert elapsed > 0.02, "the solve was too short to show anything"
    # holding the lock the whole solve would leave the counter almost idle
    rate = ticks / (elapsed + 0.01)
    assert during > 0.3 * rate * elapsed


def test_threads_take_turns():
    rng = np.random.default_rng(5)
    matrices = [rng.integers(0, 1000, size=(120, 120)) for _ in range(6)]
    expected = [m[scipy.optimize.linear_sum_assignment(m)].sum() for m in matrices]
    got = [None] * len(matrices)

    def work(i):
        got[i] = matrices[i][asnsolve.linear_sum_assignment(matrices[i])].sum()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(matrices))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected
