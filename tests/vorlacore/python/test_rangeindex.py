"""RangeIndex against exact arithmetic (Python ints and Fractions) over the same
cells, on cubes of every class, with writes between the queries."""

import math
from fractions import Fraction

import numpy as np
import pytest

import tessarin
from expected import broken

RANGEINDEX = "../vorlacore/rangeindex"
KINDS = ["tessarin", "tessarin_f", "ram_datacube", "chunked_datacube"]
# Larger than a block (16 cells in one and two dimensions, 8 in more) in most
# dimensions, so that boxes meet whole blocks, pieces and the clipped last block.
SHAPES = [(70,), (37, 21), (19, 17, 11), (10, 9, 5, 6)]
COEFFICIENTS = np.float32([0.5, -1.25, 0.1, 3.0e-3])


@pytest.fixture
def make_cube(tmp_path):
    """An open cube of a kind holding cells (indexed by coordinates)."""

    def make(kind, cells):
        shape = [int(e) for e in cells.shape]
        if kind == "chunked_datacube":
            cube = tessarin.chunked_datacube(shape, [3, 2, 5, 4][: len(shape)])
        else:
            cube = getattr(tessarin, kind)(shape)
        cube.open(None if kind == "ram_datacube" else str(tmp_path / "cells"))
        cube.fromArray(cells)
        return cube

    return make


def cells_of(kind, rng, shape):
    if kind == "tessarin_f":
        return (rng.standard_normal(shape) * 1000).astype(np.float32)
    return rng.integers(-32768, 32768, size=shape).astype(np.int16)


def random_box(rng, shape):
    lower = [int(rng.integers(0, e)) for e in shape]
    upper = [int(rng.integers(low + 1, e + 1)) for low, e in zip(lower, shape)]
    return lower, upper


