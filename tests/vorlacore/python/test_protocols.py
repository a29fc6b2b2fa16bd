"""Python's protocols on cubes: indexing and slicing against numpy on the same
cells, len, with, shape and friends, repr, pickling, and the RAM cube's buffer
views with their lifetime rules."""
import copy
import ctypes
import gc
import hashlib
import os
import pickle

import numpy as np
import pytest

import tessarin

SHAPE = (5, 3, 4)
KINDS = ["tessarin", "tessarin_f", "ram_datacube", "chunked_datacube"]


def new_cube(kind, shape=SHAPE):
    if kind == "chunked_datacube":
        return tessarin.chunked_datacube(list(shape), [2] * len(shape))
    return getattr(tessarin, kind)(list(shape))


@pytest.fixture
def pair(tmp_path):
    """An open cube of the kind and a numpy array holding the same cells."""

    def make(kind):
        cube = new_cube(kind)
        cube.open(str(tmp_path / kind))
        rng = np.random.default_rng(5)
        if kind == "tessarin_f":
            cells = rng.normal(size=SHAPE).astype(np.float32)
        else:
            cells = rng.integers(-1000, 1000, size=SHAPE).astype(np.int16)
        cube.fromArray(cells)
        return cube, cells

    return make


KEYS = [
    (1, 2, 3), (-1, -3, -4), (0, 0), 4, -5,
    (slice(0, 4), slice(None), 2),
    (slice(None, None, 2), 1),
    (slice(None, None, -1),),
    (slice(4, 0, -2), slice(None), slice(1, None, 3)),
    (Ellipsis, 1), (2, Ellipsis), (1, Ellipsis, slice(1, 3)), Ellipsis,
    (slice(3, 1),), (slice(7, 9), 0), (slice(None, None, 2), slice(2, 2)),  # empty
    (slice(-2, None), slice(-100, 100)),
    (np.int64(1), np.int32(-1)),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_getitem_selects_what_numpy_selects(pair, kind, key):
    cube, cells = pair(kind)
    got, want = cube[key], cells[key]
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray) and got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    else:
        assert type(got) is type(want.item()) and got == want


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("key", KEYS, ids=repr)
@pytest.mark.parametrize("value", ["scalar", "array"])
def test_setitem_writes_what_numpy_writes(pair, kind, key, value):
    cube, cells = pair(kind)
    shape = cells[key].shape
    if value == "scalar":
        new = 7
    else:
        new = np.arange(np.prod(shape, dtype=int), dtype=np.int16).reshape(shape) - 3
    cube[key] = new
    cells[key] = new
    np.testing.assert_array_equal(cube.toArray(), cells)


@pytest.mark.parametrize("make", [
    lambda: tessarin.tessarin([7, 5, 4]), lambda: tessarin.tessarin_f([7, 5, 4]),
    lambda: tessarin.chunked_datacube([7, 5, 4], [3, 2, 4]),
], ids=["tessarin", "tessarin_f", "chunked_datacube"])
@pytest.mark.parametrize("key", [
    (slice(None, None, 2), slice(1, 4, 2), 1), (slice(5, 0, -3), 2, slice(None, None, 3)),
], ids=repr)
def test_a_stepped_write_grows_a_new_file_as_puts_do(tmp_path, make, key):
    """Into a file shorter than the cube, a stepped write leaves the file that
    putting its cells one by one leaves: as long, with the same bytes."""
    stepped, by_cells = make(), make()
    stepped.open(str(tmp_path / "stepped"))
    by_cells.open(str(tmp_path / "by_cells"))
    cells = np.zeros(stepped.shape)
    positions = np.indices(stepped.shape)[(slice(None),) + key].reshape(3, -1).T
    values = np.arange(1, len(positions) + 1)
    stepped[key] = values.reshape(cells[key].shape)
    for position, value in zip(positions, values):
        by_cells.put(int(value), [int(x) for x in position])
    stepped.close()
    by_cells.close()
    assert (tmp_path / "stepped").read_bytes() == (tmp_path / "by_cells").read_bytes()


