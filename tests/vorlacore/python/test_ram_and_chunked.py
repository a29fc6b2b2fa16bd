"""Storage and layout of the "chunked_datacube" and "ram_datacube" classes.

The chunked file is checked byte for byte against a layout built with numpy:
chunks one after another with dimension 0 fastest, each chunk's cells together
with dimension 0 fastest, chunks at the far end clipped to the shape.
"""
import itertools
import os

import numpy as np
import pytest

import tessarin
from expected import CHUNKED, RAMCUBE, broken, expect_broken

CLOSED_RAM = broken("mCells != null", 40, RAMCUBE)


def cells_of(shape):
    """Every coordinate list of the shape, in no particular order."""
    return [list(x) for x in itertools.product(*(range(e) for e in shape))]


def chunked_file_bytes(values, chunk):
    """The chunked cell file of a numpy array indexed [x0, x1, ...]."""
    starts = [range(0, extent, c) for extent, c in zip(values.shape, chunk)]
    blocks = []
    # itertools.product varies its last factor fastest; reversing makes dimension 0 fastest.
    for corner in itertools.product(*reversed(starts)):
        corner = corner[::-1]
        block = values[tuple(slice(s, s + c) for s, c in zip(corner, chunk))]
        blocks.append(block.flatten(order="F"))
    return np.concatenate(blocks).astype(np.int16).tobytes()


def make_cube(kind, shape, chunk):
    if kind == "chunked":
        return tessarin.chunked_datacube(list(shape), list(chunk))
    if kind == "ram":
        return tessarin.ram_datacube(list(shape))
    return tessarin.tessarin(list(shape))


def store(cube, values):
    cube.fillWithZeroes()
    for x in cells_of(values.shape):
        cube.put(int(values[tuple(x)]), x)


@pytest.fixture
def rng():
    return np.random.default_rng(20240605)


@pytest.fixture
def cell_file(tmp_path):
    return str(tmp_path / "cells")


def test_chunked_square_example(cell_file):
    shape = [4, 4]
    cube = tessarin.chunked_datacube(shape, [2, 2])
    assert cube.getShape() is shape
    assert cube.getVolume() == 16 and isinstance(cube.getVolume(), int)
    cube.open(cell_file)
    cube.fillWithZeroes()
    cube.put(9, [3, 2])
    assert cube.get([3, 2]) == 9
    assert cube.prefixSum([3, 3]) == 9
    assert cube.prefixSum([3, 1]) == 0
    cube.close()
    raw = np.fromfile(cell_file, dtype=np.int16)
    assert raw.tolist() == [0] * 13 + [9, 0, 0]


@pytest.mark.parametrize("shape, chunk, condition, line", [
    ([3, 4], [2, 2, 2], "mShapeOfChunks.size() == mShape.size()", 68),
    ([3, 4], [2], "mShapeOfChunks.size() == mShape.size()", 68),
    ([3, 4], [], "mShapeOfChunks.size() == mShape.size()", 68),
    ([3, 4], [2, 0], "mShapeOfChunks[i] >= 1", 69),
    ([3, 4], [-2, 2], "mShapeOfChunks[i] >= 1", 69),
])
def test_bad_chunk_shape_fails_construction(capfd, shape, chunk, condition, line):
    expect_broken(capfd, lambda: tessarin.chunked_datacube(shape, chunk), condition, line,
                  CHUNKED)


