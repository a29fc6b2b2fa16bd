"""The query methods of every class, against numpy oracles on the same cells."""

import itertools

import numpy as np
import pytest

import tessarin
from expected import expect_broken

# Chunk shapes for the chunked class, as functions of the cube's shape: single
# cells, small chunks clipped at the far ends, one chunk, chunks wider than the cube.
CHUNKINGS = {
    "ones": lambda shape: [1] * len(shape),
    "twos": lambda shape: [2] * len(shape),
    "mixed": lambda shape: [3, 2, 1, 2][: len(shape)],
    "whole": lambda shape: list(shape),
    "wider": lambda shape: [e + 1 for e in shape],
}

# Every class that holds 16-bit cells, and the float class, which holds them too.
KINDS = ["tessarin", "tessarin_f", "ram_datacube"] + ["chunked_" + c for c in CHUNKINGS]
SHORT_KINDS = [k for k in KINDS if k != "tessarin_f"]


@pytest.fixture
def make_cube(tmp_path):
    """Makes an open cube of one kind holding the given cells (a numpy array
    indexed by coordinates, dimension 0 first)."""
    names = itertools.count()

    def make(kind, cells):
        shape = [int(e) for e in cells.shape]
        path = str(tmp_path / "cells{}".format(next(names)))
        if kind in ("tessarin", "tessarin_f"):
            dtype = np.int16 if kind == "tessarin" else np.float32
            # The cell file is headerless with dimension 0 fastest: Fortran order.
            cells.astype(dtype).ravel(order="F").tofile(path)
            cube = getattr(tessarin, kind)(shape)
            cube.open(path)
            return cube
        if kind == "ram_datacube":
            cube = tessarin.ram_datacube(shape)
        else:
            cube = tessarin.chunked_datacube(shape, CHUNKINGS[kind[len("chunked_"):]](shape))
        cube.open(path)
        cube.fillWithZeroes()
        for coordinates in zip(*np.nonzero(cells)):
            cube.put(int(cells[coordinates]), [int(x) for x in coordinates])
        return cube

    return make


def random_shape(rng, dimensions):
    largest = {1: 40, 2: 12, 3: 7, 4: 5}[dimensions]
    return tuple(int(e) for e in rng.integers(1, largest + 1, size=dimensions))


def short_cells(rng, shape):
    return rng.integers(-32768, 32768, size=shape).astype(np.int16)


def float_cells(rng, shape):
    # Multiples of 1/64 below 256 in magnitude: exact in float, and their sums
    # exact in double whatever the order of addition.
    return (rng.integers(-(2 ** 14), 2 ** 14, size=shape) / 64.0).astype(np.float32)


def prefix_oracle(cells, bound):
    box = cells[tuple(slice(0, b + 1) for b in bound)]
    if cells.dtype == np.int16:
        return int(np.sum(box, dtype=np.int64))
    return float(np.sum(box, dtype=np.float64))


def cubic_oracle(entry, x):
    """The weight of one dimension in float arithmetic: the linear term plus
    the constant, then the square term, then the cube term."""
    constant, linear, quadratic, cubic = (np.float32(c) for c in entry[:4])
    x = np.float32(x)
    return (linear * x + constant) + quadratic * (x * x) + cubic * (x * x * x)


def range_oracle(cells, ranges):
    """The weighted float sum over the box, cell by cell in box order
    (dimension 0 fastest), every product and sum rounded to float."""
    total = np.float32(0)
    axes = [range(entry[4], entry[5]) for entry in ranges]
    for reversed_position in itertools.product(*reversed(axes)):
        position = reversed_position[::-1]
        weight = np.float32(1)
        for entry, x in zip(ranges, position):
            weight = np.float32(weight * cubic_oracle(entry, x))
        total = np.float32(total + np.float32(cells[position]) * weight)
    return total


def random_bounds(rng, shape, count):
    bounds = [[0] * len(shape), [e - 1 for e in shape]]
    for _ in range(count):
        bounds.append([int(rng.integers(0, e)) for e in shape])
    return bounds


def random_ranges(rng, shape):
    ranges = []
    for extent in shape:
        begin = int(rng.integers(0, extent + 1))
        end = int(rng.integers(begin, extent + 1))
        if rng.random() < 0.85 and begin == end:
            begin, end = 0, extent  # keep empty boxes to a few
        coefficients = [float(c) for c in rng.uniform(-1.5, 1.5, size=4)]
        ranges.append(coefficients + [begin, end])
    return ranges


def same_float(result, expected):
    """True when the Python float is exactly the float32 value, to the bit."""
    return np.float32(result).tobytes() == np.float32(expected).tobytes() and float(
        np.float32(result)) == result


ORACLE_CASES = [(kind, "int16") for kind in KINDS] + [("tessarin_f", "float32")]