@pytest.mark.parametrize("kind", KINDS)
def test_setitem_broadcasts_as_numpy_does(pair, kind):
    cube, cells = pair(kind)
    row = np.array([1, 2, 3], dtype=np.int16)
    cube[1:4, :, 0] = row
    cells[1:4, :, 0] = row
    cube[:, 0, :] = [[9], [8], [7], [6], [5]]
    cells[:, 0, :] = [[9], [8], [7], [6], [5]]
    np.testing.assert_array_equal(cube.toArray(), cells)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("key", [
    (5, 0, 0), (0, -4, 0), (0, 0, 4), -6, (0, 0, 0, 0), (1.5,), "a", ([0, 1],),
    (Ellipsis, Ellipsis), (None,),
    # numpy adds an axis for booleans and indexes by arrays; a cube takes neither
    True, False, np.bool_(True), np.bool_(False), (0, True, 1), (np.bool_(False), 0),
    np.array([0, 2]), (np.array([0, 2]), 1), np.ones(SHAPE, bool), np.array([True] * 5),
    (np.array(True), 0), (0, 0, np.array([1])),
    # refused by kind before a zero step is looked at, as numpy refuses them
    (slice(None, None, 0), 0, 1.5), (slice(-2, -2, 0), [0], 1e308), (slice(None, -1, 0), 2 ** 64),
], ids=repr)
def test_indices_numpy_rejects_raise_index_error(pair, kind, key):
    cube, cells = pair(kind)
    with pytest.raises(IndexError):
        cube[key]
    with pytest.raises(IndexError):
        cube[key] = 1
    np.testing.assert_array_equal(cube.toArray(), cells)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("key, value, error", [
    ((slice(None), 0, 0), [1, 2], ValueError),        # does not broadcast
    ((0, 0, 0), "x", TypeError),
    ((0, 0, 0), None, TypeError),
    ((slice(0, 2),), 1 + 1j, TypeError),
])
def test_bad_values_raise_before_any_cell_is_written(pair, kind, key, value, error):
    cube, cells = pair(kind)
    with pytest.raises(error):
        cube[key] = value
    np.testing.assert_array_equal(cube.toArray(), cells)


@pytest.mark.parametrize("value, error", [
    (0.5, TypeError), (np.float32(1.0), TypeError), (np.array([1.0, 2.0]), TypeError),
    (70000, OverflowError), (np.int32(-32769), OverflowError), ([5, 2 ** 40], OverflowError),
])
def test_16_bit_cells_reject_what_put_rejects(pair, value, error):
    cube, cells = pair("tessarin")
    with pytest.raises(error):
        cube[0, 0, 0:2] = value
    if np.ndim(value) == 0:
        with pytest.raises(error):
            cube[0, 0, 0] = value
    np.testing.assert_array_equal(cube.toArray(), cells)


@pytest.mark.parametrize("kind", KINDS)
def test_shape_ndim_dtype_len_and_state(tmp_path, kind):
    cube = new_cube(kind)
    assert cube.shape == SHAPE and cube.ndim == 3 and len(cube) == 5
    assert cube.dtype == (np.float32 if kind == "tessarin_f" else np.int16)
    assert not cube.isOpen and cube.fileName is None
    path = tmp_path / "cells"
    cube.open(str(path))
    assert cube.isOpen
    assert cube.fileName == (None if kind == "ram_datacube" else str(path))
    cube.close()
    assert not cube.isOpen and cube.fileName is None


def test_file_name_of_a_temporary_file_is_the_file(temporary_directory):
    cube = tessarin.tessarin([3])
    cube.open()
    assert os.path.dirname(cube.fileName) == str(temporary_directory)
    cube.fillWith(4)
    cube.flush()
    assert np.fromfile(cube.fileName, np.int16).tolist() == [4, 4, 4]


def test_a_failed_open_leaves_the_cube_closed(tmp_path):
    cube = tessarin.tessarin([3])
    with pytest.raises(RuntimeError):
        cube.open(str(tmp_path / "missing" / "cells"))
    assert not cube.isOpen and cube.fileName is None


@pytest.mark.parametrize("kind", KINDS)
def test_with_closes_the_cube_also_on_an_exception(kind):
    with new_cube(kind) as cube:
        cube.open()
        assert cube.isOpen
    assert not cube.isOpen
    with pytest.raises(KeyError):
        with new_cube(kind) as other:
            other.open()
            raise KeyError("passes through")
    assert not other.isOpen
    with new_cube(kind) as never_opened:
        pass
    assert not never_opened.isOpen


