"""Cell files and folders of cube files as Dask arrays, and the cube's queries
on any Dask array of 16-bit or float cells, block by block on whatever
scheduler runs them: threads, processes or a distributed cluster.

open(path, shape, dtype) reads a cell file (chunk_shape: in the chunked layout),
save(array, folder, block_shape) writes a folder of cube files that open(folder)
reads again. The graph of an opened array holds only the path, shape, dtype
and layout, and each worker opens the file itself, read-only.

prefixSum, boxSum and rangeQuery answer each block with a cube of the module
walking that block's cells, and add the answers: 16-bit sums exactly (int64),
float sums and range queries in double. A float answer may therefore differ
from one cube's over the same cells in its last bits (the additions run in
another order); a range query, whose total is a float in a cube, is nearer the
exact sum. Progress is Dask's own: dask.diagnostics.ProgressBar or the
distributed dashboard.
"""
import math
import operator
import os
import weakref

import dask
import dask.array as da
import numpy as np

from tessarin import _blockqueries, _cellfiles, _folder

__all__ = ["open", "save", "prefixSum", "boxSum", "rangeQuery"]

# The arrays that open(folder) made, by name: their blocks are the folder's
# block files, which queries open as cubes themselves. Any change to such an
# array makes one of another name.
_folders = weakref.WeakValueDictionary()


def open(path, shape=None, dtype=None, chunk_shape=None, chunks=None):
    """A Dask array of the cells of a cell file, or of a folder written by save.

    For a file, shape and dtype (int16 or float32) are those of its cells, dense
    (dimension 0 fastest) or, with chunk_shape, in chunked_datacube's layout;
    chunks are the array's blocks (any form dask.array takes), by default whole
    chunks, or slabs of whole dimension-0 runs in a dense file, of about Dask's
    array.chunk-size. A folder carries all of these in its manifest.
    Errors name the file: FileNotFoundError for a missing file or manifest,
    ValueError for a size that does not match the shape, a manifest of another
    format version."""
    path = os.fspath(path)
    if os.path.isdir(path):
        if (shape, dtype, chunk_shape, chunks) != (None,) * 4:
            raise TypeError(f"{path}: a saved folder carries its shape, dtype and blocks in its manifest")
        cells = _folder.Folder.read(path)
        cells.check_blocks()
        array = _from_cells(cells, cells.block_shape)
        _folders[array.name] = cells
        return array
    if shape is None or dtype is None:
        _cellfiles.check_exists(path)
        raise TypeError(f"{path}: a cell file needs its shape and dtype")
    shape = _cellfiles.extents(shape, "shape")
    dtype = _cellfiles.cell_type(dtype)
    if chunk_shape is None:
        cells = _cellfiles.DenseFile(path, shape, dtype)
    else:
        chunk_shape = _cellfiles.extents(chunk_shape, "chunk_shape")
        if len(chunk_shape) != len(shape):
            raise ValueError(f"chunk shape {list(chunk_shape)} for shape {list(shape)}")
        if dtype != np.int16:
            raise TypeError("the chunked layout holds int16 cells only")
        cells = _cellfiles.ChunkedFile(path, shape, dtype, chunk_shape)
    _cellfiles.check_file(path, shape, dtype)
    if chunks is None:
        target = dask.utils.parse_bytes(dask.config.get("array.chunk-size"))
        chunks = _cellfiles.layout_blocks(shape, cells.unit(), dtype.itemsize, target)
    return _from_cells(cells, chunks)


def _from_cells(cells, chunks):
    stat = os.stat(cells.path if cells.layout != "folder" else os.path.join(cells.folder, _folder.MANIFEST))
    token = dask.base.tokenize(cells, stat.st_mtime_ns, stat.st_ino)
    return da.from_array(cells, chunks=chunks, name=f"tessarin-{cells.layout}-{token}", lock=False,
                         meta=np.empty((0,) * cells.ndim, cells.dtype))