@pytest.mark.parametrize("dimensions", [1, 2, 3, 4])
@pytest.mark.parametrize("kind, cell_type", ORACLE_CASES)
def test_prefix_sum_matches_numpy(make_cube, kind, cell_type, dimensions):
    rng = np.random.default_rng([dimensions, KINDS.index(kind), len(cell_type)])
    shape = random_shape(rng, dimensions)
    cells = (short_cells if cell_type == "int16" else float_cells)(rng, shape)
    cube = make_cube(kind, cells)
    for bound in random_bounds(rng, shape, 10):
        result = cube.prefixSum(bound)
        assert result == prefix_oracle(cells, bound), bound
        assert type(result) is (float if kind == "tessarin_f" else int)
        cost = cube.prefixSumCost(bound)
        assert cost == np.prod([b + 1 for b in bound]) - 1
        assert type(cost) is int


@pytest.mark.parametrize("dimensions", [1, 2, 3, 4])
@pytest.mark.parametrize("kind, cell_type", ORACLE_CASES)
def test_range_query_matches_float_oracle_to_the_bit(make_cube, kind, cell_type, dimensions):
    rng = np.random.default_rng([10 + dimensions, KINDS.index(kind), len(cell_type)])
    shape = random_shape(rng, dimensions)
    cells = (short_cells if cell_type == "int16" else float_cells)(rng, shape)
    cube = make_cube(kind, cells)
    for _ in range(8):
        ranges = random_ranges(rng, shape)
        result = cube.rangeQuery(ranges)
        assert type(result) is float
        assert same_float(result, range_oracle(cells, ranges)), (ranges, result)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("entry, expected", [
    ([1.0, 0.0, 0.0, 0.0, 0, 3], 3.0),
    ([0.0, 1.0, 0.0, 0.0, 0, 3], 3.0),  # 0 + 1 + 2
    ([1, 0, 0, 0, 0, 3], 3.0),  # integer coefficients
    ([1.0, 0.0, 0.0, 0.0, 0, 3, 99], 3.0),  # items after the sixth are ignored
    ([1.0, 0.0, 0.0, 0.0, 0, 3, "seven", None], 3.0),
    ([1.0, 0.0, 0.0, 0.0, 2, 2], 0.0),  # an empty range
    ([0.0, 0.0, 1.0, 1.0, 1, 3], 2.0 + 12.0),  # x^2 + x^3 at 1 and 2
    ([0.1, 0.0, 0.0, 0.0, 0, 1], float(np.float32(0.1))),  # the float nearest to 0.1
])
def test_range_query_on_a_line_of_ones(make_cube, kind, entry, expected):
    cube = make_cube(kind, np.ones(3, dtype=np.int16))
    result = cube.rangeQuery([entry])
    assert type(result) is float
    assert result == expected


