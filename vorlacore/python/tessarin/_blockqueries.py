"""The cube's queries on the part of one block inside a box, answered by a cube
of the module walking exactly those cells: a RAM cube (16-bit cells) or a float
cube on a temporary file filled with them, or, for a block of a saved folder
wholly inside the box, a cube opened on the block's own file.

Each answer is one cell of an array of per-block answers, int64 for 16-bit
sums and float64 otherwise, which Dask then adds up: exact for integers, in
double for floats. A block's cube counts coordinates from the block's corner,
so the weights of a range query are re-expanded around that corner.
"""
import contextlib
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


def answer(cube, corner, query):
    """The sum of every cell of the cube (query None), or its range query with
    query's cubics of global coordinates, the cube's cells starting at corner."""
    shape = cube.shape
    if query is None:
        return cube.prefixSum([e - 1 for e in shape])
    return cube.rangeQuery([[*around(c, o), 0, e] for c, o, e in zip(query, corner, shape)])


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
    with cube_of(np.asarray(cells[piece])) as cube:
        value = answer(cube, [s + p.start for s, p in zip(start, piece)], query)
    return np.full((1,) * cells.ndim, value, answer_type(cells.dtype, query))


def folder_answer(folder, lower, upper, first, query, block_id=None):
    """One block of a saved folder, the block first plus block_id."""
    index = [f + b for f, b in zip(first, block_id)]
    path, start, shape = folder.block(index)
    piece, _ = overlap(lower, upper, start, shape)
    corner = [s + p.start for s, p in zip(start, piece)]
    whole = all(p.start == 0 and p.stop == e for p, e in zip(piece, shape))
    # The library's cubes open their file for writing too: on a block file that
    # may not be written (a read-only share) the cells are read with numpy.
    if whole and os.access(path, os.W_OK):
        check_file(path, shape, folder.dtype)
        with file_cube(path, shape, folder.dtype) as cube:
            value = answer(cube, corner, query)
    else:
        with cube_of(folder.read_block(index, piece)) as cube:
            value = answer(cube, corner, query)
    return np.full((1,) * folder.ndim, value, answer_type(folder.dtype, query))
