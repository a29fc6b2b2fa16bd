"""Bulk transfer between cubes and numpy arrays: toArray, fromArray, readBox, writeBox, flush.

The oracle is the cube's own get and put, one cell at a time, and numpy on the
same values.
"""
import itertools

import numpy as np
import pytest

import tessarin
from expected import expect_broken

SHAPE = (5, 3, 4)
# Chunk shapes that divide the shape and that leave clipped chunks at the far end.
KINDS = ["tessarin", "tessarin_f", "ram_datacube", "chunked_2x2x2", "chunked_5x1x3"]


def new_cube(kind, shape=SHAPE):
    if kind.startswith("chunked_"):
        chunk = [int(c) for c in kind[len("chunked_"):].split("x")]
        return tessarin.chunked_datacube(list(shape), chunk[:len(shape)])
    return getattr(tessarin, kind)(list(shape))


def dtype_of(kind):
    return np.float32 if kind == "tessarin_f" else np.int16


def random_cells(kind, shape, seed):
    rng = np.random.default_rng(seed)
    if kind == "tessarin_f":
        return rng.normal(scale=100.0, size=shape).astype(np.float32)
    return rng.integers(-32768, 32768, size=shape).astype(np.int16)


def every_cell(shape):
    return itertools.product(*(range(e) for e in shape))


@pytest.fixture
def filled(tmp_path):
    """A cube of the kind whose cells were put one by one, and the numpy array of them."""

    def make(kind, shape=SHAPE, seed=1):
        cube = new_cube(kind, shape)
        cube.open(str(tmp_path / kind))
        cube.fillWithZeroes()
        cells = random_cells(kind, shape, seed)
        for where in every_cell(shape):
            cube.put(cells[where].item(), list(where))
        return cube, cells

    return make


def assert_cells(cube, expected):
    """Every cell read with get equals the array's."""
    for where in every_cell(expected.shape):
        assert cube.get(list(where)) == expected[where], where


@pytest.mark.parametrize("kind", KINDS)
def test_toArray_is_a_fortran_array_equal_to_get(filled, kind):
    cube, cells = filled(kind)
    array = cube.toArray()
    assert array.dtype == dtype_of(kind) and array.shape == SHAPE
    assert array.flags.f_contiguous and array.flags.writeable and array.flags.owndata
    for where in every_cell(SHAPE):
        assert array[where] == cube.get(list(where))


@pytest.mark.parametrize("kind", KINDS)
def test_numpy_asarray_reads_the_cells_in_bulk(filled, kind):
    cube, cells = filled(kind)
    assert np.array_equal(np.asarray(cube), cells) and np.asarray(cube).dtype == dtype_of(kind)
    wide = np.asarray(cube, dtype=np.float64)
    assert wide.dtype == np.float64 and np.array_equal(wide, cells.astype(np.float64))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_fromArray_writes_every_cell_in_any_memory_order(filled, kind, layout):
    cube, _ = filled(kind)
    cells = random_cells(kind, SHAPE, seed=2)
    source = {"C": np.ascontiguousarray(cells), "F": np.asfortranarray(cells),
              "strided": np.repeat(cells, 2, axis=1)[:, ::2]}[layout]
    cube.fromArray(source)
    assert_cells(cube, cells)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("lower, upper", [
    ([0, 0, 0], [5, 3, 4]),
    ((1, 2, 0), (4, 3, 3)),
    ([4, 0, 3], [5, 1, 4]),
    ([2, 1, 1], [2, 3, 4]),  # empty
])
def test_readBox_equals_get_over_the_box(filled, kind, lower, upper):
    cube, cells = filled(kind)
    box = cube.readBox(lower, upper)
    assert box.dtype == dtype_of(kind) and box.flags.f_contiguous
    np.testing.assert_array_equal(box, cells[tuple(slice(a, b) for a, b in zip(lower, upper))])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("lower, extents", [([1, 0, 2], (3, 2, 2)), ((0, 2, 0), (5, 1, 4)),
                                            ([4, 2, 3], (1, 1, 1)), ([3, 0, 0], (0, 3, 4))])
def test_writeBox_writes_the_box_and_nothing_else(filled, kind, lower, extents):
    cube, cells = filled(kind)
    values = random_cells(kind, extents, seed=3)
    cube.writeBox(lower, values.T.copy().T)  # a C-order view with Fortran strides flipped
    cells[tuple(slice(a, a + e) for a, e in zip(lower, extents))] = values
    assert_cells(cube, cells)


