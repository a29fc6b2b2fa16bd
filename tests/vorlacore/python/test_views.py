"""Views of a dense file cube's cells: the file's mapping itself, shared with
every reader of the file (numpy.fromfile is the oracle), held in place while
the file changes under it; the chunked cube's refusal; and item access by the
cube's own slots."""
import os
import subprocess
import sys

import numpy as np
import pytest

import tessarin

SHAPE = (6, 5, 4)
DENSE = [(tessarin.tessarin, np.int16), (tessarin.tessarin_f, np.float32)]


def cells_of(dtype, shape=SHAPE, seed=3):
    rng = np.random.default_rng(seed)
    return rng.integers(-999, 999, size=shape).astype(dtype)


def in_file(path, dtype, shape=SHAPE):
    """The cells at the file's start, as numpy reads them."""
    return np.fromfile(path, dtype, count=int(np.prod(shape))).reshape(shape, order="F")


@pytest.fixture(params=DENSE, ids=["tessarin", "tessarin_f"])
def dense(request, tmp_path):
    """An open dense cube, its file and the cells it holds."""
    cls, dtype = request.param
    path = tmp_path / "cells"
    cube = cls(list(SHAPE))
    cube.open(str(path))
    cells = cells_of(dtype)
    cube.fromArray(cells)
    return cube, path, cells


def test_a_view_is_the_file_in_fortran_order(dense):
    cube, path, cells = dense
    view = np.asarray(cube)
    assert view.shape == SHAPE and view.dtype == cells.dtype and view.flags.f_contiguous
    assert view.flags.writeable and not view.flags.owndata
    np.testing.assert_array_equal(view, in_file(path, cells.dtype))
    with memoryview(cube) as raw:
        assert raw.format == cells.dtype.char and raw.itemsize == cells.itemsize
        assert raw.shape == SHAPE and not raw.readonly and raw.f_contiguous


def test_writes_through_a_view_reach_the_file_get_queries_and_other_readers(dense):
    cube, path, cells = dense
    other = type(cube)(list(SHAPE))
    other.open(str(path))
    view = np.asarray(cube)
    view[2:5, ::2, 1] = 7
    view[0, 0, 0] = -3
    cells[2:5, ::2, 1] = 7
    cells[0, 0, 0] = -3
    np.testing.assert_array_equal(in_file(path, cells.dtype), cells)
    assert cube.get([3, 2, 1]) == 7 and cube[0, 0, 0] == -3
    assert other.get([4, 4, 1]) == 7
    np.testing.assert_array_equal(other.toArray(), cells)
    bound = [5, 4, 3]
    assert cube.prefixSum(bound) == pytest.approx(float(cells.sum(dtype=np.float64)))
    np.testing.assert_array_equal(cube[1:, ::3], cells[1:, ::3])


def test_writes_by_the_cube_and_by_other_writers_show_in_a_view(dense):
    cube, path, cells = dense
    view = np.asarray(cube)
    cube.put(11, [5, 4, 3])
    cube[1, 1, 1] = 12
    cube.writeBox([0, 0, 2], np.full((2, 2, 2), 13, cells.dtype))
    with open(path, "r+b") as other:
        other.write(np.array([14], cells.dtype).tobytes())
    cells[5, 4, 3], cells[1, 1, 1], cells[:2, :2, 2:], cells[0, 0, 0] = 11, 12, 13, 14
    np.testing.assert_array_equal(view, cells)


def test_close_while_a_view_exists_raises_and_keeps_the_cube_open(dense):
    cube, path, cells = dense
    view = np.asarray(cube)[::2]  # a slice holds the view too
    for operation in (cube.close, cube.open, lambda: cube.open(str(path))):
        with pytest.raises(BufferError, match="buffer views"):
            operation()
        assert cube.isOpen and cube.fileName == str(path)
    view[0, 0, 0] = 5
    assert cube.get([0, 0, 0]) == 5
    del view
    cube.close()
    assert not cube.isOpen


