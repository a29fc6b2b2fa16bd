"""Storage methods of the dense classes "tessarin" and "tessarin_f"."""

import numpy as np
import pytest

import tessarin
from expected import expect_broken

DENSE = [
    pytest.param(tessarin.tessarin, np.int16, int, id="tessarin"),
    pytest.param(tessarin.tessarin_f, np.float32, float, id="tessarin_f"),
]


def numpy_cells(path, dtype, shape):
    """The cell file as numpy reads it: dimension 0 varies fastest."""
    return np.fromfile(path, dtype=dtype).reshape(shape, order="F")


def opened(cls, shape, path):
    cube = cls(list(shape))
    cube.open(str(path))
    cube.fillWithZeroes()
    return cube


@pytest.mark.parametrize("cls, dtype, pytype", DENSE)
def test_random_puts_read_back_by_numpy_cell_for_cell(cls, dtype, pytype, tmp_path):
    shape = (5, 3, 4)
    path = tmp_path / "cells"
    cube = opened(cls, shape, path)
    expected = np.zeros(shape, dtype=dtype)
    rng = np.random.default_rng(7)
    for _ in range(150):
        where = tuple(int(rng.integers(0, extent)) for extent in shape)
        if dtype == np.int16:
            value = int(rng.integers(-32768, 32768))
        else:
            value = float(np.float32(rng.normal(scale=1000.0)))
        cube.put(value, list(where))
        expected[where] = value
    for where in np.ndindex(*shape):
        got = cube.get(list(where))
        assert type(got) is pytype
        assert got == expected[where], where
    cube.close()
    assert path.stat().st_size == expected.size * np.dtype(dtype).itemsize
    np.testing.assert_array_equal(numpy_cells(path, dtype, shape), expected)


@pytest.mark.parametrize("cls, dtype, pytype", DENSE)
def test_cube_reads_a_file_numpy_wrote(cls, dtype, pytype, tmp_path):
    shape = (4, 2, 3)
    cells = (np.arange(24) * 37 - 400).astype(dtype).reshape(shape, order="F")
    path = tmp_path / "cells"
    cells.ravel(order="F").tofile(path)
    cube = cls(list(shape))
    cube.open(str(path))
    for where in np.ndindex(*shape):
        assert cube.get(list(where)) == cells[where]
    cube.fillWith(3)
    cube.close()
    np.testing.assert_array_equal(numpy_cells(path, dtype, shape), np.full(shape, 3, dtype))


@pytest.mark.parametrize("cls, value", [(tessarin.tessarin, -7), (tessarin.tessarin_f, 0.5)])
def test_put_then_get(cls, value, tmp_path):
    cube = opened(cls, (4, 5), tmp_path / "cells")
    cube.put(value, [3, 4])
    assert cube.get([3, 4]) == value
    assert type(cube.get([3, 4])) is type(value)
    assert cube.get([0, 0]) == 0


def test_native_order_on_file(tmp_path):
    path = tmp_path / "cells"
    cube = opened(tessarin.tessarin, (2, 3, 4), path)
    cube.put(-2, [1, 2, 3])
    cube.close()
    data = path.read_bytes()
    assert len(data) == 48
    assert data[46:48] == b"\xfe\xff"
    assert data[:46] == bytes(46)


@pytest.mark.parametrize("cls", [tessarin.tessarin, tessarin.tessarin_f])
def test_get_shape_is_the_very_list_and_volume_is_an_int(cls):
    shape = [3, 4]
    cube = cls(shape)
    assert cube.getShape() is shape
    shape.append(5)
    assert cube.getShape() == [3, 4, 5]
    assert cube.getVolume() == 12
    assert type(cube.getVolume()) is int
    assert cls([2, 3]).getVolume() == 6
    assert cls([65536, 65537]).getVolume() == 65536 * 65537


def test_zero_argument_objects_have_fresh_empty_shapes():
    first = tessarin.tessarin()
    second = tessarin.tessarin()
    assert first.getShape() == []
    assert first.getShape() is first.getShape()
    assert first.getShape() is not second.getShape()


@pytest.mark.parametrize("cls", [tessarin.tessarin, tessarin.tessarin_f])
@pytest.mark.parametrize("method, arguments", [
    ("open", ()), ("open", (None,)), ("close", ()), ("get", ([0],)), ("put", (1, [0])),
    ("fillWithZeroes", ()), ("fillWith", (1,)), ("getVolume", ()),
])
def test_zero_argument_objects_raise_and_keep_working(cls, method, arguments):
    cube = cls()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="this cube was made without a shape list"):
            getattr(cube, method)(*arguments)
        assert cube.getShape() == []


@pytest.mark.parametrize("cls", [tessarin.tessarin, tessarin.tessarin_f])
def test_open_without_a_name_makes_new_files_that_stay(cls, temporary_directory):
    cube = cls([3])
    cube.open()
    cube.fillWithZeroes()
    cube.put(4, [2])
    cube.open(None)
    cube.fillWithZeroes()
    cube.close()
    del cube
    files = sorted(temporary_directory.iterdir())
    assert len(files) == 2
    assert all(f.name.startswith("pelorin") for f in files)
    contents = sorted(list(np.fromfile(f, dtype=np.float32 if cls is tessarin.tessarin_f
                                       else np.int16)) for f in files)
    assert contents == [[0, 0, 0], [0, 0, 4]]


def test_named_file_is_created_when_missing(tmp_path):
    path = tmp_path / "new"
    cube = tessarin.tessarin([2, 2])
    cube.open(str(path))
    assert path.exists() and path.stat().st_size == 0


# ---------------------------------------------------------------------------
# Arguments the binding layer or the module refuse; the object keeps working.

