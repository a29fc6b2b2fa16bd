"""The inputs SciPy's two functions take, against SciPy: float costs of any
real dtype, integers beyond 32 bits, bool matrices, and every sparse
format."""
import warnings

import numpy as np
import pytest
import scipy.optimize
import scipy.sparse
import scipy.sparse.csgraph

import asnsolve

lsa, ref_lsa = asnsolve.linear_sum_assignment, scipy.optimize.linear_sum_assignment
mwfbm, ref_mwfbm = asnsolve.min_weight_full_bipartite_matching, scipy.sparse.csgraph.min_weight_full_bipartite_matching


def spanning_costs(rng, shape):
    """Costs of both signs from 10^-3 to 10^6."""
    return rng.choice([-1.0, 1.0], size=shape) * 10.0 ** rng.uniform(-3, 6, size=shape)


def random_sparse(rng, shape, density, values):
    """A sparse matrix of the given nonzero values whose every row and
    column of the smaller side has an entry (a random full matching)."""
    mask = rng.random(shape) < density
    small = min(shape)
    perm = rng.permutation(max(shape))[:small]
    if shape[0] <= shape[1]:
        mask[np.arange(small), perm] = True
    else:
        mask[perm, np.arange(small)] = True
    dense = np.zeros(shape, dtype=values.dtype)
    dense[mask] = values[: mask.sum()]
    return dense


def matched(matrix, rows, cols):
    return matrix.toarray()[rows, cols] if scipy.sparse.issparse(matrix) else matrix[rows, cols]


def assert_same_cost(mine, ref, matrix):
    rows, cols = mine
    assert len(rows) == min(matrix.shape) and len(set(cols.tolist())) == len(cols)
    got, want = matched(matrix, rows, cols), matched(matrix, *ref)
    scale = np.abs(want).sum() + 1
    assert abs(got.sum() - want.sum()) <= 1e-9 * scale


@pytest.mark.parametrize("shape", [(60, 60), (40, 70), (70, 40), (1, 5)])
@pytest.mark.parametrize("maximize", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_dense_float_costs(shape, maximize, seed):
    rng = np.random.default_rng(seed)
    matrix = spanning_costs(rng, shape)
    matrix[rng.random(shape) < 0.3] = -np.inf if maximize else np.inf
    assert_same_cost(lsa(matrix, maximize), ref_lsa(matrix, maximize), matrix)


@pytest.mark.parametrize("shape", [(300, 300), (200, 320), (320, 200)])
@pytest.mark.parametrize("maximize", [False, True])
def test_sparse_float_costs(shape, maximize):
    """Square problems start from the refinement's prices, others from
    Jonker and Volgenant's start."""
    rng = np.random.default_rng(shape[1])
    dense = random_sparse(rng, shape, 0.03, spanning_costs(rng, shape[0] * shape[1]))
    matrix = scipy.sparse.csr_matrix(dense)
    assert_same_cost(mwfbm(matrix, maximize), ref_mwfbm(matrix, maximize), matrix)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.longdouble, np.int8, np.uint16, np.int64,
                                   np.uint64])
@pytest.mark.parametrize("maximize", [False, True])
def test_real_dtypes(dtype, maximize):
    rng = np.random.default_rng(4)
    matrix = rng.integers(0, 100, size=(30, 40)).astype(dtype)
    # SciPy casts safely to float64 (refusing long doubles), the package as numpy's astype does
    as_float = matrix.astype(float)
    assert_same_cost(lsa(matrix, maximize), ref_lsa(as_float, maximize), as_float)
    sparse = scipy.sparse.csr_matrix(matrix + dtype(1))
    assert_same_cost(mwfbm(sparse, maximize), ref_mwfbm(sparse.astype(float), maximize), as_float + 1)


def exact_total(matrix, rows, cols):
    dense = matrix.toarray() if scipy.sparse.issparse(matrix) else matrix
    return sum(int(x) for x in dense[rows, cols])


@pytest.mark.parametrize("low, high", [
    (-2**31, 2**31),              # the 32-bit range and one beyond: shifted into it
    (2**40, 2**40 + 2**32 - 1),   # a 32-bit span far from 0: shifted
    (-2**40, 2**40),              # beyond 32 bits: doubles, exact at this size
    (0, 2**44),
])
@pytest.mark.parametrize("maximize", [False, True])
@pytest.mark.parametrize("shape", [(50, 60), (60, 60)])
def test_int64_beyond_32_bits_exactly(low, high, maximize, shape):
    """Square sparse ones start from the refinement's prices."""
    rng = np.random.default_rng(high % 1000)
    matrix = rng.integers(low, high, size=shape, endpoint=True)
    matrix[0, :2] = low, high
    want = exact_total(matrix, *ref_lsa(matrix.astype(float), maximize))
    assert exact_total(matrix, *lsa(matrix, maximize)) == want
    assert exact_total(matrix.T, *lsa(matrix.T, maximize)) == want
    sparse = scipy.sparse.csr_matrix(np.where(matrix == 0, 1, matrix))
    want = exact_total(sparse, *ref_mwfbm(sparse.astype(float), maximize))
    assert exact_total(sparse, *mwfbm(sparse, maximize)) == want


