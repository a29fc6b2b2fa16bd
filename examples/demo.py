"""A short tour of the tessarin module."""
import os
import tempfile

import numpy

import tessarin

cube = tessarin.tessarin([4, 3])
path = os.path.join(tempfile.mkdtemp(), "cells.bin")
cube.open(path)
cube.fillWithZeroes()
for x in range(4):
    for y in range(3):
        cube.put(x + 10 * y, [x, y])
print("shape", cube.getShape(), "volume", cube.getVolume())
print("cell (3, 2) =", cube.get([3, 2]))
print("prefixSum([2, 1]) =", cube.prefixSum([2, 1]), "with", cube.prefixSumCost([2, 1]), "additions")
# Weight every cell by x (dimension 0) over the whole cube.
print("rangeQuery =", cube.rangeQuery([[0, 1, 0, 0, 0, 4], [1, 0, 0, 0, 0, 3]]))
cube.close()
print("cell file", path, "holds", os.path.getsize(path), "bytes")

# Whole arrays in and out, and numpy's indexing.
with tessarin.tessarin_f([4, 3]) as grid:
    grid.open()
    grid.fromArray(numpy.arange(12, dtype=numpy.float32).reshape(4, 3))
    print("tessarin_f rows 1..2 of column 0:", grid[1:3, 0], "sum of toArray():", grid.toArray().sum())

ram = tessarin.ram_datacube([4, 3])
ram.open()
ram.fillWith(2)
print("ram_datacube prefixSum of all cells =", ram.prefixSum([3, 2]))

try:
    cube.get([0, 0])  # closed: the cube reports the broken condition
except RuntimeError as error:
    print("RuntimeError raised as expected")
