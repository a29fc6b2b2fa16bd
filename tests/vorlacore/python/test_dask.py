"""tessarin.dask: cell files and saved folders as Dask arrays, and the cube's
queries on them, on the threaded, process and distributed schedulers, checked
against one cube of the module over the same cells."""
import concurrent.futures
import itertools
import json
import multiprocessing
import os
import pickle

import numpy as np
import pytest

import tessarin

dask = pytest.importorskip("dask", reason="Dask is not installed (Debian: python3-dask)")
import tessarin.dask as td  # noqa: E402

SHAPE = (7, 5, 6)
BLOCKS = (3, 2, 4)  # uneven: the last block of each dimension is clipped
RANGES = [  # [c0, c1, c2, c3, begin, end] per dimension; terms small enough to be exact in float
    [[1, 0, 0, 0, 0, 7], [1, 0, 0, 0, 0, 5], [1, 0, 0, 0, 0, 6]],
    [[0, 1, 0, 0, 1, 6], [1, 0, 0, 0, 1, 4], [2, 0, 0, 0, 2, 6]],
    [[1, 0, 0, 1, 0, 7], [0, 0, 1, 0, 2, 5], [3, -1, 0, 0, 1, 5]],
    [[0.5, 0.25, 0, 0, 3, 4], [1, 0, 0, 0, 0, 5], [1, 0, 0, 0, 5, 6]],
    [[1, 0, 0, 0, 2, 2], [1, 0, 0, 0, 0, 5], [1, 0, 0, 0, 0, 6]],  # empty: 0.0
]
BOXES = [((0, 0, 0), SHAPE), ((1, 1, 1), (6, 4, 5)), ((2, 0, 3), (3, 5, 4)), ((4, 2, 0), (7, 3, 6)),
         ((2, 2, 2), (2, 5, 6))]
BOUNDS = [(0, 0, 0), (6, 4, 5), (3, 1, 4), (6, 0, 2)]


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed", reason="python3-distributed is not installed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as local, \
            distributed.Client(local, set_as_default=False) as client:
        yield client


@pytest.fixture(scope="module")
def pool():
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as p:
        yield p


@pytest.fixture(params=["threads", "processes", "distributed"])
def scheduler(request):
    if request.param == "threads":
        options = {"scheduler": "threads"}
    elif request.param == "processes":
        options = {"scheduler": "processes", "pool": request.getfixturevalue("pool")}
    else:
        options = {"scheduler": request.getfixturevalue("cluster").get}
    with dask.config.set(options):
        yield request.param