@pytest.mark.parametrize("call", [
    lambda m: lsa(m, maximize=True),
    lambda m: mwfbm(scipy.sparse.csr_matrix(m), maximize=True),
])
def test_maximize_takes_the_least_32_bit_cost(call):
    matrix = np.array([[-2**31, 5], [3, -2**31]])
    rows, cols = call(matrix)
    assert list(cols) == [1, 0]


@pytest.mark.parametrize("matrix", [
    np.array([[2**62, -2**62]]),
    np.full((3, 3), 2**63 - 1, dtype=np.uint64) - np.eye(3, dtype=np.uint64) * np.uint64(2**62),
])
def test_integer_costs_beyond_exact_raise_before_solving(matrix):
    with pytest.raises(OverflowError, match="exactly"):
        lsa(matrix)
    with pytest.raises(OverflowError, match="exactly"):
        mwfbm(scipy.sparse.csr_matrix(matrix))


@pytest.mark.parametrize("entry", [np.nan, -np.inf, "inf-maximized"])
@pytest.mark.parametrize("sparse", [False, True])
def test_invalid_numeric_entries(entry, sparse):
    maximize = entry == "inf-maximized"
    matrix = np.ones((3, 4))
    matrix[1, 2] = np.inf if maximize else entry
    if not sparse:
        with pytest.raises(ValueError, match="invalid numeric entries"):
            ref_lsa(matrix, maximize)
    call = mwfbm if sparse else lsa
    with pytest.raises(ValueError, match="^matrix contains invalid numeric entries$"):
        call(scipy.sparse.csr_matrix(matrix) if sparse else matrix, maximize)


def test_inf_is_no_arc_in_sparse_matrices_too():
    matrix = scipy.sparse.csr_matrix(np.array([[1.0, np.inf], [2.0, 9.0]]))
    assert list(mwfbm(matrix)[1]) == [0, 1]
    assert list(mwfbm(-matrix, maximize=True)[1]) == [0, 1]


def test_bool_matrices():
    rng = np.random.default_rng(8)
    matrix = rng.random((20, 30)) < 0.5
    for maximize in [False, True]:
        assert_same_cost(lsa(matrix, maximize), ref_lsa(matrix, maximize), matrix.astype(float))
    identity = np.identity(4, dtype=bool)
    np.testing.assert_array_equal(lsa(identity), ref_lsa(identity))
    sparse = scipy.sparse.csr_matrix(matrix | np.eye(20, 30, dtype=bool))
    assert_same_cost(mwfbm(sparse), ref_mwfbm(sparse), sparse.astype(float))


@pytest.mark.parametrize("cost", [np.ones((8, 8)), np.full((5, 9), 3.5), np.zeros((9, 5))])
def test_ties_as_scipy_breaks_them(cost):
    np.testing.assert_array_equal(lsa(cost), ref_lsa(cost))


FORMATS = ["csr", "csc", "coo", "bsr", "lil", "dok", "dia"]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kind", [scipy.sparse.csr_matrix, scipy.sparse.csr_array])
@pytest.mark.parametrize("shape", [(12, 8), (8, 12), (10, 10)])
@pytest.mark.parametrize("dtype", [np.int64, np.float64])
def test_every_sparse_format(fmt, kind, shape, dtype):
    """The matching of the explicit entries, whatever the layout stores
    beside them (BSR's blocks and DIA's diagonals hold zeros too)."""
    rng = np.random.default_rng(shape[0] + 7 * len(fmt))
    values = rng.integers(1, 50, size=shape[0] * shape[1]).astype(dtype)
    dense = random_sparse(rng, shape, 0.2, values)
    matrix = getattr(kind(dense), "to" + fmt)(**({"blocksize": (2, 2)} if fmt == "bsr" else {}))
    assert matrix.format == fmt
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rows, cols = mwfbm(matrix)
    assert (dense[rows, cols] != 0).all()
    ref = ref_mwfbm(scipy.sparse.csr_matrix(dense))
    assert dense[rows, cols].sum() == dense[ref].sum()
