"""The cells of one cell file read with numpy, read-only: a dense file
(dimension 0 fastest) or a chunked one (chunk by chunk, as chunked_datacube
lays them out).

A reader holds only the path, shape, dtype and layout, so it pickles small, is
named by them in a Dask graph (a dataclass), and each worker opens the file
itself; its boxes are read afresh on every call.
"""
import dataclasses
import errno
import itertools
import math
import operator
import os
import typing

import numpy as np

CELL_TYPES = (np.dtype(np.int16), np.dtype(np.float32))


def cell_type(dtype):
    """The numpy dtype of cells of dtype; TypeError for any but int16 and float32."""
    try:
        cells = np.dtype(dtype)
    except TypeError:
        cells = None
    if cells not in CELL_TYPES:
        raise TypeError(f"cells are int16 or float32, not {dtype!r}")
    return cells


def extents(values, name):
    """A shape-like argument as a tuple of ints, each at least 1 (TypeError for
    items that are not integers, as the cubes' own methods give)."""
    result = tuple(operator.index(v) for v in values)
    if not result or min(result) < 1:
        raise ValueError(f"{name} needs one extent of at least 1 per dimension, not {list(values)}")
    return result


def check_size(path, size, shape, dtype):
    """ValueError naming the file when its size is not that of its cells."""
    expected = math.prod(shape) * dtype.itemsize
    if size != expected:
        raise ValueError(f"{path}: {size} bytes, but {math.prod(shape)} cells of {dtype.name} "
                         f"(shape {list(shape)}) take {expected}")


def check_exists(path):
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, "no such file or folder", path)


def check_file(path, shape, dtype):
    """The file is there, readable and of its cells' size: else the error names it."""
    with open(path, "rb") as file:
        check_size(path, os.fstat(file.fileno()).st_size, shape, dtype)


def map_cells(path, shape, dtype):
    """The file's cells in file order, mapped read-only, after checking its size."""
    with open(path, "rb") as file:
        check_size(path, os.fstat(file.fileno()).st_size, shape, dtype)
        return np.memmap(file, dtype=dtype, mode="r", shape=(math.prod(shape),))


def box_bounds(box, shape):
    """The lower and upper corners of a tuple of slices (steps of 1) over shape."""
    lower, upper = [], []
    for s, extent in zip(box, shape):
        first, last, _ = s.indices(extent)
        lower.append(first)
        upper.append(max(first, last))
    return lower, upper


def overlap(lower, upper, start, shape):
    """Where the box [lower, upper) meets the piece of shape at start: the
    slices into the piece and into an array of the box."""
    piece = tuple(slice(max(l, s) - s, min(u, s + e) - s) for l, u, s, e in zip(lower, upper, start, shape))
    box = tuple(slice(max(l, s) - l, min(u, s + e) - l) for l, u, s, e in zip(lower, upper, start, shape))
    return piece, box


def layout_blocks(shape, unit, itemsize, target):
    """Blocks of whole layout units growing from dimension 0: whole extents while
    the block stays within target bytes, then as many units of the next
    dimension as fit (at least one). With units of one cell these are slabs of
    whole dimension-0 runs, each one stretch of a dense file; with chunks, whole
    chunks, a stretch of a chunked file."""
    block = [min(u, s) for u, s in zip(unit, shape)]
    for k, extent in enumerate(shape):
        others = math.prod(block) // block[k]
        fit = max(1, target // (others * itemsize))
        if fit >= extent:
            block[k] = extent
            continue
        block[k] = max(block[k], fit // block[k] * block[k])
        break
    return tuple(block)


@dataclasses.dataclass(frozen=True)
class CellFile:
    path: str
    shape: tuple
    dtype: np.dtype

    @property
    def ndim(self):
        return len(self.shape)


@dataclasses.dataclass(frozen=True)
class DenseFile(CellFile):
    """A cell file in the dense layout: dimension 0 varies fastest."""

    layout: typing.ClassVar[str] = "dense"

    def unit(self):
        return (1,) * self.ndim

    def __getitem__(self, box):
        cells = map_cells(self.path, self.shape, self.dtype).reshape(self.shape, order="F")
        return np.array(cells[box])


@dataclasses.dataclass(frozen=True)
class ChunkedFile(CellFile):
    """A cell file in the chunked layout: chunks of chunk_shape clipped at the far
    end of each dimension, dimension 0 fastest among the chunks and inside each.

    A chunk lies after the cells of every chunk before it: along dimension k
    those span all lower dimensions in full and, in the higher ones, only this
    chunk's clipped extents. The chunks of one row along dimension 0 therefore
    follow one another, and a row is read as one stretch of the file."""

    layout: typing.ClassVar[str] = "chunked"
    chunk_shape: tuple

    def unit(self):
        return self.chunk_shape

    def __getitem__(self, box):
        lower, upper = box_bounds(box, self.shape)
        out = np.empty([u - l for l, u in zip(lower, upper)], self.dtype, order="F")
        if out.size == 0:
            return out
        cells = map_cells(self.path, self.shape, self.dtype)
        shape, chunk = self.shape, self.chunk_shape
        strides = [math.prod(shape[:k]) for k in range(self.ndim)]
        first0 = lower[0] // chunk[0] * chunk[0]
        last0 = min(shape[0], -(-upper[0] // chunk[0]) * chunk[0])
        rows = [range(lower[k] // chunk[k], (upper[k] - 1) // chunk[k] + 1) for k in range(1, self.ndim)]
        for row in itertools.product(*rows):
            starts = [q * c for q, c in zip(row, chunk[1:])]
            clipped = [min(c, s - start) for c, s, start in zip(chunk[1:], shape[1:], starts)]
            across = math.prod(clipped)  # cells of a row's chunk per cell along dimension 0
            base, above = 0, 1
            for k in range(self.ndim - 1, 0, -1):
                base += starts[k - 1] * strides[k] * above
                above *= clipped[k - 1]
            pieces = []
            full_end = min(last0, shape[0] // chunk[0] * chunk[0])
            if full_end > first0:  # whole chunks: (chunk 0, their count) combine to one extent
                count = (full_end - first0) // chunk[0]
                run = cells[base + first0 * across:base + full_end * across]
                run = np.moveaxis(run.reshape([chunk[0], *clipped, count], order="F"), -1, 1)
                pieces.append(run.reshape([full_end - first0, *clipped], order="F"))
            if last0 > max(first0, full_end):  # the clipped last chunk along dimension 0
                start = max(first0, full_end)
                run = cells[base + start * across:base + last0 * across]
                pieces.append(run.reshape([last0 - start, *clipped], order="F"))
            row_cells = np.concatenate(pieces, axis=0)
            piece, target = overlap(lower, upper, [first0, *starts], row_cells.shape)
            out[target] = row_cells[piece]
        return out