def save(array, folder, block_shape):
    """Writes a Dask or numpy array of int16 or float32 cells to a new (or
    empty) folder as one cube file per block of block_shape, written in
    parallel, and the manifest last: a folder without one is an unfinished
    save. open(folder) reads it again."""
    array = da.asarray(array)
    dtype = _cellfiles.cell_type(array.dtype)
    block_shape = _cellfiles.extents(block_shape, "block_shape")
    if len(block_shape) != array.ndim or array.ndim == 0:
        raise ValueError(f"block shape {list(block_shape)} for an array of shape {list(array.shape)}")
    folder = os.fspath(folder)
    _folder.prepare(folder)
    written = array.rechunk(block_shape).map_blocks(_write_block, folder, chunks=(1,) * array.ndim, dtype=np.int64,
                                meta=np.empty((0,) * array.ndim, np.int64))
    dask.delayed(_write_manifest)(written.sum(), folder, array.shape, dtype, block_shape).compute()


def _write_block(cells, folder, block_id=None):
    _folder.write_block(folder, block_id, cells)
    return np.ones((1,) * cells.ndim, np.int64)


def _write_manifest(blocks, folder, shape, dtype, block_shape):
    # blocks, the count of written blocks, makes this run after all of them.
    _folder.write_manifest(folder, shape, dtype, block_shape)


def prefixSum(array, bound):
    """The sum of the cells from the origin to bound, inclusive: an int for int16
    cells, a float for float32 cells."""
    array = _cells_of(array)
    bound = _coordinates(bound, array, "bound")
    if any(not 0 <= b < s for b, s in zip(bound, array.shape)):
        raise ValueError(f"bound {list(bound)} outside the shape {list(array.shape)}")
    return _box_query(array, [0] * array.ndim, [b + 1 for b in bound], None)


def boxSum(array, lower, upper):
    """The sum of the cells x with lower <= x < upper: an int for int16 cells, a
    float for float32 cells (0 for an empty box)."""
    array = _cells_of(array)
    lower, upper = _coordinates(lower, array, "lower"), _coordinates(upper, array, "upper")
    _check_box(array, lower, upper)
    return _box_query(array, lower, upper, None)


def rangeQuery(array, ranges):
    """The cube's range query: the sum over the box of the ranges, each cell
    weighted by one cubic [c0, c1, c2, c3, begin, end] per dimension (of the
    global coordinate), as a float."""
    array = _cells_of(array)
    if len(ranges) != array.ndim or any(len(r) < 6 for r in ranges):
        raise ValueError(f"one [c0, c1, c2, c3, begin, end] per dimension of {array.ndim}, not {ranges!r}")
    lower, upper = [operator.index(r[4]) for r in ranges], [operator.index(r[5]) for r in ranges]
    _check_box(array, lower, upper)
    return float(_box_query(array, lower, upper, [[float(c) for c in r[:4]] for r in ranges]))


def _cells_of(array):
    array = da.asarray(array)
    _cellfiles.cell_type(array.dtype)
    if array.ndim == 0 or any(math.isnan(c) for c in array.shape):
        raise ValueError(f"queries need an array of one or more dimensions of known shape, not {array.shape}")
    return array


def _coordinates(values, array, name):
    result = [operator.index(v) for v in values]
    if len(result) != array.ndim:
        raise ValueError(f"{name} {result} has not one coordinate per dimension of {array.ndim}")
    return result


def _check_box(array, lower, upper):
    if any(not 0 <= l <= u <= s for l, u, s in zip(lower, upper, array.shape)):
        raise ValueError(f"box {lower} to {upper} outside the shape {list(array.shape)}")


def _box_query(array, lower, upper, query):
    """The answers of the blocks that meet the box [lower, upper), added up."""
    result = _blockqueries.answer_type(array.dtype, query)
    if any(l == u for l, u in zip(lower, upper)):
        return result.type(0).item()
    starts = [np.cumsum((0,) + c) for c in array.chunks]
    first = [int(np.searchsorted(s, l, "right")) - 1 for s, l in zip(starts, lower)]
    last = [int(np.searchsorted(s, u, "left")) for s, u in zip(starts, upper)]
    counts = [((1,) * (b - a)) for a, b in zip(first, last)]
    meta = np.empty((0,) * array.ndim, result)
    cells = _folders.get(array.name)
    if cells is not None:
        answers = da.map_blocks(_blockqueries.folder_answer, cells, lower, upper, first, query,
                                chunks=counts, dtype=result, meta=meta)
    else:
        part = array.blocks[tuple(slice(a, b) for a, b in zip(first, last))]
        origin = [int(s[a]) for s, a in zip(starts, first)]
        answers = part.map_blocks(_blockqueries.block_answer, lower, upper, origin, query,
                                  chunks=counts, dtype=result, meta=meta)
    return answers.sum(dtype=result).compute().item()