@pytest.mark.parametrize("kind, source, expected", [
    ("tessarin", np.array([[-32768, 32767, 5]], dtype=np.int64), [-32768, 32767, 5]),
    ("tessarin", np.array([[0, 255, 7]], dtype=np.uint8), [0, 255, 7]),
    ("tessarin", np.array([[True, False, True]]), [1, 0, 1]),
    ("tessarin", [[1, -2, 3]], [1, -2, 3]),
    ("tessarin", np.array([[1, np.int16(2), 3]], dtype=object), [1, 2, 3]),
    ("tessarin_f", np.array([[0.1, 1e300, -2.5]]), [np.float32(0.1), np.inf, -2.5]),
    ("tessarin_f", np.array([[2 ** 40, -1, 3]], dtype=np.int64), [2.0 ** 40, -1.0, 3.0]),
    ("tessarin_f", [[2 ** 70, 0.5, np.float32(0.25)]], [np.float32(2.0 ** 70), 0.5, 0.25]),
])
def test_values_convert_as_put_converts_them(tmp_path, kind, source, expected):
    cube = new_cube(kind, (1, 3))
    cube.open(str(tmp_path / "cells"))
    cube.fromArray(source)
    assert [cube.get([0, i]) for i in range(3)] == list(expected)
    single = new_cube(kind, (1,))
    single.open(str(tmp_path / "single"))
    values = source.ravel() if isinstance(source, np.ndarray) else source[0]
    for value, want in zip(values, expected):  # numpy scalars from the arrays
        single.put(value, [0])
        assert single.get([0]) == want


def wrong_shape(kind):
    return np.zeros((3, 5, 4), dtype=dtype_of(kind))


def overflowing(kind):
    cells = np.zeros(SHAPE, dtype=np.int32)
    cells[1, 1, 1] = 32768
    return cells


BAD_BULK_CALLS = [
    pytest.param(lambda c, k: c.fromArray(wrong_shape(k)), ValueError, id="fromArray-shape"),
    pytest.param(lambda c, k: c.fromArray(np.zeros((5, 3), np.int16)), ValueError, id="fromArray-ndim"),
    pytest.param(lambda c, k: c.fromArray([[1, 2], [3]]), ValueError, id="fromArray-ragged"),
    pytest.param(lambda c, k: c.writeBox([0, 0], np.zeros((2, 2, 2), dtype_of(k))), ValueError, id="writeBox-ndim"),
    pytest.param(lambda c, k: c.writeBox([0, 0, 0], np.full((2, 2, 2), "x")), TypeError,
                 id="writeBox-strings"),
    pytest.param(lambda c, k: c.fromArray(np.full(SHAPE, 1 + 2j)), TypeError, id="complex"),
    pytest.param(lambda c, k: c.fromArray(np.full(SHAPE, None)), TypeError, id="None-objects"),
    pytest.param(lambda c, k: c.readBox([0, "1", 0], [1, 2, 3]), TypeError, id="readBox-bound"),
    pytest.param(lambda c, k: c.readBox(5, [1, 2, 3]), TypeError, id="readBox-not-sequence"),
    pytest.param(lambda c, k: c.writeBox([0, 2 ** 40, 0], np.zeros((1, 1, 1), np.int16)),
                 OverflowError, id="writeBox-bound"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("call, error", BAD_BULK_CALLS)
def test_bad_bulk_arguments_raise_before_any_cell_is_written(filled, kind, call, error):
    cube, cells = filled(kind)
    with pytest.raises(error):
        call(cube, kind)
    np.testing.assert_array_equal(cube.toArray(), cells)


SHORT_ONLY_REJECTS = [
    pytest.param(overflowing, OverflowError, id="int32-overflow"),
    pytest.param(lambda k: np.full(SHAPE, -40000, dtype=np.int64), OverflowError, id="int64-underflow"),
    pytest.param(lambda k: np.full(SHAPE, 2 ** 63, dtype=np.uint64), OverflowError, id="uint64"),
    pytest.param(lambda k: np.full(SHAPE, 2 ** 70, dtype=object), OverflowError, id="big-int"),
    pytest.param(lambda k: np.full(SHAPE, 0.5), TypeError, id="floats"),
    pytest.param(lambda k: np.full(SHAPE, np.float32(1)), TypeError, id="float32"),
]


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "tessarin_f"])
@pytest.mark.parametrize("make, error", SHORT_ONLY_REJECTS)
def test_16_bit_cubes_reject_what_put_rejects(filled, kind, make, error):
    cube, cells = filled(kind)
    with pytest.raises(error):
        cube.fromArray(make(kind))
    with pytest.raises(error):
        cube.writeBox([0, 0, 0], make(kind)[:2, :2, :2])
    np.testing.assert_array_equal(cube.toArray(), cells)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("lower, upper, condition, line", [
    ([0, 0], [1, 1], "lower.size() == mShape.size() && upper.size() == mShape.size()", 470),
    ([0, 0, 0], [1, 1], "lower.size() == mShape.size() && upper.size() == mShape.size()", 470),
    ([0, 0, 0], [6, 1, 1], "0 <= lower[i] && lower[i] <= upper[i] && upper[i] <= mShape[i]", 471),
    ([2, 0, 0], [1, 1, 1], "0 <= lower[i] && lower[i] <= upper[i] && upper[i] <= mShape[i]", 471),
    ([-1, 0, 0], [1, 1, 1], "0 <= lower[i] && lower[i] <= upper[i] && upper[i] <= mShape[i]", 471),
])
def test_boxes_outside_the_shape_fail_the_cubes_check(filled, capfd, kind, lower, upper,
                                                      condition, line):
    cube, cells = filled(kind)
    expect_broken(capfd, lambda: cube.readBox(lower, upper), condition, line)
    if len(lower) == len(upper) and all(b >= a for a, b in zip(lower, upper)):
        values = np.ones([b - a for a, b in zip(lower, upper)], dtype=dtype_of(kind))
        expect_broken(capfd, lambda: cube.writeBox(lower, values), condition, line)
    np.testing.assert_array_equal(cube.toArray(), cells)


