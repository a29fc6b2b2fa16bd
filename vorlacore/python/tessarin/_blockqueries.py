"""The cube's queries on the part of one block inside a box, answered by cubes
of the module walking those cells: a RAM cube (16-bit cells) or a float cube on
a temporary file filled with them, or, for a block of a saved folder, a cube
opened on the block's own file.

Each answer is one cell of an array of per-block answers, int64 for 16-bit
sums and float64 otherwise, which Dask then adds up: exact for integers, in
double for floats. A block's cube counts coordinates from the block's corner,
so the weights of a range query are re-expanded around that corner.
"""
import contextlib
import itertools
import os

import numpy as np

import tessarin
from tessarin._cellfiles import check_file, overlap


def answer_type(cells, query):
    return np.dtype(np.int64 if query is None and cells == np.int16 else np.float64)


def around(coefficients, corner):
    """The cubic c0 + c1 x + c2 x^2 + c3 x^3 (its coefficients as the cube
    narrows them, to float) as a cubic of u = x - corner, in double."""
    c0, c1, c2, c3 = (float(np.float32(c)) for c in coefficients)
    o = float(corner)
    return [c0 + o * (c1 + o * (c2 + o * c3)), c1 + o * (2 * c2 + 3 * o * c3), c2 + 3 * o * c3, c3]


def answer(cube, corner, query, piece):
    """The sum of the cube's cells in piece (a slice per dimension; query None),
    or the range query over piece with query's cubics of global coordinates,
    the cube's cells starting at corner. A sum over a piece that does not start
    at the cube's origin adds and subtracts prefix sums: exact for 16-bit
    cells only."""
    if query is not None:
        return cube.rangeQuery([[*around(c, o), p.start, p.stop] for c, o, p in zip(query, corner, piece)])
    total = 0
    for below in itertools.product(*([False, True] if p.start else [False] for p in piece)):
        bound = [p.start - 1 if b else p.stop - 1 for b, p in zip(below, piece)]
        total += (-1) ** sum(below) * cube.prefixSum(bound)
    return total


def whole(shape):
    return tuple(slice(0, e) for e in shape)


@contextlib.contextmanager
def cube_of(cells):
    """A cube holding exactly these cells."""
    if cells.dtype == np.int16:
        cube = tessarin.ram_datacube(list(cells.shape))
        cube.open()
        try:
            np.asarray(cube)[...] = cells
            yield cube
        finally:
            cube.close()
        return
    cube = tessarin.tessarin_f(list(cells.shape))
    cube.open()  # a new temporary file, which cubes never delete
    name = cube.fileName
    try:
        cube.fromArray(cells)
        yield cube
    finally:
        cube.close()
        os.unlink(name)


@contextlib.contextmanager
def file_cube(path, shape, dtype):
    cube = (tessarin.tessarin if dtype == np.int16 else tessarin.tessarin_f)(list(shape))
    cube.open(path)
    try:
        yield cube
    finally:
        cube.close()


def block_answer(cells, lower, upper, origin, query, block_info=None):
    """One block of any array, which starts at origin (global) plus its place."""
    start = [o + first for o, (first, _) in zip(origin, block_info[0]["array-location"])]
    piece, _ = overlap(lower, upper, start, cells.shape)
    part = np.asarray(cells[piece])
    if part.size == 0:  # a block of no cells: cubes have at least one
        return np.zeros((1,) * cells.ndim, answer_type(cells.dtype, query))
    with cube_of(part) as cube:
        value = answer(cube, [s + p.start for s, p in zip(start, piece)], query, whole(part.shape))
    return np.full((1,) * cells.ndim, value, answer_type(cells.dtype, query))


def folder_answer(folder, lower, upper, first, query, block_id=None):
    """One block of a saved folder, the block first plus block_id: by a cube on
    its file, unless the library's cubes may not open it or the answer would
    not be exact there (a float sum over part of the block)."""
    index = [f + b for f, b in zip(first, block_id)]
    path, start, shape = folder.block(index)
    piece, _ = overlap(lower, upper, start, shape)
    exact = query is not None or folder.dtype == np.int16 or piece == whole(shape)
    # The library's cubes open their file for writing too: on a block file that
    # may not be written (a read-only share) the cells are read with numpy.
    if exact and os.access(path, os.W_OK):
        check_file(path, shape, folder.dtype)
        with file_cube(path, shape, folder.dtype) as cube:
            value = answer(cube, start, query, piece)
    else:
        part = folder.read_block(index, piece)
        with cube_of(part) as cube:
            value = answer(cube, [s + p.start for s, p in zip(start, piece)], query, whole(part.shape))
    return np.full((1,) * folder.ndim, value, answer_type(folder.dtype, query))