def cells_of(dtype, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == np.int16:
        return rng.integers(-8, 9, size=SHAPE).astype(np.int16)
    return (rng.integers(-64, 65, size=SHAPE) / 8).astype(np.float32)  # exact in float


def dense_file(path, cells):
    cells.T.tofile(path)  # dimension 0 fastest
    return str(path)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """name: (the Dask array, one cube of the module over the same cells)."""
    folder = tmp_path_factory.mktemp("sources")
    result = {}
    for name, dtype in (("dense", np.int16), ("dense_f", np.float32)):
        path = dense_file(folder / f"{name}.cells", cells_of(dtype))
        cube = (tessarin.tessarin if dtype == np.int16 else tessarin.tessarin_f)(list(SHAPE))
        cube.open(path)
        result[name] = (td.open(path, SHAPE, dtype, chunks=BLOCKS), cube)
    # Chunk shapes inside the chunked layout's rule and outside it.
    for name, chunk_shape in (("chunked", (3, 5, 2)), ("chunked_clipped", (2, 2, 4))):
        cube = tessarin.chunked_datacube(list(SHAPE), list(chunk_shape))
        cube.open(str(folder / f"{name}.cells"))
        cube.fromArray(cells_of(np.int16, 1))
        with dask.config.set({"array.chunk-size": "60B"}):  # blocks of one chunk each
            result[name] = (td.open(cube.fileName, SHAPE, np.int16, chunk_shape=chunk_shape), cube)
    for name, dtype in (("folder", np.int16), ("folder_f", np.float32)):
        cells = cells_of(dtype, 2)
        td.save(cells, folder / name, BLOCKS)
        cube = (tessarin.tessarin if dtype == np.int16 else tessarin.tessarin_f)(list(SHAPE))
        cube.open(dense_file(folder / f"{name}.cells", cells))
        result[name] = (td.open(folder / name), cube)
    yield result
    for _, cube in result.values():
        cube.close()


SOURCES = ["dense", "dense_f", "chunked", "chunked_clipped", "folder", "folder_f"]


def cube_box_sum(cube, lower, upper):
    """The box sum from the cube's own prefix sums, by inclusion and exclusion."""
    total = 0
    for below in itertools.product((True, False), repeat=len(lower)):
        corner = [l - 1 if b else u - 1 for b, l, u in zip(below, lower, upper)]
        if min(corner) >= 0:
            total += (-1) ** sum(below) * cube.prefixSum(corner)
    return total


@pytest.mark.parametrize("source", SOURCES)
def test_queries_give_the_cubes_answers(scheduler, sources, source):
    array, cube = sources[source]
    assert array.numblocks[0] > 1 and array.numblocks[2] > 1
    for bound in BOUNDS:
        got = td.prefixSum(array, list(bound))
        assert got == cube.prefixSum(list(bound)) and type(got) is type(cube.prefixSum(list(bound))), bound
    for lower, upper in BOXES:
        assert td.boxSum(array, lower, upper) == cube_box_sum(cube, lower, upper), (lower, upper)
    for ranges in RANGES:
        got = td.rangeQuery(array, ranges)
        assert got == cube.rangeQuery(ranges) and type(got) is float, ranges


@pytest.mark.parametrize("size, chunk_shape, blocks", [
    ("60B", None, (7, 4, 1)),  # whole runs of dimension 0, then parts of dimension 1
    ("400B", None, (7, 5, 5)),
    ("1KiB", None, SHAPE),
    ("60B", (3, 5, 2), (3, 5, 2)),  # one chunk
    ("400B", (3, 5, 2), (7, 5, 4)),  # whole chunks, in dimension 2 two of them
    ("1B", (2, 2, 4), (2, 2, 4)),
])
def test_default_blocks_follow_the_layout(tmp_path, size, chunk_shape, blocks):
    path = dense_file(tmp_path / "cells", cells_of(np.int16))
    with dask.config.set({"array.chunk-size": size}):
        array = td.open(path, SHAPE, np.int16, chunk_shape=chunk_shape)
    assert array.chunks == dask.array.core.normalize_chunks(blocks, SHAPE)


@pytest.mark.parametrize("source", SOURCES)
def test_cells_are_the_cubes(sources, source):
    array, cube = sources[source]
    assert np.array_equal(array.compute(), cube.toArray())
    assert np.array_equal(array[2:6, 1:3, 3:].compute(), cube.readBox([2, 1, 3], [6, 3, 6]))


@pytest.mark.parametrize("dtype", [np.int16, np.float32])
def test_float_and_large_sums_are_within_a_millionth(tmp_path, dtype):
    # Cells that float sums round: the blocks add in another order than one cube.
    rng = np.random.default_rng(5)
    shape = (64, 33, 20)
    if dtype == np.int16:
        cells = rng.integers(-32768, 32768, size=shape).astype(np.int16)
    else:
        cells = rng.normal(3, 100, size=shape).astype(np.float32)
    path = dense_file(tmp_path / "cells", cells)
    cube = (tessarin.tessarin if dtype == np.int16 else tessarin.tessarin_f)(list(shape))
    cube.open(path)
    array = td.open(path, shape, dtype, chunks=(10, 7, 3))
    bound = [60, 30, 18]
    expected = cube.prefixSum(bound)
    if dtype == np.int16:
        assert td.prefixSum(array, bound) == expected
    else:
        assert td.prefixSum(array, bound) == pytest.approx(expected, rel=1e-6)
    ranges = [[0.1, 0.01, 0, 0, 3, 60], [1.5, 0, 0.001, 0, 0, 33], [1, 0, 0, 0.0001, 2, 20]]
    weights = [np.float32(r[0]) + np.float32(r[1]) * np.arange(r[4], r[5]) +
               np.float32(r[2]) * np.arange(r[4], r[5]) ** 2 + np.float32(r[3]) * np.arange(r[4], r[5]) ** 3
               for r in ranges]
    terms = np.einsum("ijk,i,j,k->ijk", cells[3:60, :, 2:20].astype(np.float64), *weights)
    # One cube adds in float: its error grows with the terms' size and number.
    tolerance = np.abs(terms).sum() * terms.size * 2.0 ** -24
    assert td.rangeQuery(array, ranges) == pytest.approx(terms.sum(), abs=1e-6 * np.abs(terms).sum())
    assert td.rangeQuery(array, ranges) == pytest.approx(cube.rangeQuery(ranges), abs=tolerance)
    cube.close()


def test_float_queries_leave_no_temporary_files(sources, temporary_directory):
    with dask.config.set(scheduler="threads"):
        td.boxSum(sources["dense_f"][0], [1, 1, 1], [6, 4, 5])
        td.rangeQuery(sources["folder_f"][0], RANGES[1])
    assert os.listdir(temporary_directory) == []


@pytest.mark.parametrize("dtype, block_shape", [(np.int16, (4, 5, 1)), (np.float32, (7, 5, 6)),
                                                (np.int16, (1, 1, 1)), (np.float32, (10, 2, 9))])
def test_save_then_open_gives_the_same_cells(scheduler, tmp_path, dtype, block_shape):
    cells = cells_of(dtype, 3)
    array = dask.array.from_array(cells, chunks=(2, 3, 4))  # blocks other than the saved ones
    td.save(array, tmp_path / "saved", block_shape)
    opened = td.open(tmp_path / "saved")
    assert opened.dtype == dtype and opened.chunks == dask.array.core.normalize_chunks(block_shape, SHAPE)
    assert np.array_equal(opened.compute(), cells)
    # Each block is a cube file of the module: dense, of its block's shape.
    block = tessarin.tessarin_f if dtype == np.float32 else tessarin.tessarin
    corner = block(list(min(b, s) for b, s in zip(block_shape, SHAPE)))
    corner.open(str(tmp_path / "saved" / "block-0-0-0.cells"))
    assert np.array_equal(corner.toArray(), cells[tuple(slice(0, b) for b in block_shape)])
    corner.close()
    manifest = json.loads((tmp_path / "saved" / "manifest.json").read_text())
    assert (manifest["shape"], manifest["block_shape"], manifest["version"]) == ([7, 5, 6], list(block_shape), 1)


def test_an_opened_array_pickles_without_an_open_cube(sources):
    array = sources["chunked"][0]
    again = pickle.loads(pickle.dumps(array))
    assert np.array_equal(again.compute(scheduler="threads"), sources["chunked"][1].toArray())


def failing_block(cells, block_id=None):
    if block_id == (1, 1, 1):
        raise OSError("the disk is gone")
    return cells


def test_a_failed_save_leaves_no_manifest(tmp_path):
    array = dask.array.from_array(cells_of(np.int16), chunks=BLOCKS).map_blocks(failing_block)
    with pytest.raises(OSError, match="the disk is gone"):
        td.save(array, tmp_path / "saved", BLOCKS)
    with pytest.raises(FileNotFoundError, match="manifest.json: no manifest"):
        td.open(tmp_path / "saved")


def saved(tmp_path):
    td.save(cells_of(np.int16), tmp_path / "saved", BLOCKS)
    return tmp_path / "saved"


def edit_manifest(folder, **changes):
    manifest = json.loads((folder / "manifest.json").read_text())
    manifest.update(changes)
    (folder / "manifest.json").write_text(json.dumps(manifest))


def cut_short(path):
    os.truncate(path, os.path.getsize(path) - 2)


@pytest.mark.parametrize("make, error, names", [
    (lambda p: td.open(p / "missing.cells", SHAPE, np.int16), FileNotFoundError, "missing.cells"),
    (lambda p: td.open(p / "missing"), FileNotFoundError, "missing"),
    (lambda p: td.open(dense_file(p / "c", cells_of(np.int16)), (7, 5, 5), np.int16), ValueError, "c: 420 bytes"),
    (lambda p: td.open(dense_file(p / "c", cells_of(np.int16)), SHAPE, np.float32), ValueError, "c: 420 bytes"),
    (lambda p: td.open(dense_file(p / "c", cells_of(np.int16)), SHAPE, np.int32), TypeError, "int32"),
    (lambda p: td.open(dense_file(p / "c", cells_of(np.int16)), SHAPE, np.int16, chunk_shape=(2, 2)),
     ValueError, "chunk shape"),
    (lambda p: td.open(dense_file(p / "c", cells_of(np.int16)), SHAPE), TypeError, "shape and dtype"),
    (lambda p: td.open(p), FileNotFoundError, "manifest.json: no manifest"),
    (lambda p: td.open(edit_manifest(saved(p), version=2) or p / "saved"), ValueError,
     "manifest.json: format version 2"),
    (lambda p: td.open(saved(p), shape=SHAPE), TypeError, "manifest"),
    (lambda p: td.open(os.unlink(saved(p) / "block-1-2-0.cells") or p / "saved"), FileNotFoundError,
     "block-1-2-0.cells"),
    (lambda p: td.open(cut_short(saved(p) / "block-2-0-1.cells") or p / "saved"), ValueError,
     "block-2-0-1.cells: 6 bytes"),
    (lambda p: td.save(cells_of(np.int16), saved(p), BLOCKS), FileExistsError, "not empty"),
    (lambda p: td.save(cells_of(np.int16).astype(np.int32), p / "new", BLOCKS), TypeError, "int32"),
    (lambda p: td.save(cells_of(np.int16), p / "new", (2, 2)), ValueError, "block shape"),
], ids=["missing file", "missing folder", "other shape", "other dtype", "unknown dtype", "chunk shape",
        "no dtype", "no manifest", "other version", "folder with shape", "missing block", "short block",
        "save over a save", "save int32", "save block shape"])
def test_errors_at_open_name_the_file(tmp_path, make, error, names):
    with pytest.raises(error, match=names):
        make(tmp_path)


@pytest.mark.parametrize("spoil, error, names", [
    (lambda folder, file: os.unlink(file), FileNotFoundError, "block-1-1-0.cells"),
    (lambda folder, file: cut_short(file), ValueError, "block-1-1-0.cells: 46 bytes"),
])
def test_errors_at_compute_name_the_file(scheduler, tmp_path, spoil, error, names):
    folder = saved(tmp_path)
    array = td.open(folder)
    spoil(folder, folder / "block-1-1-0.cells")
    for compute in (array.compute, lambda: td.boxSum(array, [3, 2, 0], [5, 4, 3]),
                    lambda: td.prefixSum(array, [6, 4, 5])):
        with pytest.raises(error, match=names):
            compute()


def test_a_dense_file_cut_short_after_open_fails_at_compute(tmp_path):
    path = dense_file(tmp_path / "c", cells_of(np.int16))
    array = td.open(path, SHAPE, np.int16, chunks=BLOCKS)
    cut_short(path)
    with pytest.raises(ValueError, match="c: 418 bytes"):
        td.boxSum(array, [0, 0, 0], [1, 1, 1])


@pytest.mark.parametrize("call, names", [
    (lambda a: td.prefixSum(a, [7, 0, 0]), "outside the shape"),
    (lambda a: td.prefixSum(a, [0, 0]), "one coordinate per dimension"),
    (lambda a: td.boxSum(a, [2, 0, 0], [1, 5, 6]), "outside the shape"),
    (lambda a: td.boxSum(a, [0, 0, 0], [7, 5, 7]), "outside the shape"),
    (lambda a: td.rangeQuery(a, [[1, 0, 0, 0, 0, 7]] * 2), "per dimension"),
    (lambda a: td.rangeQuery(a, [[1, 0, 0, 0, 0, 8]] * 3), "outside the shape"),
    (lambda a: td.boxSum(a.astype(np.float64), [0, 0, 0], [1, 1, 1]), "float64"),
])
def test_queries_reject_arguments_outside_the_array(sources, call, names):
    with pytest.raises((ValueError, TypeError), match=names):
        call(sources["dense"][0])


@pytest.mark.parametrize("call", [
    lambda a, path: td.prefixSum(a, [6.9, 0, 0]),
    lambda a, path: td.prefixSum(a, ["6", 0, 0]),
    lambda a, path: td.boxSum(a, [0, 0, 0], [6.5, 5, 6]),
    lambda a, path: td.rangeQuery(a, [[1, 0, 0, 0, 0, 6.5], [1, 0, 0, 0, 0, 5], [1, 0, 0, 0, 0, 6]]),
    lambda a, path: td.open(path, (7.9, 5, 6), np.int16),
    lambda a, path: td.open(path, SHAPE, np.int16, chunk_shape=(3.5, 2, 4)),
    lambda a, path: td.save(a, path + ".saved", (3, 2.5, 4)),
])
def test_coordinates_and_extents_that_are_not_integers_are_refused(sources, call):
    # As the cube's own methods refuse them, instead of cutting 6.9 to 6.
    array, cube = sources["dense"]
    with pytest.raises(TypeError):
        call(array, cube.fileName)


def test_queries_take_any_dask_or_numpy_array_of_cells():
    cells = cells_of(np.int16, 4)
    cube = tessarin.ram_datacube(list(SHAPE))
    cube.open()
    cube.fromArray(cells)
    for array in (cells, dask.array.from_array(cells, chunks=(4, 4, 4)) + np.int16(0),
                  dask.array.from_array(cells, chunks=((3, 0, 4), 5, (2, 4)))):
        assert td.prefixSum(array, [5, 4, 3]) == cube.prefixSum([5, 4, 3])
        assert td.rangeQuery(array, RANGES[2]) == cube.rangeQuery(RANGES[2])