@pytest.mark.parametrize("make, expected", [
    (lambda p: tessarin.tessarin([4, 3]), "<tessarin.tessarin shape=(4, 3) int16 closed>"),
    (lambda p: opened(tessarin.tessarin_f([2]), p),
     "<tessarin.tessarin_f shape=(2,) float32 '{path}'>"),
    (lambda p: opened(tessarin.chunked_datacube([4, 4], [2, 2]), p),
     "<tessarin.chunked_datacube shape=(4, 4) int16 '{path}'>"),
    (lambda p: opened(tessarin.ram_datacube([1, 2, 3]), p),
     "<tessarin.ram_datacube shape=(1, 2, 3) int16 in memory>"),
    (lambda p: tessarin.ram_datacube(), "<tessarin.ram_datacube without a shape>"),
])
def test_repr_names_class_shape_cell_type_and_storage(tmp_path, make, expected):
    path = tmp_path / "cells"
    assert repr(make(path)) == expected.format(path=path)


def opened(cube, path):
    cube.open(str(path))
    return cube


@pytest.mark.parametrize("kind", KINDS)
def test_cubes_refuse_pickling_and_copying_with_type_error(kind):
    cube = new_cube(kind)
    cube.open()
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="cannot pickle"):
            attempt(cube)


# Buffer views of the cells in place: the RAM cube's array, the dense file's mapping.

@pytest.fixture(params=["ram_datacube", "tessarin"])
def ram(request):
    cube = getattr(tessarin, request.param)(list(SHAPE))
    cube.open()
    cube.fromArray(np.arange(60, dtype=np.int16).reshape(SHAPE, order="F"))
    return cube


def test_asarray_is_a_writable_view_in_place(ram):
    view = np.asarray(ram)
    assert view.shape == SHAPE and view.dtype == np.int16 and view.flags.f_contiguous
    assert view.flags.writeable and not view.flags.owndata
    np.testing.assert_array_equal(view, ram.toArray())
    view[4, 2, 3] = -9
    assert ram.get([4, 2, 3]) == -9
    ram.put(11, [0, 1, 2])
    assert view[0, 1, 2] == 11


def test_memoryview_describes_the_fortran_layout(ram):
    with memoryview(ram) as view:
        assert view.format == "h" and view.itemsize == 2 and view.shape == SHAPE
        assert view.strides == (2, 10, 30) and not view.readonly and view.f_contiguous


@pytest.mark.parametrize("operation", ["close", "open"])
def test_close_or_reopen_while_a_view_exists_raises_buffer_error(ram, operation):
    view = np.asarray(ram)
    other = memoryview(ram)
    with pytest.raises(BufferError, match=r"buffer views of its cells exist \(2\)"):
        getattr(ram, operation)()
    assert ram.isOpen
    view[0, 0, 0] = 5  # still the cube's cells
    assert ram.get([0, 0, 0]) == 5
    with pytest.raises(BufferError):
        with ram:
            pass
    other.release()
    del view
    gc.collect()
    getattr(ram, operation)()


def test_views_end_with_the_arrays_that_hold_them(ram):
    column = np.asarray(ram)[:, 1, 1]  # a slice keeps the view alive
    with pytest.raises(BufferError):
        ram.close()
    del column
    ram.close()
    assert not ram.isOpen


def test_no_view_of_a_closed_cube(ram):
    ram.close()
    with pytest.raises(BufferError, match="closed"):
        memoryview(ram)
    with pytest.raises(RuntimeError, match="without a shape"):
        memoryview(type(ram)())


def test_a_view_taken_after_reopening_sees_the_new_cells(ram):
    ram.open()
    ram.fillWith(3)
    assert np.asarray(ram).sum() == 3 * 60


def test_plain_byte_consumers_see_the_cells_in_file_order(ram):
    # hashlib asks for bytes without a shape, and gives the export back at once.
    expected = hashlib.sha1(ram.toArray().tobytes(order="F")).digest()
    assert hashlib.sha1(ram).digest() == expected
    ram.close()


PYBUF_ND, PYBUF_STRIDES = 0x0008, 0x0018
PYBUF_C_CONTIGUOUS, PYBUF_F_CONTIGUOUS = 0x0038, 0x0058


def request_buffer(exporter, flags):
    """PyObject_GetBuffer with the given flags; released again when it succeeds."""
    api = ctypes.pythonapi
    api.PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    api.PyBuffer_Release.argtypes = [ctypes.c_void_p]
    view = ctypes.create_string_buffer(256)  # room for a Py_buffer
    api.PyObject_GetBuffer(exporter, view, flags)
    api.PyBuffer_Release(view)