def test_arrays_that_view_the_cells_can_be_written_back_into_them(dense):
    cube, path, cells = dense
    view = np.asarray(cube)
    cube.fromArray(view[::-1])  # overlapping source and destination
    cells = cells[::-1].copy()
    np.testing.assert_array_equal(in_file(path, cells.dtype), cells)
    cube.writeBox([1, 0, 0], view[:4])
    cells[1:5] = cells[:4].copy()
    np.testing.assert_array_equal(in_file(path, cells.dtype), cells)


@pytest.mark.parametrize("cls, dtype", DENSE)
def test_no_view_of_a_file_that_lacks_cells_and_no_silent_copy(cls, dtype, tmp_path):
    path = tmp_path / "cells"
    cube = cls(list(SHAPE))
    cube.open(str(path))
    cube.put(1, [0, 0, 0])
    for attempt in (memoryview, np.asarray):
        with pytest.raises(BufferError, match="fill it first"):
            attempt(cube)
    assert os.path.getsize(path) == np.dtype(dtype).itemsize  # the file is as it was
    cube.fillWithZeroes()
    assert np.asarray(cube).sum() == 0
    cube.close()
    with pytest.raises(BufferError, match="closed"):
        memoryview(cube)
    with pytest.raises(outcome(cube.toArray)[0]):  # fails as toArray does
        np.asarray(cube)


@pytest.mark.parametrize("cls, dtype", DENSE)
def test_a_cube_open_for_reading_gives_read_only_views(cls, dtype, tmp_path):
    path = tmp_path / "cells"
    cells = cells_of(dtype)
    cells.T.tofile(path)  # the Fortran array's bytes in file order
    before = path.read_bytes()
    cube = cls(list(SHAPE))
    cube.open(str(path), "r")
    view = np.asarray(cube)
    assert not view.flags.writeable
    np.testing.assert_array_equal(view, cells)
    with pytest.raises(ValueError, match="read-only"):
        view[0, 0, 0] = 1
    with memoryview(cube) as raw:
        assert raw.readonly
    np.testing.assert_array_equal(cube[::2, ::-3], cells[::2, ::-3])
    del view
    cube.close()
    assert path.read_bytes() == before


def test_a_chunked_cube_refuses_views_and_copies_on_asarray(tmp_path):
    cube = tessarin.chunked_datacube(list(SHAPE), [2, 2, 2])
    cube.open(str(tmp_path / "cells"))
    cells = cells_of(np.int16)
    cube.fromArray(cells)
    with pytest.raises(BufferError, match="not one strided array.*toArray"):
        memoryview(cube)
    np.testing.assert_array_equal(cube.toArray(), cells)
    copy = np.asarray(cube)
    copy[0, 0, 0] += 1
    assert cube.get([0, 0, 0]) == cells[0, 0, 0]


def test_a_view_stays_in_place_while_the_file_grows_and_shrinks(tmp_path):
    """The file grows far past the cube's mapping and the cube reads and writes
    it; then it is cut by another process: the view never dangles (a lost page
    reads as zeros there, as in the cube), and the cube fails at the lost cells."""
    path = tmp_path / "cells"
    shape = (64, 64, 8)
    cube = tessarin.tessarin(list(shape))
    cube.open(str(path))
    cells = cells_of(np.int16, shape)
    cube.fromArray(cells)
    view = np.asarray(cube)
    os.truncate(path, 64 << 20)
    view[63, 63, 7] = 9
    cells[63, 63, 7] = 9
    assert cube.prefixSum([63, 63, 7]) == cells.sum(dtype=np.int64)
    np.testing.assert_array_equal(cube[::3, ::5], cells[::3, ::5])
    np.testing.assert_array_equal(view, cells)
    np.testing.assert_array_equal(in_file(path, np.int16, shape), cells)

    subprocess.run([sys.executable, "-c", f"import os; os.truncate({str(path)!r}, 4096)"],
                   check=True)
    kept = 4096 // 2
    np.testing.assert_array_equal(view.ravel(order="F")[:kept], cells.ravel(order="F")[:kept])
    assert not view.ravel(order="F")[kept:].any()  # lost pages read as zeros
    with pytest.raises(RuntimeError, match="mFileStream"):
        cube.get([0, 0, 0])
    with pytest.raises(BufferError):
        cube.open(str(path))
    del view
    cube.open(str(path))
    assert cube.get([kept - 1 - 64 * 31, 31, 0]) == cells[kept - 1 - 64 * 31, 31, 0]