@pytest.mark.parametrize("call", [
    lambda cube: cube.get(0),
    lambda cube: cube.put(1, {0, 1}),
    lambda cube: cube.open(5),
    lambda cube: cube.put("one", [0, 0]),
    lambda cube: cube.get([0, "1"]),
    lambda cube: cube.get([0, 1.0]),
    lambda cube: cube.put(1, [None, 0]),
    lambda cube: cube.get([0, 0], [0, 0]),
], ids=["get-int", "put-set", "open-int", "put-str-value", "item-str", "item-float",
        "item-none", "extra-argument"])
@pytest.mark.parametrize("cls", [tessarin.tessarin, tessarin.tessarin_f])
def test_type_errors_leave_the_cube_working(cls, call, tmp_path):
    cube = opened(cls, (2, 3), tmp_path / "cells")
    with pytest.raises(TypeError):
        call(cube)
    cube.put(5, [1, 2])
    assert cube.get([1, 2]) == 5


@pytest.mark.parametrize("shape", [34, [3.0, 4], [3, "4"], "34", b"\x03\x04",
                                   np.array([3.0, 4.0])])
def test_shapes_that_are_not_lists_of_ints_are_type_errors(shape):
    with pytest.raises(TypeError):
        tessarin.tessarin(shape)


@pytest.mark.parametrize("item", [2**31, -2**31 - 1, 2**40, -2**63, 2**64])
@pytest.mark.parametrize("cls", [tessarin.tessarin, tessarin.tessarin_f])
def test_items_outside_c_int_are_overflow_errors(cls, item, tmp_path):
    with pytest.raises(OverflowError):
        cls([2, item])
    cube = opened(cls, (2, 3), tmp_path / "cells")
    with pytest.raises(OverflowError):
        cube.get([0, item])
    with pytest.raises(OverflowError):
        cube.put(1, [item, 0])
    cube.put(5, [1, 2])
    assert cube.get([1, 2]) == 5


@pytest.mark.parametrize("shape, condition, line", [
    ([], "!mShape.empty()", 60),
    ([0], "mShape[i] >= 1", 61),
    ([3, -1], "mShape[i] >= 1", 61),
    ([2, 0, 2], "mShape[i] >= 1", 61),
])
@pytest.mark.parametrize("cls", [tessarin.tessarin, tessarin.tessarin_f])
def test_bad_shapes_raise_the_check(cls, shape, condition, line, capfd):
    expect_broken(capfd, lambda: cls(shape), condition, line)


COUNT = ("coordinates.size() == mShape.size()", 280)
RANGE = ("0 <= coordinates[i] && coordinates[i] < mShape[i]", 281)


@pytest.mark.parametrize("coordinates, check", [
    ([], COUNT), ([1], COUNT), ([0, 0, 0], COUNT),
    ([-1, 0], RANGE), ([2, 0], RANGE), ([0, 3], RANGE), ([0, -2**31], RANGE),
])
@pytest.mark.parametrize("cls, dtype, pytype", DENSE)
def test_bad_coordinates_touch_no_cell(cls, dtype, pytype, coordinates, check, tmp_path, capfd):
    path = tmp_path / "cells"
    cube = opened(cls, (2, 3), path)
    cube.fillWith(9)
    expect_broken(capfd, lambda: cube.get(coordinates), *check)
    expect_broken(capfd, lambda: cube.put(-1, coordinates), *check)
    assert cube.get([1, 2]) == 9
    cube.close()
    np.testing.assert_array_equal(numpy_cells(path, dtype, (2, 3)), np.full((2, 3), 9, dtype))


# ---------------------------------------------------------------------------
# Broken stream conditions reach Python as RuntimeError with the printed text.

@pytest.mark.parametrize("cls", [tessarin.tessarin, tessarin.tessarin_f])
def test_open_in_a_missing_directory(cls, tmp_path, capfd):
    cube = cls([2, 2])
    expect_broken(capfd, lambda: cube.open(str(tmp_path / "no" / "file")),
                  "mFileStream.is_open()", 226)
    cube.open(str(tmp_path / "file"))
    cube.fillWithZeroes()
    assert cube.get([1, 1]) == 0


@pytest.mark.parametrize("cls, dtype, pytype", DENSE)
def test_empty_file_fails_until_a_new_open(cls, dtype, pytype, tmp_path, capfd):
    path = tmp_path / "new"
    cube = cls([4, 4])
    cube.open(str(path))
    expect_broken(capfd, lambda: cube.get([0, 0]), "! mFileStream.fail()", 292)
    expect_broken(capfd, lambda: cube.put(5, [2, 1]), "mFileStream != null", 311)
    expect_broken(capfd, lambda: cube.get([0, 0]), "mFileStream != null", 286)
    cube.open(str(path))
    cube.put(5, [2, 1])
    assert [cube.get([i % 4, i // 4]) for i in range(7)] == [0] * 6 + [5]
    expect_broken(capfd, lambda: cube.get([3, 1]), "! mFileStream.fail()", 292)
    cube.open(str(path))
    cube.fillWithZeroes()
    assert cube.get([3, 3]) == 0
    cube.close()
    np.testing.assert_array_equal(numpy_cells(path, dtype, (4, 4)), np.zeros((4, 4), dtype))


@pytest.mark.parametrize("cls", [tessarin.tessarin, tessarin.tessarin_f])
def test_closed_cube_fails_at_a_stream_check(cls, tmp_path, capfd):
    cube = opened(cls, (2,), tmp_path / "cells")
    cube.close()
    expect_broken(capfd, lambda: cube.get([0]), "! mFileStream.fail()", 289)
    expect_broken(capfd, lambda: cube.put(1, [0]), "mFileStream != null", 311)
    cube.open(str(tmp_path / "cells"))
    assert cube.get([1]) == 0