@pytest.mark.parametrize("flags, refused", [
    (PYBUF_ND, True), (PYBUF_C_CONTIGUOUS, True), (PYBUF_STRIDES, False),
    (PYBUF_F_CONTIGUOUS, False),
])
def test_requests_that_assume_c_order_are_refused(ram, flags, refused):
    if refused:
        with pytest.raises(BufferError, match="Fortran order"):
            request_buffer(ram, flags)
    else:
        request_buffer(ram, flags)
    one = type(ram)([4])  # one dimension is both orders
    one.open()
    one.fillWithZeroes()
    request_buffer(one, flags)
    ram.close()  # every export was given back


# Chunk shapes that divide the shape, that leave clipped chunks at the end,
# of one cell, and larger than the cube.
CHUNK_SHAPES = [(2, 2, 2), (3, 2, 3), (1, 1, 1), (5, 3, 4), (8, 8, 8), (4, 1, 2)]
STEPPED_KEYS = [
    (slice(None, None, 2), slice(None, None, 2), slice(None, None, 3)),
    (slice(None, None, -2), slice(1, None), slice(None, None, -1)),
    (slice(4, None, -3), 2, slice(0, 4, 2)),
    (1, slice(None, None, 2), -1),
    (slice(1, 5, 3), slice(None, None, -2), 0),
    (slice(None, None, 7), slice(None, None, 5), slice(None, None, 9)),
]


@pytest.mark.parametrize("chunks", CHUNK_SHAPES, ids=repr)
@pytest.mark.parametrize("key", STEPPED_KEYS, ids=repr)
def test_stepped_slices_of_chunked_cubes_select_what_numpy_selects(tmp_path, chunks, key):
    cube = tessarin.chunked_datacube(list(SHAPE), list(chunks))
    cube.open(str(tmp_path / "cells"))
    cells = np.random.default_rng(7).integers(-1000, 1000, size=SHAPE).astype(np.int16)
    cube.fromArray(cells)
    got = cube[key]
    assert got.dtype == cells.dtype
    np.testing.assert_array_equal(got, cells[key])


@pytest.mark.parametrize("shape, chunks, key", [
    ((11,), (4,), (slice(1, None, 3),)),
    ((11,), (4,), (slice(None, None, -4),)),
    ((6, 5, 4, 3), (4, 2, 3, 2), (slice(None, None, 2), 1, slice(None, None, -3), slice(None))),
    ((6, 5, 4, 3), (1, 5, 1, 3), (slice(5, 0, -2), slice(None, None, 2), 2, slice(None, None, 2))),
    # More cells along a dimension than the walk takes in one piece.
    ((10007,), (7,), (slice(3, None, 2),)),
    ((3, 9001), (2, 5), (slice(None, None, 2), slice(1, None, 2))),
], ids=repr)
def test_stepped_slices_of_chunked_cubes_in_other_dimensions(tmp_path, shape, chunks, key):
    cube = tessarin.chunked_datacube(list(shape), list(chunks))
    cube.open(str(tmp_path / "cells"))
    cells = np.random.default_rng(8).integers(-1000, 1000, size=shape).astype(np.int16)
    cube.fromArray(cells)
    np.testing.assert_array_equal(cube[key], cells[key])


def outcome_of(action):
    try:
        return "value", np.asarray(action()).tolist()
    except Exception as error:
        return "error", type(error), str(error)


@pytest.mark.parametrize("cut_while_open", [False, True])
def test_stepped_slices_of_a_short_chunked_file_read_as_get_does(tmp_path, cut_while_open):
    """A file shorter than the cube (cut while closed, or by another hand while
    open) gives what get gives for each selected cell on a twin cube, cells or
    the first failure."""
    path = tmp_path / "cells"
    key = (slice(None, None, 2), slice(None, None, 2), slice(None, None, 3))

    def opened_cube():
        cube = tessarin.chunked_datacube(list(SHAPE), [3, 2, 3])
        cube.open(str(path))
        return cube

    cube = opened_cube()
    cube.fromArray(np.ones(SHAPE, dtype=np.int16))
    cube.close()
    if cut_while_open:
        sliced, twin = opened_cube(), opened_cube()
    os.truncate(path, 2 * 20)
    if not cut_while_open:
        sliced, twin = opened_cube(), opened_cube()
    positions = np.indices(SHAPE)[(slice(None),) + key].reshape(3, -1, order="F").T

    def by_cells():
        flat = [twin.get([int(x) for x in p]) for p in positions]
        return np.array(flat, dtype=np.int16).reshape(np.empty(SHAPE)[key].shape, order="F")

    assert outcome_of(lambda: sliced[key]) == outcome_of(by_cells)
