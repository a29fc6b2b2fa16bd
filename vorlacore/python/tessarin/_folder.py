"""A saved array: a folder of cube files, one per block, and a manifest.

Each block is a dense cell file of its own (clipped) block shape, named by its
block index ("block-2-0-1.cells"), so any cube of the module opens it. The
manifest ("manifest.json": format version, shape, dtype with its byte order,
block shape, layout) is written last, under a temporary name renamed into
place, so that a folder without one is an unfinished save and is never read as
a whole array. Block files are renamed into place too: a block file present is
complete, also when a worker died while writing it and the save was retried.
"""
import dataclasses
import itertools
import json
import os
import typing
import uuid

import numpy as np

from tessarin._cellfiles import box_bounds, cell_type, check_file, extents, map_cells, overlap

MANIFEST = "manifest.json"
FORMAT = "tessarin block folder"
VERSION = 1


def block_name(index):
    return "block-" + "-".join(str(i) for i in index) + ".cells"


def replace_atomically(path, write):
    """Writes the file through write(file) under a temporary name, then renames it into place."""
    temporary = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{uuid.uuid4().hex}.partial")
    try:
        with open(temporary, "wb") as file:
            write(file)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def prepare(folder):
    """Creates the folder for a save; FileExistsError when it holds anything already."""
    os.makedirs(folder, exist_ok=True)
    if os.listdir(folder):
        raise FileExistsError(f"{folder}: not empty; a save goes into a new or empty folder")


def write_block(folder, index, cells):
    # tofile writes C order: that of the transposed array is dimension 0 fastest.
    replace_atomically(os.path.join(folder, block_name(index)), lambda file: cells.T.tofile(file))


def write_manifest(folder, shape, dtype, block_shape):
    manifest = {"format": FORMAT, "version": VERSION, "shape": list(shape), "dtype": dtype.str,
                "block_shape": list(block_shape), "layout": "dense"}
    replace_atomically(os.path.join(folder, MANIFEST),
                       lambda file: file.write(json.dumps(manifest, indent=1).encode() + b"\n"))


@dataclasses.dataclass(frozen=True)
class Folder:
    """The cells of a saved folder, read with numpy block file by block file."""

    layout: typing.ClassVar[str] = "folder"
    folder: str
    shape: tuple
    dtype: np.dtype
    block_shape: tuple

    @classmethod
    def read(cls, folder):
        """The saved array of the folder, as its manifest describes it."""
        path = os.path.join(folder, MANIFEST)
        try:
            with open(path, "rb") as file:
                manifest = json.loads(file.read())
        except FileNotFoundError:
            raise FileNotFoundError(f"{path}: no manifest, so {folder} is no saved array "
                                    "(or its save has not finished)") from None
        except ValueError as error:
            raise ValueError(f"{path}: not a manifest ({error})") from None
        if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
            raise ValueError(f"{path}: not a manifest of a saved array")
        if manifest.get("version") != VERSION:
            raise ValueError(f"{path}: format version {manifest.get('version')!r}; "
                             f"this module reads version {VERSION}")
        if manifest.get("layout") != "dense":
            raise ValueError(f"{path}: block layout {manifest.get('layout')!r}; this module reads 'dense'")
        try:
            dtype = cell_type(manifest["dtype"])
            shape = extents(manifest["shape"], "shape")
            block_shape = extents(manifest["block_shape"], "block_shape")
        except (KeyError, TypeError, ValueError) as error:
            raise ValueError(f"{path}: {error}") from None
        if len(block_shape) != len(shape):
            raise ValueError(f"{path}: block shape {list(block_shape)} for shape {list(shape)}")
        return cls(folder, shape, dtype, block_shape)

    @property
    def ndim(self):
        return len(self.shape)

    def counts(self):
        return tuple(-(-s // b) for s, b in zip(self.shape, self.block_shape))

    def block(self, index):
        """The file of a block and its box: lower corner and clipped shape."""
        lower = tuple(i * b for i, b in zip(index, self.block_shape))
        shape = tuple(min(b, s - l) for b, s, l in zip(self.block_shape, self.shape, lower))
        return os.path.join(self.folder, block_name(index)), lower, shape

    def check_blocks(self):
        """Every block file is there, readable and of its block's size."""
        for index in itertools.product(*(range(c) for c in self.counts())):
            path, _, shape = self.block(index)
            check_file(path, shape, self.dtype)

    def read_block(self, index, box=Ellipsis):
        path, _, shape = self.block(index)
        return np.array(map_cells(path, shape, self.dtype).reshape(shape, order="F")[box])

    def __getitem__(self, box):
        lower, upper = box_bounds(box, self.shape)
        out = np.empty([u - l for l, u in zip(lower, upper)], self.dtype, order="F")
        if out.size == 0:
            return out
        ranges = [range(l // b, (u - 1) // b + 1) for l, u, b in zip(lower, upper, self.block_shape)]
        for index in itertools.product(*ranges):
            _, start, shape = self.block(index)
            piece, target = overlap(lower, upper, start, shape)
            out[target] = self.read_block(index, piece)
        return out