def test_writeBox_past_the_largest_int_fails_the_cubes_check(filled, capfd):
    cube, cells = filled("tessarin")
    expect_broken(capfd, lambda: cube.writeBox([2 ** 31 - 1, 0, 0], np.ones((2, 1, 1), np.int16)),
                  "0 <= lower[i] && lower[i] <= upper[i] && upper[i] <= mShape[i]", 471)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("call", [
    pytest.param(lambda c, k: c.toArray(), id="toArray"),
    pytest.param(lambda c, k: np.asarray(c), id="asarray"),
    pytest.param(lambda c, k: c.readBox([1, 1, 1], [2, 3, 4]), id="readBox"),
    pytest.param(lambda c, k: c.fromArray(np.zeros(SHAPE, dtype_of(k))), id="fromArray"),
    pytest.param(lambda c, k: c.fromArray("not cells"), id="fromArray-bad-cells"),
    pytest.param(lambda c, k: c.writeBox([0, 0, 0], np.zeros((1, 1, 1), dtype_of(k))),
                 id="writeBox"),
    pytest.param(lambda c, k: c[0, 0, 0], id="item"),
    pytest.param(lambda c, k: c[:, 1], id="slice"),
    pytest.param(lambda c, k: c.__setitem__((0, 0, 0), 1), id="set-item"),
    pytest.param(lambda c, k: c.__setitem__(Ellipsis, 1), id="set-all"),
])
@pytest.mark.parametrize("closed", [False, True], ids=["never-opened", "closed"])
def test_bulk_and_indexing_on_a_cube_that_is_not_open_raise_value_error(tmp_path, kind, call,
                                                                        closed):
    cube = new_cube(kind)
    if closed:
        cube.open(str(tmp_path / "cells"))
        cube.close()
    with pytest.raises(ValueError, match="the cube is not open"):
        call(cube, kind)
    with pytest.raises(RuntimeError):  # the library's own methods keep their failure
        cube.get([0, 0, 0])
    assert not cube.isOpen


@pytest.mark.parametrize("kind", ["tessarin", "tessarin_f", "chunked_2x2x2", "ram_datacube"])
def test_a_cube_without_shape_raises_runtime_error(kind):
    cube = getattr(tessarin, "chunked_datacube" if kind.startswith("chunked") else kind)()
    for call in (cube.toArray, lambda: cube.fromArray([1]), lambda: cube.readBox([0], [1]),
                 lambda: cube[0], cube.flush, lambda: cube.shape):
        with pytest.raises(RuntimeError, match="without a shape"):
            call()