# Item access: the short way of one exact int per dimension beside the general
# way of __getitem__ and __setitem__.

KINDS = ["tessarin", "tessarin_f", "ram_datacube", "chunked_datacube"]


def new_cube(kind, shape):
    if kind == "chunked_datacube":
        return tessarin.chunked_datacube(list(shape), [2] * len(shape))
    return getattr(tessarin, kind)(list(shape))


@pytest.fixture
def pair(tmp_path):
    def make(kind, shape=SHAPE):
        cube = new_cube(kind, shape)
        cube.open(str(tmp_path / f"{kind}-{len(shape)}"))
        cells = cells_of(np.float32 if kind == "tessarin_f" else np.int16, shape)
        cube.fromArray(cells)
        return cube, cells

    return make


@pytest.mark.parametrize("kind", KINDS)
def test_single_cells_read_and_write_as_numpy_does(pair, kind):
    cube, cells = pair(kind)
    for key in [(0, 0, 0), (5, 4, 3), (-1, -5, 2), (np.array(2), 1, 1), (np.int64(3), 0, -1)]:
        got = cube[key]
        assert type(got) is type(cells[key].item()) and got == cells[key]
        cube[key] = 21
        cells[key] = 21
    line, line_cells = pair(kind, (7,))
    assert line[6] == line_cells[6] and line[-7] == line_cells[0]
    line[-1] = 5
    line_cells[-1] = 5
    np.testing.assert_array_equal(cube.toArray(), cells)
    np.testing.assert_array_equal(line.toArray(), line_cells)
    with pytest.raises(IndexError):
        line[7]
    with pytest.raises(IndexError):
        cube[0, 0, 2 ** 40] = 0
    if kind != "tessarin_f":
        with pytest.raises(OverflowError):
            cube[0, 0, 0] = 2 ** 40
    with pytest.raises((AttributeError, TypeError)):
        del cube[0, 0, 0]


@pytest.mark.parametrize("kind", KINDS)
def test_subclasses_keep_item_access_and_may_replace_it(pair, kind):
    cube, cells = pair(kind)

    class Plain(type(cube)):
        pass

    class Doubled(type(cube)):
        def __getitem__(self, key):
            return 2 * super().__getitem__(key)

    args = ([list(SHAPE), [2, 2, 2]] if kind == "chunked_datacube" else [list(SHAPE)])
    for cls, factor in ((Plain, 1), (Doubled, 2)):
        sub = cls(*args)
        sub.open()
        sub.fromArray(cells)
        assert sub[1, 2, 3] == factor * cells[1, 2, 3]
        sub[1, 2, 3] = 4
        assert sub.get([1, 2, 3]) == 4


def outcome(action):
    try:
        return action()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("state", ["closed", "empty file", "read-only"])
def test_item_access_fails_or_works_as_the_general_methods_do(pair, kind, state, capfd):
    cube, cells = pair(kind)
    name = cube.fileName
    if state == "closed":
        def prepare():
            cube.open(name)
            cube.close()
    elif kind == "ram_datacube":
        return
    elif state == "read-only":
        def prepare():
            cube.open(name, "r")
    else:
        def prepare():
            cube.open(f"{name}.empty")
    cls = type(cube)
    for short, general in [
        (lambda: cube[1, 2, 3], lambda: cls.__getitem__(cube, (1, 2, 3))),
        (lambda: cube.__setitem__((1, 2, 3), 1), lambda: cls.__setitem__(cube, (1, 2, 3), 1)),
    ]:
        prepare()
        short_outcome = outcome(short)
        prepare()
        assert short_outcome == outcome(general)
    capfd.readouterr()


@pytest.mark.parametrize("kind", KINDS)
def test_a_range_index_follows_item_assignment(pair, kind):
    cube, cells = pair(kind)
    index = tessarin.RangeIndex(cube, 0)
    cube[1, 2, 3] = 5
    cube[-1, 0, ::2] = 4
    cells[1, 2, 3] = 5
    cells[-1, 0, ::2] = 4
    expected = cells.astype(np.float64).sum()
    assert index.boxSum([0, 0, 0], list(SHAPE)) == pytest.approx(expected)