def boxes(rng, shape):
    """A cell, a row along dimension 0, the whole cube and random boxes."""
    corner = [e - 1 for e in shape]
    yield corner, [e for e in shape]
    yield [0] + [e // 2 for e in shape[1:]], [shape[0]] + [e // 2 + 1 for e in shape[1:]]
    yield [0] * len(shape), list(shape)
    for _ in range(8):
        yield random_box(rng, shape)


def exact_sum(cells):
    """The sum and the sum of magnitudes, exactly (16-bit) or correctly rounded."""
    if cells.dtype == np.int16:
        total = int(cells.astype(np.int64).sum())
        return total, None
    values = cells.astype(np.float64).ravel()
    return math.fsum(values), math.fsum(np.abs(values))


def exact_weighted(cells, ranges):
    """The weighted sum as a Fraction, and the Fraction sum of the terms' magnitudes."""
    box = cells[tuple(slice(r[4], r[5]) for r in ranges)]
    total = box.astype(object) if cells.dtype == np.int16 else np.vectorize(Fraction)(
        box.astype(np.float64)).astype(object)
    magnitude = np.abs(total)
    for entry in ranges:
        weights = np.array([sum(Fraction(float(np.float32(c))) * x ** p
                                for p, c in enumerate(entry[:4]))
                            for x in range(entry[4], entry[5])], dtype=object)
        total = np.tensordot(weights, total, axes=(0, 0))
        magnitude = np.tensordot(np.abs(weights), magnitude, axes=(0, 0))
    return Fraction(np.asarray(total).item()), Fraction(np.asarray(magnitude).item())


def assert_box_sum(got, cells):
    expected, magnitude = exact_sum(cells)
    if magnitude is None:
        assert type(got) is int and got == expected
    else:
        assert abs(got - expected) <= 1e-9 * magnitude


def ranges_for(rng, lower, upper, degree):
    ranges = []
    for low, up in zip(lower, upper):
        coefficients = [float(c) for c in rng.permutation(COEFFICIENTS)]
        ranges.append(coefficients[: degree + 1] + [0.0] * (3 - degree) + [low, up])
    return ranges


def assert_range_sum(got, cells, ranges):
    expected, magnitude = exact_weighted(cells, ranges)
    if cells.dtype == np.int16:
        assert got == float(expected)  # the exact value rounded once
    else:
        assert abs(Fraction(got) - expected) <= Fraction(1e-9) * magnitude


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
@pytest.mark.parametrize("degree", [0, 1, 3])
def test_sums_are_exact(make_cube, kind, shape, degree):
    rng = np.random.default_rng(len(shape) * 10 + degree)
    cells = cells_of(kind, rng, shape)
    cube = make_cube(kind, cells)
    index = tessarin.RangeIndex(cube, degree)
    for lower, upper in boxes(rng, shape):
        box = cells[tuple(slice(a, b) for a, b in zip(lower, upper))]
        assert_box_sum(index.boxSum(lower, upper), box)
        bound = [b - 1 for b in upper]
        if kind == "tessarin_f":
            assert_box_sum(index.prefixSum(bound), cells[tuple(slice(0, b) for b in upper)])
        else:
            assert index.prefixSum(bound) == cube.prefixSum(bound)
        ranges = ranges_for(rng, lower, upper, degree)
        assert_range_sum(index.rangeSum(ranges), cells, ranges)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape", [(37, 21), (19, 17, 11)], ids=lambda s: "x".join(map(str, s)))
def test_writes_between_queries(make_cube, kind, shape):
    """Every kind of write through the cube is in the next answer: single cells
    (logged, then folded past the log's length), boxes, fills."""
    rng = np.random.default_rng(7)
    cells = cells_of(kind, rng, shape)
    cube = make_cube(kind, cells)
    index = tessarin.RangeIndex(cube, 3)
    dtype = cells.dtype

    def check():
        for lower, upper in boxes(rng, shape):
            assert_box_sum(index.boxSum(lower, upper),
                           cells[tuple(slice(a, b) for a, b in zip(lower, upper))])
        ranges = ranges_for(rng, *random_box(rng, shape), 3)
        assert_range_sum(index.rangeSum(ranges), cells, ranges)

    def some_cell():
        return tuple(int(rng.integers(0, e)) for e in shape)

    def some_value():
        return dtype.type(rng.integers(-32768, 32768))

    for count in (1, 5, 300):  # 300 puts overflow the log of changes added into answers
        for _ in range(count):
            at, value = some_cell(), some_value()
            cube.put(value.item(), list(at))
            cells[at] = value
        check()
    at = some_cell()
    cube[at] = 123
    cells[at] = 123
    check()
    lower, upper = random_box(rng, shape)
    block = cells_of(kind, rng, [b - a for a, b in zip(lower, upper)])
    cube.writeBox(lower, block)
    cells[tuple(slice(a, b) for a, b in zip(lower, upper))] = block
    check()
    cube[..., 1] = 7  # a slice assignment, a box of its own
    cells[..., 1] = 7
    check()
    cube[::2, 0] = 5  # stepped: cell by cell
    cells[::2, 0] = 5
    check()
    fresh = cells_of(kind, rng, shape)
    cube.fromArray(fresh)
    cells[...] = fresh
    check()
    cube.fillWith(3)
    cells[...] = 3
    check()
    cube.fillWithZeroes()
    cells[...] = 0
    check()


def test_many_puts_rebuild(make_cube):
    """More puts than the index logs: it rebuilds from the cube."""
    rng = np.random.default_rng(3)
    cells = cells_of("ram_datacube", rng, (64, 48))
    cube = make_cube("ram_datacube", cells)
    index = tessarin.RangeIndex(cube, 1)
    for _ in range(70000):
        at = (int(rng.integers(0, 64)), int(rng.integers(0, 48)))
        cube.put(1, list(at))
        cells[at] = 1
    assert_box_sum(index.boxSum([0, 0], [64, 48]), cells)
    assert_box_sum(index.boxSum([3, 5], [40, 9]), cells[3:40, 5:9])


@pytest.mark.parametrize("kind, dtype", [("tessarin", np.int16), ("tessarin_f", np.float32)])
def test_refresh_sees_writes_around_the_cube(tmp_path, kind, dtype):
    shape = (20, 30)
    path = str(tmp_path / "cells")
    cube = getattr(tessarin, kind)(list(shape))
    cube.open(path)
    cube.fillWith(1)
    index = tessarin.RangeIndex(cube, 2)
    mapped = np.memmap(path, dtype=dtype, mode="r+", shape=shape, order="F")
    mapped[2:5, 3:9] = 11
    mapped.flush()
    index.refresh()
    cells = np.array(mapped)
    assert_box_sum(index.boxSum([0, 0], list(shape)), cells)
    ranges = [[1, 2, -1, 0, 1, 20], [0, 0, 3, 0, 2, 25]]
    assert_range_sum(index.rangeSum(ranges), cells, ranges)


@pytest.mark.parametrize("kind", KINDS)
def test_closed_cube(make_cube, capfd, kind):
    cells = cells_of(kind, np.random.default_rng(1), (9, 7))
    cube = make_cube(kind, cells)
    index = tessarin.RangeIndex(cube, 0)
    cube.close()
    message = broken("the index's cube is open", 42, RANGEINDEX)
    for call in (lambda: index.boxSum([0, 0], [1, 1]), lambda: index.prefixSum([0, 0]),
                 lambda: index.rangeSum([[1, 0, 0, 0, 0, 9], [1, 0, 0, 0, 0, 7]]),
                 index.refresh):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message
    # Open again (a fresh temporary file, or zeroed memory): the index rebuilds.
    cube.open()
    cube.fillWith(2)
    assert index.boxSum([0, 0], [9, 7]) == 2 * 63
    capfd.readouterr()


def test_index_keeps_its_cube(make_cube):
    cells = cells_of("ram_datacube", np.random.default_rng(2), (5, 6))
    index = tessarin.RangeIndex(make_cube("ram_datacube", cells), 1)
    assert index.boxSum([0, 0], [5, 6]) == int(cells.astype(np.int64).sum())
    assert index.cube.shape == (5, 6)


# The index's method, the cube's method that takes the same arguments, the
# arguments: the index must reject them with the cube's error.
MISTAKES = [
    ("box outside the shape", "boxSum", "readBox", ([0, 0], [10, 7])),
    ("lower above upper", "boxSum", "readBox", ([3, 0], [2, 7])),
    ("negative lower", "boxSum", "readBox", ([-1, 0], [2, 7])),
    ("box of three dimensions", "boxSum", "readBox", ([0, 0, 0], [1, 1, 1])),
    ("bound outside the shape", "prefixSum", "prefixSum", ([9, 0],)),
    ("negative bound", "prefixSum", "prefixSum", ([0, -1],)),
    ("bound of three dimensions", "prefixSum", "prefixSum", ([1, 1, 1],)),
    ("bound of one dimension", "prefixSum", "prefixSum", ([3],)),
    ("range outside the shape", "rangeSum", "rangeQuery",
     ([[1, 0, 0, 0, 0, 10], [1, 0, 0, 0, 0, 7]],)),
    ("begin above end", "rangeSum", "rangeQuery", ([[1, 0, 0, 0, 5, 4], [1, 0, 0, 0, 0, 7]],)),
    ("one range short", "rangeSum", "rangeQuery", ([[1, 0, 0, 0, 0, 9]],)),
]


@pytest.mark.parametrize("kind", ["tessarin", "chunked_datacube"])
@pytest.mark.parametrize("case, ours, theirs, arguments", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_mistakes_get_the_cubes_errors(make_cube, capfd, kind, case, ours, theirs, arguments):
    cube = make_cube(kind, np.zeros((9, 7), np.int16))
    index = tessarin.RangeIndex(cube, 3)
    with pytest.raises(RuntimeError) as expected:
        getattr(cube, theirs)(*arguments)
    with pytest.raises(RuntimeError) as raised:
        getattr(index, ours)(*arguments)
    assert str(raised.value) == str(expected.value)
    capfd.readouterr()


@pytest.mark.parametrize("degree, entry", [(0, [1, 1, 0, 0]), (1, [0, 0, 2, 0]), (2, [0, 0, 0, 1])])
def test_weight_above_the_degree(make_cube, capfd, degree, entry):
    cube = make_cube("ram_datacube", np.ones((9, 7), np.int16))
    index = tessarin.RangeIndex(cube, degree)
    with pytest.raises(RuntimeError) as raised:
        index.rangeSum([entry + [0, 9], [1, 0, 0, 0, 0, 7]])
    assert str(raised.value) == broken("no weight has a power above the index's degree", 43,
                                       RANGEINDEX)
    capfd.readouterr()


@pytest.mark.parametrize("degree", [-1, 4])
def test_degree_outside(make_cube, capfd, degree):
    cube = make_cube("ram_datacube", np.ones((3, 4), np.int16))
    with pytest.raises(RuntimeError) as raised:
        tessarin.RangeIndex(cube, degree)
    assert str(raised.value) == broken("0 <= degree && degree <= 3", 40, RANGEINDEX)
    capfd.readouterr()


def test_not_a_cube():
    with pytest.raises(TypeError):
        tessarin.RangeIndex([1, 2], 0)


def test_empty_boxes_are_zero(make_cube):
    cube = make_cube("tessarin", np.ones((4, 5), np.int16))
    index = tessarin.RangeIndex(cube, 3)
    assert index.boxSum([2, 1], [2, 5]) == 0
    assert index.rangeSum([[1, 1, 1, 1, 3, 3], [1, 0, 0, 0, 0, 5]]) == 0.0


@pytest.mark.parametrize("degree, most", [(0, 8), (3, 32)])
@pytest.mark.parametrize("shape", [(512, 512), (64, 64, 64)], ids=lambda s: "x".join(map(str, s)))
def test_memory_per_cell(make_cube, degree, most, shape):
    cube = make_cube("ram_datacube", np.zeros(shape, np.int16))
    index = tessarin.RangeIndex(cube, degree)
    assert index.nbytes <= most * np.prod(shape)


@pytest.mark.parametrize("kind", ["tessarin", "ram_datacube"])
def test_cancelling_weights_are_exact(make_cube, kind):
    """(x - 100)^3 expanded: terms of 10^6 that cancel to almost nothing near
    x = 100, where a sum in floating point keeps none of the answer."""
    rng = np.random.default_rng(5)
    cells = cells_of(kind, rng, (200, 3))
    cube = make_cube(kind, cells)
    index = tessarin.RangeIndex(cube, 3)
    for lower, upper in ((99, 102), (90, 111), (0, 200), (100, 101)):
        ranges = [[-1.0e6, 3.0e4, -300.0, 1.0, lower, upper], [1, 0, 0, 0, 0, 3]]
        assert_range_sum(index.rangeSum(ranges), cells, ranges)


def test_coordinates_whose_cubes_pass_64_bits(make_cube):
    """Near the end of a line of more than 2^21.4 cells x^3 no longer fits 64
    bits, and the pieces' powers take the wide path."""
    extent = 2_700_000
    rng = np.random.default_rng(6)
    cells = cells_of("ram_datacube", rng, (extent,))
    cube = make_cube("ram_datacube", cells)
    index = tessarin.RangeIndex(cube, 3)
    for lower, upper in ((extent - 21, extent - 3), (extent - 40, extent), (5, 29)):
        ranges = [[0.5, -1.25, 0.1, 3.0e-3, lower, upper]]
        assert_range_sum(index.rangeSum(ranges), cells, ranges)


def test_queries_take_turns_with_long_writes(make_cube):
    """Fills run without the interpreter lock; the index's answers are of one
    fill or the next, never of cells half overwritten."""
    import threading

    shape = (64, 64, 8)
    cube = make_cube("ram_datacube", np.zeros(shape, np.int16))
    index = tessarin.RangeIndex(cube, 1)
    volume = int(np.prod(shape))
    answers = []

    def fill():
        for value in range(1, 30):
            cube.fillWith(value)

    writer = threading.Thread(target=fill)
    writer.start()
    while writer.is_alive():
        answers.append(index.boxSum([0, 0, 0], list(shape)))
    writer.join()
    answers.append(index.boxSum([0, 0, 0], list(shape)))
    assert all(answer % volume == 0 for answer in answers)
    assert answers[-1] == 29 * volume