@pytest.mark.parametrize("cls, dtype", [(tessarin.tessarin, np.int16),
                                        (tessarin.tessarin_f, np.float32)])
def test_flush_puts_every_written_cell_in_the_file(tmp_path, cls, dtype):
    path = tmp_path / "cells"
    cube = cls([6, 5])
    cube.open(str(path))
    cube.fillWithZeroes()
    cells = random_cells("tessarin_f" if dtype == np.float32 else "tessarin", (6, 5), 4)
    cube.fromArray(cells)
    cube.put(7, [5, 4])
    cube.flush()
    cells[5, 4] = 7
    np.testing.assert_array_equal(np.fromfile(path, dtype).reshape((6, 5), order="F"), cells)


def test_flush_of_a_ram_cube_does_nothing_and_of_a_closed_cube_says_it_is_not_open():
    ram = tessarin.ram_datacube([2])
    ram.open()
    ram.flush()
    for cube in (tessarin.tessarin([2]), ram):
        cube.close()
        with pytest.raises(ValueError, match="not open"):
            cube.flush()


def test_ram_writeBox_from_a_view_of_its_own_cells_reads_them_first():
    ram = tessarin.ram_datacube([8])
    ram.open()
    ram.fromArray(np.arange(8, dtype=np.int16))
    view = np.asarray(ram)
    ram.writeBox([2], view[0:6])
    np.testing.assert_array_equal(ram.toArray(), [0, 1, 0, 1, 2, 3, 4, 5])
    ram.fromArray(view[::-1])
    np.testing.assert_array_equal(ram.toArray(), [5, 4, 3, 2, 1, 0, 1, 0])
    del view
    ram.close()


# Arrays the cells cannot be read from as they lie: another byte order, an
# address that is not a multiple of the item size, steps between the items.
def swapped(cells, dtype):
    return cells.astype(np.dtype(dtype).newbyteorder(">"))


def misaligned(cells, dtype):
    """The cells in a C-order array whose data starts one byte past an aligned
    address (a C-order float64 array is what numpy would hand on as it is)."""
    wanted = cells.astype(dtype)
    raw = np.zeros(wanted.nbytes + 1, np.uint8)
    array = np.frombuffer(raw.data[1:], dtype).reshape(wanted.shape)
    array[...] = wanted
    assert not array.flags.aligned
    return array


def non_contiguous(cells, dtype):
    return np.repeat(cells.astype(dtype), 2, axis=0)[::-2][::-1]


BULK_WRITES = {
    "fromArray": lambda cube, array: cube.fromArray(array),
    "writeBox": lambda cube, array: cube.writeBox([0, 0, 0], array),
    "slice": lambda cube, array: cube.__setitem__((slice(None),) * 3, array),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("method", list(BULK_WRITES))
@pytest.mark.parametrize("layout, dtype", [
    (swapped, "cell"), (swapped, np.int32), (swapped, np.float64), (misaligned, "cell"),
    (misaligned, np.int64), (misaligned, np.float64), (non_contiguous, "cell"),
    (non_contiguous, np.float64),
], ids=["swapped", "swapped-int32", "swapped-float64", "misaligned", "misaligned-int64",
        "misaligned-float64", "strided", "strided-float64"])
def test_bulk_writes_store_the_numbers_of_any_layout(filled, kind, method, layout, dtype):
    cube, _ = filled(kind)
    if dtype == "cell":
        dtype = dtype_of(kind)
    elif np.dtype(dtype).kind == "f" and kind != "tessarin_f":
        dtype = np.int32  # 16-bit cells refuse floats, whatever their layout
    cells = random_cells(kind, SHAPE, seed=5)
    if kind == "tessarin_f":  # numbers that the array's type and float32 agree on
        cells = cells.round(0 if np.dtype(dtype).kind == "i" else 2)
    array = layout(cells, dtype)
    np.testing.assert_array_equal(array, cells)  # numpy reads the same numbers
    BULK_WRITES[method](cube, array)
    np.testing.assert_array_equal(cube.toArray(), cells.astype(dtype_of(kind)))