@pytest.mark.parametrize("make", [
    lambda: tessarin.chunked_datacube([3, 4]),
    lambda: tessarin.chunked_datacube([3, 4], [2, 2], [1]),
    lambda: tessarin.ram_datacube([3, 4], [2, 2]),
    lambda: tessarin.chunked_datacube([3, 4], 2),
    lambda: tessarin.ram_datacube(12),
])
def test_constructor_of_another_arity_or_type_is_a_type_error(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("cls", [tessarin.chunked_datacube, tessarin.ram_datacube])
def test_object_made_without_shape_has_no_cube(cls):
    cube = cls()
    assert cube.getShape() == []
    for call in (cube.open, cube.fillWithZeroes, lambda: cube.get([0])):
        with pytest.raises(RuntimeError, match="this cube was made without a shape list"):
            call()


def test_ram_cube_creates_no_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    cube = tessarin.ram_datacube([2, 3])
    cube.open(str(tmp_path / "cells"))
    cube.fillWithZeroes()
    assert [cube.get(x) for x in cells_of([2, 3])] == [0] * 6
    cube.put(4, [1, 2])
    cube.open("relative")
    cube.open()
    cube.open(None)
    cube.close()
    del cube
    assert os.listdir(tmp_path) == []


def test_two_ram_cubes_opened_with_one_name_share_nothing(tmp_path):
    name = str(tmp_path / "shared")
    first, second = tessarin.ram_datacube([2, 3]), tessarin.ram_datacube([2, 3])
    first.open(name)
    second.open(name)
    first.fillWith(5)
    second.fillWithZeroes()
    second.put(-7, [1, 1])
    assert first.prefixSum([1, 2]) == 30
    assert second.prefixSum([1, 2]) == -7
    assert first.get([1, 1]) == 5
    second.close()
    assert first.get([0, 2]) == 5


CELL_ACCESS = {
    "get": lambda c: c.get([1, 1]),
    "put": lambda c: c.put(1, [1, 1]),
    "fillWithZeroes": lambda c: c.fillWithZeroes(),
    "fillWith": lambda c: c.fillWith(3),
    "prefixSum": lambda c: c.prefixSum([1, 2]),
    "rangeQuery": lambda c: c.rangeQuery([[1, 0, 0, 0, 0, 2], [1, 0, 0, 0, 0, 3]]),
}


@pytest.mark.parametrize("access", list(CELL_ACCESS.values()), ids=list(CELL_ACCESS))
def test_closed_ram_cube_raises_and_works_after_reopening(capfd, access):
    cube = tessarin.ram_datacube([2, 3])
    with pytest.raises(RuntimeError) as before_open:
        access(cube)
    cube.open()
    cube.put(8, [0, 0])
    cube.close()
    cube.close()
    with pytest.raises(RuntimeError) as after_close:
        access(cube)
    assert str(before_open.value) == str(after_close.value) == CLOSED_RAM
    assert capfd.readouterr().out == (CLOSED_RAM + "\n") * 2
    cube.open()
    cube.fillWithZeroes()
    assert cube.get([0, 0]) == 0
    cube.put(6, [1, 2])
    assert cube.get([1, 2]) == 6


# AddressSanitizer's operator new ends the process where a failed allocation
# would throw std::bad_alloc, so the sanitizer build cannot run this case.
@pytest.mark.skipif(os.environ.get("TESSARIN_SANITIZED") == "1",
                    reason="operator new aborts under AddressSanitizer")
def test_ram_cube_that_cannot_allocate_is_left_closed():
    cube = tessarin.ram_datacube([2**31 - 1, 2**31 - 1])  # beyond any address space
    with pytest.raises(MemoryError):
        cube.open()
    with pytest.raises(RuntimeError, match="mCells != null"):
        cube.get([5, 7])


def test_ram_cube_values_do_not_survive_close():
    cube = tessarin.ram_datacube([3, 2])
    cube.open()
    cube.fillWith(-3)
    cube.put(12, [2, 1])
    cube.close()
    cube.open()
    cube.fillWithZeroes()
    assert [cube.get(x) for x in cells_of([3, 2])] == [0] * 6


# Shapes within and outside the layout rule; (3, 3, 3) with (2, 2, 2) gives two
# cells one offset under the sliced formula.
LAYOUTS = [
    ([5, 4], [2, 2]),
    ([4, 4], [2, 2]),
    ([3, 3, 3], [2, 2, 2]),
    ([4, 5], [2, 2]),
    ([5, 3, 2], [2, 2, 3]),
    ([7], [3]),
    ([2, 3], [5, 5]),
    ([6, 4, 3], [6, 4, 3]),
    ([3, 2, 4], [1, 1, 1]),
]


def random_polynomials(rng, shape):
    ranges = []
    for extent in shape:
        begin = int(rng.integers(0, extent))
        end = int(rng.integers(begin, extent + 1))
        coefficients = rng.uniform(-2, 2, size=4).astype(np.float32).tolist()
        ranges.append(coefficients + [begin, end])
    return ranges


@pytest.mark.parametrize("kind", ["chunked", "ram"])
@pytest.mark.parametrize("shape, chunk", LAYOUTS)
def test_same_answers_as_the_dense_cube(rng, tmp_path, kind, shape, chunk):
    values = rng.integers(-32768, 32768, size=shape, dtype=np.int16)
    dense = make_cube("tessarin", shape, chunk)
    other = make_cube(kind, shape, chunk)
    dense.open(str(tmp_path / "dense"))
    other.open(str(tmp_path / "other"))
    store(dense, values)
    store(other, values)
    for x in cells_of(shape):
        assert other.get(x) == dense.get(x) == values[tuple(x)]
    bounds = [[e - 1 for e in shape], [0] * len(shape)]
    bounds += [[int(rng.integers(0, e)) for e in shape] for _ in range(20)]
    for bound in bounds:
        assert other.prefixSum(bound) == dense.prefixSum(bound)
        assert other.prefixSumCost(bound) == dense.prefixSumCost(bound)
    for _ in range(20):
        ranges = random_polynomials(rng, shape)
        assert other.rangeQuery(ranges) == dense.rangeQuery(ranges)


@pytest.mark.parametrize("shape, chunk", LAYOUTS)
def test_chunked_file_holds_the_chunk_layout(rng, cell_file, shape, chunk):
    values = rng.integers(-32768, 32768, size=shape, dtype=np.int16)
    cube = tessarin.chunked_datacube(list(shape), list(chunk))
    cube.open(cell_file)
    store(cube, values)
    cube.close()
    with open(cell_file, "rb") as f:
        assert f.read() == chunked_file_bytes(values, chunk)


@pytest.mark.parametrize("shape, chunk", LAYOUTS)
def test_chunked_cube_reads_a_file_laid_out_by_hand(rng, cell_file, shape, chunk):
    values = rng.integers(-32768, 32768, size=shape, dtype=np.int16)
    with open(cell_file, "wb") as f:
        f.write(chunked_file_bytes(values, chunk))
    cube = tessarin.chunked_datacube(list(shape), list(chunk))
    cube.open(cell_file)
    assert all(cube.get(x) == values[tuple(x)] for x in cells_of(shape))


def test_chunked_fill_with_zeroes_reaches_every_offset(cell_file):
    shape, chunk = [3, 3, 3], [2, 2, 2]
    cube = tessarin.chunked_datacube(shape, chunk)
    cube.open(cell_file)
    cube.fillWith(7)
    cube.fillWithZeroes()
    assert cube.prefixSum([2, 2, 2]) == 0
    cube.close()
    assert np.fromfile(cell_file, dtype=np.int16).tolist() == [0] * 27