def test_a_coefficient_is_narrowed_to_float_before_use(make_cube):
    cube = make_cube("tessarin", np.ones(3, dtype=np.int16))
    result = cube.rangeQuery([[0.1, 0.0, 0.0, 0.0, 0, 3]])
    tenth = np.float32(0.1)
    assert result == float(np.float32(np.float32(tenth + tenth) + tenth))
    assert result != 0.1 * 3


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape", [(70000,), (7, 100, 100)])
@pytest.mark.parametrize("value", [32767, -32768])
def test_sums_of_many_extreme_cells_are_exact(make_cube, kind, shape, value):
    cube = make_cube(kind, np.zeros(shape, dtype=np.int16))
    cube.fillWith(value)
    assert cube.prefixSum([e - 1 for e in shape]) == value * int(np.prod(shape))
    assert cube.prefixSum([0] * len(shape)) == value
    assert cube.prefixSum([e // 2 for e in shape]) == value * int(np.prod([e // 2 + 1 for e in shape]))


def test_float_cells_are_summed_in_double_and_ranged_in_float(make_cube):
    cube = make_cube("tessarin_f", np.array([2.0 ** 24, 1.0, 1.0, 1.0], dtype=np.float32))
    assert cube.prefixSum([3]) == 2.0 ** 24 + 3
    assert cube.rangeQuery([[1, 0, 0, 0, 0, 4]]) == 2.0 ** 24


SHAPE = (3, 4)
CELLS = np.arange(12, dtype=np.int16).reshape(SHAPE, order="F") - 5


def assert_still_answers(cube):
    assert cube.prefixSum([2, 3]) == prefix_oracle(CELLS, [2, 3])
    assert cube.prefixSum([1, 2]) == prefix_oracle(CELLS, [1, 2])
    ranges = [[1, 0, 0, 0, 0, 3], [0, 1, 0, 0, 1, 4]]
    assert same_float(cube.rangeQuery(ranges), range_oracle(CELLS, ranges))
    cube.put(9, [2, 3])
    assert cube.get([2, 3]) == 9
    cube.put(int(CELLS[2, 3]), [2, 3])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("call", [
    lambda c: c.rangeQuery([{1, 0, 2, 3, 4, 5}, [1, 0, 0, 0, 0, 4]]),  # not a sequence
    lambda c: c.rangeQuery([[1, 0, 0, 0, 0, 3], 7]),
    lambda c: c.rangeQuery([None, [1, 0, 0, 0, 0, 4]]),
    lambda c: c.rangeQuery([[1, 0, 0, 0, 0], [1, 0, 0, 0, 0, 4]]),  # five items
    lambda c: c.rangeQuery([[1, 0, 0, 0, 0, 3], []]),
    lambda c: c.rangeQuery([["1", 0, 0, 0, 0, 3], [1, 0, 0, 0, 0, 4]]),  # not numbers
    lambda c: c.rangeQuery([[1, 0, 0, None, 0, 3], [1, 0, 0, 0, 0, 4]]),
    lambda c: c.rangeQuery([[1, 0, 0, 0, 0, 3], [1, 0, 0, 0, "0", 4]]),
    lambda c: c.rangeQuery([[1, 0, 0, 0, 0, 3], [1, 0, 0, 0, 0, 4.0]]),
    lambda c: c.rangeQuery("100003"),  # text is no sequence of ranges
    lambda c: c.rangeQuery([b"\x01\x00\x00\x00\x00\x03", [1, 0, 0, 0, 0, 4]]),
    lambda c: c.rangeQuery([(1, 0, 0, 0, 0), [1, 0, 0, 0, 0, 4]]),  # a tuple of five
    lambda c: c.rangeQuery([np.array([1.0, 0, 0, 0, 0, 3]), [1, 0, 0, 0, 0, 4]]),  # float bounds
    lambda c: c.prefixSum(23),
    lambda c: c.prefixSum(np.array([2.0, 3.0])),
    lambda c: c.prefixSum([2, "3"]),
    lambda c: c.prefixSumCost([2.0, 3]),
])
def test_malformed_arguments_raise_type_error(make_cube, kind, call):
    cube = make_cube(kind, CELLS)
    with pytest.raises(TypeError):
        call(cube)
    assert_still_answers(cube)


BOUND_COUNT = ("bound.size() == mShape.size()", 400)
BOUND_RANGE = ("0 <= bound[i] && bound[i] < mShape[i]", 401)
POLYNOMIAL_COUNT = ("polynomials.size() == mShape.size()", 430)
POLYNOMIAL_RANGE = ("0 <= mRangeBegin && mRangeBegin <= mRangeEnd && mRangeEnd <= mShape[i]", 431)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("method, argument, check", [
    ("prefixSum", [2], BOUND_COUNT),
    ("prefixSum", [2, 3, 0], BOUND_COUNT),
    ("prefixSum", [], BOUND_COUNT),
    ("prefixSum", [-1, 0], BOUND_RANGE),
    ("prefixSum", [3, 0], BOUND_RANGE),
    ("prefixSum", [0, 4], BOUND_RANGE),
    ("prefixSumCost", [2], BOUND_COUNT),
    ("prefixSumCost", [0, 4], BOUND_RANGE),
    ("rangeQuery", [], POLYNOMIAL_COUNT),
    ("rangeQuery", [[1, 0, 0, 0, 0, 3]], POLYNOMIAL_COUNT),
    ("rangeQuery", [[1, 0, 0, 0, 0, 3]] * 3, POLYNOMIAL_COUNT),
    ("rangeQuery", [[1, 0, 0, 0, 2, 1], [1, 0, 0, 0, 0, 4]], POLYNOMIAL_RANGE),
    ("rangeQuery", [[1, 0, 0, 0, -1, 2], [1, 0, 0, 0, 0, 4]], POLYNOMIAL_RANGE),
    ("rangeQuery", [[1, 0, 0, 0, 0, 4], [1, 0, 0, 0, 0, 4]], POLYNOMIAL_RANGE),
    ("rangeQuery", [[1, 0, 0, 0, 0, 3], [1, 0, 0, 0, 3, 5]], POLYNOMIAL_RANGE),
    ("rangeQuery", [[1, 0, 0, 0, 1, 1], [1, 0, 0, 0, 3, 5]], POLYNOMIAL_RANGE),
])
def test_arguments_outside_the_shape_raise_runtime_error(make_cube, capfd, kind, method, argument,
                                                         check):
    cube = make_cube(kind, CELLS)
    expect_broken(capfd, lambda: getattr(cube, method)(argument), *check)
    assert_still_answers(cube)


@pytest.mark.parametrize("name", ["tessarin", "tessarin_f", "chunked_datacube", "ram_datacube"])
@pytest.mark.parametrize("call", [
    lambda c: c.prefixSum([0]),
    lambda c: c.prefixSumCost([0]),
    lambda c: c.rangeQuery([[1, 0, 0, 0, 0, 1]]),
])
def test_queries_on_an_object_without_a_cube(name, call):
    with pytest.raises(RuntimeError, match="this cube was made without a shape list"):
        call(getattr(tessarin, name)())
