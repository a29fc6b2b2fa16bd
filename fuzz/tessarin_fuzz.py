"""Fuzzer of the tessarin module's argument conversion.

Calls every method of every class of the module (found at run time, so new
methods are fuzzed too) with random and hostile arguments: wrong types, huge
ints, NaN, None, bytes, nested and self-containing lists, and list items whose
__index__ or __float__ change the list being converted. Meant for the
sanitizer build, with the sanitizer runtimes preloaded.

A case is one JSON object: the class, the constructor's arguments, whether to
open the cube, and a list of [method, arguments] calls. Arguments are JSON
values, with tagged objects for what JSON cannot say (see Decoder). The seed
corpus holds such cases; the fuzzer replays them, then runs random and mutated
cases until its time is up.

Every cube that a case opens has a numpy mirror of its cells (see Mirror):
each write the mirror can predict is made on it too, each read is compared
with it, and so is the whole cube when the case ends, so that a silently wrong
cell is a finding. Cases also put cubes in reference cycles through their
attributes, which gc.collect() must free with their files, and open files by
names that are not UTF-8.

A failure is a crash, a sanitizer report, a hang, a Python exception of a
type outside EXPECTED, or a finding of the checks above (WrongCells,
WrongIndexOutcome, Uncollected, WrongFileName). The fuzzing runs in a child
process, so a crash does not end the run unreported: the child writes each
case and the step it is at to a progress file before running it, and the
parent saves the failing case to the artifact folder (replay it with
--replay). A corpus case may carry "known": {"outcome": ..., "method": ...,
"reason": ...}: a failure of that outcome (or list of outcomes) in that method
(in any method if none is named) is then reported as known and does not fail
the run, so a known fault stays covered until its fix lands.

    tessarin_fuzz.py SECONDS [--seed N] [--corpus DIR] [--artifacts DIR]
    tessarin_fuzz.py --replay CASE.json
"""
import argparse
import gc
import hashlib
import json
import math
import os
import pathlib
import random
import re
import subprocess
import sys
import tempfile
import time
import warnings
import weakref

import numpy as np

import tessarin

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.join(HERE, "corpus", "tessarin")


class Hostile(Exception):
    """Raised by the fuzzer's own hostile objects; the module must pass it on."""


# BufferError: a cube that has views but cannot give one now (numpy asks for
# one wherever it converts a cube).
EXPECTED = (RuntimeError, TypeError, OverflowError, ValueError, IndexError, MemoryError,
            BufferError, Hostile)

# Only cubes this small are opened, so that no case writes or allocates much
# (AddressSanitizer ends the process on an allocation that it cannot serve).
MAX_OPEN_CELLS = 4096

# Sanitizer reports that say the case exceeded what the sanitizer run can
# host, not that the module is wrong: the child is restarted past the case.
UNHOSTABLE = ("allocation-size-too-big", "out-of-memory", "requested allocation size")


# --- The module's classes and methods -------------------------------------

# What each method takes, by kind of argument (see Generator.typed); methods
# missing here (new ones) are called with anything. "__cycle__" is the
# fuzzer's own step: it ties the cube into a reference cycle (see CYCLES).
ARGUMENTS = {
    "open": [["name"], []],
    "get": [["coordinates"]],
    "put": [["value", "coordinates"]],
    "fillWith": [["value"]],
    "prefixSum": [["coordinates"]],
    "prefixSumCost": [["coordinates"]],
    "rangeQuery": [["ranges"]],
    "readBox": [["lower", "upper"]],
    "writeBox": [["lower", "cells"]],
    "fromArray": [["cells"]],
    "__getitem__": [["index"]],
    "__setitem__": [["index", "value"], ["index", "cells"]],
    "__cycle__": [["cycle"]],
}


def discover():
    """{class name: sorted method names} of the module, the fuzzer's own step included."""
    classes = {}
    for name in dir(tessarin):
        cls = getattr(tessarin, name)
        if not isinstance(cls, type):
            continue
        methods = ["__cycle__"]
        for attribute in dir(cls):
            if attribute.startswith("__") and attribute not in vars(cls):
                continue  # inherited from object: not the module's
            member = getattr(cls, attribute, None)
            if callable(member) and not isinstance(member, type):
                methods.append(attribute)
        classes[name] = sorted(methods)
    return classes


# --- Decoding a case's arguments into Python values -----------------------

class Mutator:
    """A list item that changes a list while the module converts it.

    It keeps the outermost argument and the path to its own list, not its own
    list, so that emptying the outer list can free the inner one.
    """

    def __init__(self, action, value, outer, path):
        self.action, self.value, self.outer, self.path = action, value, outer, path

    def _act(self):
        home = self.outer
        try:
            for index in self.path:
                home = home[index]
        except (IndexError, TypeError):
            home = None
        if self.action == "raise":
            raise Hostile("raised while being converted")
        if self.action == "clear_outer" and isinstance(self.outer, list):
            self.outer.clear()
        if isinstance(home, list):
            if self.action == "clear":
                home.clear()
            elif self.action == "pop" and home:
                home.pop()
            elif self.action == "append":
                home.extend([0] * 1000)
            elif self.action == "replace":
                home[:] = [Mutator("clear", 0, self.outer, self.path)] * len(home)

    def __index__(self):
        self._act()
        return self.value if isinstance(self.value, int) else 0

    __int__ = __index__

    def __float__(self):
        self._act()
        return float(self.value) if isinstance(self.value, (int, float)) else math.nan


class ListSubclass(list):
    pass


class Holder:
    """A plain object in a cycle with a cube."""


# Ways to tie a cube into a reference cycle through its attributes.
CYCLES = {
    "self": lambda cube: setattr(cube, "me", cube),
    "list": lambda cube: setattr(cube, "all", [cube, 1]),
    "holder": lambda cube: setattr(cube, "holder", held_by(cube)),
    "shape-list": lambda cube: cube.getShape().append(cube),
}


def held_by(cube):
    holder = Holder()
    holder.cube = cube
    return holder


def laid_out(layout, dtype, shape, seed):
    """Cells of the dtype in an array of that memory layout: "plain" (C
    order), "fortran", "swapped" (the other byte order), "misaligned" (its data
    one byte past an aligned address), "strided" (every other item of a larger
    array) or "reversed" (negative strides)."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        cells = rng.integers(0, 2, size=shape).astype(bool)
    elif dtype.kind in "iu":
        info = np.iinfo(dtype)
        cells = rng.integers(max(info.min, -300), min(info.max, 300) + 1, size=shape).astype(dtype)
    else:
        cells = (rng.normal(scale=100.0, size=shape)).astype(dtype)
    if layout == "fortran":
        return np.asfortranarray(cells)
    if layout == "swapped":
        return cells.astype(dtype.newbyteorder())
    if layout == "misaligned":
        raw = np.zeros(cells.nbytes + 1, np.uint8)
        array = np.frombuffer(raw.data[1:], dtype).reshape(cells.shape)
        array[...] = cells
        return array
    if layout == "strided":
        wide = np.repeat(cells, 2, axis=-1) if cells.ndim else cells
        return wide[..., ::2] if cells.ndim else wide
    if layout == "reversed":
        return cells[tuple(slice(None, None, -1) for _ in shape)].copy()[
            tuple(slice(None, None, -1) for _ in shape)]
    return cells


class Decoder:
    """Turns JSON arguments into Python values. Tagged objects (one key):

    {"float": "nan"|"inf"|"-inf"}, {"bytes": HEX}, {"tuple": [...]},
    {"dict": [...]}, {"set": [...]}, {"sublist": [...]} (a list subclass),
    {"zeros": N} (a list of N zeros),
    {"selflist": [...]} (a list that contains itself), {"object": null},
    {"mutator": [ACTION, VALUE]}, {"cube": [CLASS, SHAPE]},
    {"array": [DTYPE, SHAPE, FILL]}, {"strided": [DTYPE, SHAPE]} (every other
    cell of a larger array), {"scalar": [DTYPE, VALUE]} (a numpy scalar),
    {"slice": [START, STOP, STEP]}, {"ellipsis": null},
    {"ndarray": [DTYPE, VALUES]} (numpy.array(VALUES, DTYPE)),
    {"layout": [LAYOUT, DTYPE, SHAPE, SEED]} (see laid_out),
    {"fsname": HEX} (the str os.fsdecode gives for those bytes),
    {"pathname": HEX} (a pathlib.Path of that str).

    plain stays True while every value decoded is one the mirror can reason
    about: nothing that runs code of its own while it is converted.
    """

    def __init__(self):
        self.outer = None
        self.plain = True

    def argument(self, encoded):
        """A whole argument: if it is a list, its mutators act from it."""
        if not isinstance(encoded, list):
            self.outer = None
            return self.value(encoded, ())
        self.outer = []
        self.outer.extend(self.value(item, (i,)) for i, item in enumerate(encoded))
        return self.outer

    def value(self, encoded, path):
        if isinstance(encoded, list):
            return [self.value(item, path + (i,)) for i, item in enumerate(encoded)]
        if not isinstance(encoded, dict):
            return encoded
        (tag, body), = encoded.items()
        if tag == "float":
            return float(body)
        if tag == "bytes":
            return bytes.fromhex(body)
        if tag == "tuple":
            return tuple(self.value(item, path + (i,)) for i, item in enumerate(body))
        if tag == "dict":
            self.plain = False
            return {i: self.value(item, path + (i,)) for i, item in enumerate(body)}
        if tag == "set":
            self.plain = False
            return {i for i in body if isinstance(i, int)}
        if tag == "sublist":
            return ListSubclass(self.value(item, path + (i,)) for i, item in enumerate(body))
        if tag == "selflist":
            self.plain = False
            result = [self.value(item, path + (i,)) for i, item in enumerate(body)]
            result.append(result)
            return result
        if tag == "object":
            self.plain = False
            return object()
        if tag == "slice":
            return slice(*(self.value(item, ()) for item in body))
        if tag == "ellipsis":
            return Ellipsis
        if tag == "scalar":
            return np.dtype(body[0]).type(self.value(body[1], ()))
        if tag == "zeros":
            return [0] * body
        if tag == "mutator":
            self.plain = False
            return Mutator(body[0], body[1], self.outer, path[:-1])
        if tag == "cube":
            self.plain = False
            return getattr(tessarin, body[0])(list(body[1]))
        if tag == "array":
            return np.full(body[1], body[2], dtype=body[0])
        if tag == "strided":
            every_other = tuple(slice(None, None, 2) for _ in body[1])
            return np.zeros([2 * e for e in body[1]], dtype=body[0])[every_other]
        if tag == "ndarray":
            return np.array(body[1], dtype=body[0])
        if tag == "layout":
            return laid_out(*body)
        if tag == "fsname":
            return os.fsdecode(bytes.fromhex(body))
        if tag == "pathname":
            return pathlib.Path(os.fsdecode(bytes.fromhex(body)))
        raise ValueError("unknown tag in case: %r" % tag)


# --- Random and mutated cases ---------------------------------------------

INTS = [0, 1, -1, 2, 3, 7, 2**15 - 1, 2**15, -2**15 - 1, 2**31 - 1, 2**31, -2**31, -2**31 - 1,
        2**32, 2**63 - 1, 2**63, -2**63 - 1, 2**64, 10**30, True, False]
FLOATS = [0.0, -0.0, 0.5, -1.5, 1e308, -1e308, 3.4e38, 3.5e38, 1e-45, 2.0**31,
          {"float": "nan"}, {"float": "inf"}, {"float": "-inf"}]
FILE_NAMES = ["cells", "", "missing/folder/cells", "x" * 300, ".",
              {"fsname": "636166e92e63656c6c73"}, {"bytes": "636166e92e63656c6c73"},
              {"pathname": "80ff"}, {"fsname": "636166c3a9"}]  # Latin-1, stray bytes, UTF-8
DTYPES = ["int16", "int64", "float32", "float64", "bool", "object", "uint8", "complex64"]
ACTIONS = ["clear", "clear_outer", "pop", "append", "replace", "raise", "none"]
LAYOUTS = ["plain", "fortran", "swapped", "misaligned", "strided", "reversed"]
CELL_DTYPES = ["int16", "int16", "float32", "float32", "int32", "int64", "uint8", "bool",
               "float64", "float16"]


def small_lists(arguments):
    """Whether every argument is a list (or tuple) of plain ints with a small
    product, so that a cube made from them may be opened."""
    for argument in arguments:
        if isinstance(argument, dict) and list(argument) == ["tuple"]:
            argument = argument["tuple"]
        if not isinstance(argument, list) or not all(type(x) is int for x in argument):
            return False
        if math.prod(argument) > MAX_OPEN_CELLS:
            return False
    return True


class Generator:
    """Random cases over the discovered classes and methods."""

    def __init__(self, rng, classes):
        self.rng, self.classes = rng, classes

    def case(self):
        rng = self.rng
        name = rng.choice(sorted(self.classes))
        methods = self.classes[name]
        shape = [rng.randint(1, 4) for _ in range(rng.randint(1, 3))]
        if rng.random() < 0.85:
            arity = 2 if name == "chunked_datacube" else 1
            chunks = [[rng.randint(1, 3) for _ in shape] for _ in range(arity - 1)]
            args = ([shape] + chunks)[:arity]
            if rng.random() < 0.1:
                args[0] = {"tuple": args[0]}
            if args and rng.random() < 0.2:
                i = rng.randrange(len(args))
                args[i] = self.mutated_argument(args[i])
        else:
            args = [self.anything(shape) for _ in range(rng.randint(0, 3))]
        calls = [self.call(methods, shape) for _ in range(rng.randint(1, 6))]
        if "fillWithZeroes" in methods and rng.random() < 0.7:
            calls.insert(0, ["fillWithZeroes", []])  # a new file has no cells to read
        return {"class": name, "args": args, "open": rng.random() < 0.85, "calls": calls}

    def call(self, methods, shape):
        rng = self.rng
        name = rng.choice(methods)
        if name in ARGUMENTS and rng.random() < 0.85:
            kinds = rng.choice(ARGUMENTS[name])
            return [name, [self.typed(kind, name, shape) for kind in kinds]]
        return [name, [self.anything(shape) for _ in range(rng.randint(0, 4))]]

    def typed(self, kind, method, shape):
        rng = self.rng
        if rng.random() < 0.08:
            return self.anything(shape)
        if kind == "coordinates":
            return self.sequence(self.list_for(method, shape))
        if kind in ("lower", "upper"):
            ends = [rng.randint(0, e - 1) if kind == "lower" else rng.randint(1, e) for e in shape]
            return self.sequence(ends)
        if kind == "ranges":
            return self.list_for("rangeQuery", shape)
        if kind == "value":
            if rng.random() < 0.2:
                return {"scalar": [rng.choice(CELL_DTYPES), rng.randint(-5, 5)]}
            if rng.random() < 0.6:
                return rng.choice([0, 1, -1, 2, 100, 0.5, -2.25])
            return rng.choice(INTS + FLOATS)
        if kind == "cells":
            extents = list(shape) if rng.random() < 0.6 else [rng.randint(0, e) for e in shape]
            return {"layout": [rng.choice(LAYOUTS), rng.choice(CELL_DTYPES), extents,
                               rng.randrange(1000)]}
        if kind == "index":
            return self.index(shape)
        if kind == "name":
            return rng.choice(FILE_NAMES + [None])
        if kind == "cycle":
            return rng.choice(sorted(CYCLES))
        return self.anything(shape)

    def sequence(self, items):
        """A list of coordinates, or the same as another sequence."""
        rng = self.rng
        kind = rng.randrange(10)
        small = all(type(i) is int and 0 <= i < 256 for i in items)  # fits every numpy type
        if kind == 0:
            return {"tuple": items}
        if kind == 1 and small:
            return {"ndarray": [rng.choice(["int64", "int32", "int16", "uint8"]), items]}
        if kind == 2 and small:
            return [{"scalar": [rng.choice(["int64", "int32", "uint16"]), i]} for i in items]
        return items

    def list_for(self, method, shape):
        rng = self.rng
        if "range" in method.lower() and rng.random() < 0.8:
            result = [[rng.uniform(-2, 2) for _ in range(4)]
                      + sorted(rng.randint(-1, e + 1) for _ in "be") for e in shape]
            if rng.random() < 0.5:
                entry = rng.choice(result)
                entry[rng.randrange(6)] = self.item()
        else:
            result = [self.coordinate(e) if rng.random() < 0.95 else self.item() for e in shape]
        if rng.random() < 0.1:
            result = result[:-1] if rng.random() < 0.5 else result + [0]
        return result

    def coordinate(self, extent):
        rng = self.rng
        if rng.random() < 0.8:
            return rng.randrange(extent)
        return rng.choice([-1, extent, -extent - 1])

    def index(self, shape):
        """A key for indexing: a tuple of ints, slices, Ellipsis and None."""
        rng = self.rng
        keys = []
        for extent in shape[:rng.randint(0, len(shape) + 1)]:
            kind = rng.randrange(8)
            if kind == 6:  # what only numpy's advanced indexing takes
                keys.append(rng.choice([
                    True, False, {"scalar": ["bool", rng.random() < 0.5]},
                    {"ndarray": ["int64", [rng.randrange(extent)
                                           for _ in range(rng.randint(0, 3))]]},
                    {"ndarray": ["bool", [rng.random() < 0.5 for _ in range(extent)]]},
                    [rng.randrange(extent)]]))
                continue
            if kind < 2 or kind == 7:
                keys.append(rng.randint(-extent - 1, extent))
            elif kind < 4:
                bounds = [rng.choice([None, rng.randint(-extent - 1, extent + 1)]) for _ in "ab"]
                keys.append({"slice": bounds + [rng.choice([None, 1, 2, -1, 0])]})
            elif kind == 4:
                keys.append(rng.choice([{"ellipsis": None}, None]))
            else:
                keys.append(self.item())
        return keys[0] if len(keys) == 1 and rng.random() < 0.5 else {"tuple": keys}

    def item(self):
        """A list item that a conversion to int or float may choke on."""
        rng = self.rng
        kind = rng.randrange(8)
        if kind == 0:
            return rng.choice(INTS)
        if kind == 1:
            return rng.choice(FLOATS)
        if kind == 2:
            return rng.choice([None, "1", {"bytes": "01"}, {"object": None}, {"tuple": [1]},
                               {"scalar": ["int64", 1]}, {"scalar": ["float32", 0.5]},
                               {"scalar": ["bool", True]}, {"scalar": ["uint64", 2**64 - 1]}])
        if kind == 3:
            return [rng.randint(0, 2)]
        return {"mutator": [rng.choice(ACTIONS), rng.choice([0, 1, -1, 2**40, 0.5, None])]}

    def anything(self, shape):
        rng = self.rng
        kind = rng.randrange(13)
        if kind < 3:
            return self.item()
        if kind < 5:
            return self.list_for(rng.choice(["get", "rangeQuery"]), shape)
        if kind == 5:
            coordinates = self.list_for("get", shape)
            return rng.choice([{"selflist": [0]}, {"sublist": coordinates},
                               {"tuple": coordinates}, {"dict": [0]}, {"set": [0]}, [], [[]],
                               {"zeros": rng.choice([10, 100000])}])
        if kind == 6:
            return {"cube": ["ram_datacube", [2]]}
        if kind in (7, 8):
            array_shape = shape
            if rng.random() < 0.3:
                array_shape = [rng.randint(0, 3) for _ in range(rng.randint(0, 3))]
            return {"array": [rng.choice(DTYPES), array_shape, rng.choice([0, 1, -1, 40000])]}
        if kind == 9:
            return {"strided": [rng.choice(DTYPES[:4]), shape]}
        if kind == 10:
            return {"layout": [rng.choice(LAYOUTS), rng.choice(CELL_DTYPES), shape, 0]}
        return rng.choice(FILE_NAMES + [None])

    def mutated_argument(self, argument):
        """The argument with one list item, at any depth, made hostile."""
        if isinstance(argument, list) and argument and self.rng.random() < 0.8:
            i = self.rng.randrange(len(argument))
            return argument[:i] + [self.mutated_argument(argument[i])] + argument[i + 1:]
        return self.item()

    def mutated(self, case):
        """A corpus case with one call changed, added or made hostile."""
        rng = self.rng
        case = json.loads(json.dumps(case))
        case.pop("known", None)
        methods = self.classes.get(case["class"], [])
        calls = case["calls"]
        choice = rng.randrange(3)
        if choice == 0 and methods:
            calls.insert(rng.randint(0, len(calls)), self.call(methods, [2, 2]))
        elif choice == 1 and calls:
            name, args = rng.choice(calls)
            if args:
                i = rng.randrange(len(args))
                args[i] = self.mutated_argument(args[i])
        else:
            case["open"] = not case.get("open")
        return case


# --- The numpy mirror of a cube's cells ------------------------------------

class WrongCells(Exception):
    """A read gave other cells than the mirror holds: a silently wrong cell."""


class WrongIndexOutcome(Exception):
    """A boolean or array index gave neither IndexError nor numpy's result."""


class Uncollected(Exception):
    """A cube in a reference cycle outlived gc.collect(), or kept its file open."""


class WrongFileName(Exception):
    """open() of a name made another file, or reports another name."""


# Methods that leave the cells as they are, whatever they are given.
UNCHANGING = {"get", "toArray", "readBox", "__getitem__", "__array__", "__len__", "__repr__",
              "getShape", "getVolume", "prefixSum", "prefixSumCost", "rangeQuery", "flush",
              "__enter__", "__reduce__", "__reduce_ex__"}
# Methods after which the cells are those of a new storage, unknown until written.
NEW_STORAGE = {"open", "close", "__exit__"}


def advanced(key):
    """Whether an index holds what numpy's basic indexing does not take, or
    what the module refuses: bools, arrays, lists, None. On an open cube such
    an index must give numpy's result or IndexError."""
    items = key if isinstance(key, tuple) else (key,)

    def integer_scalar(k):  # a 0-d integer array, which numpy and the module take as an int
        return isinstance(k, np.ndarray) and k.ndim == 0 and np.issubdtype(k.dtype, np.integer)

    return any(isinstance(k, (bool, np.bool_, np.ndarray, list)) and not integer_scalar(k)
               or k is None for k in items)


def equal_cells(got, expected):
    """Elementwise equality, NaN equal to NaN."""
    got, expected = np.asarray(got), np.asarray(expected)
    if got.shape != expected.shape:
        return np.zeros(expected.shape, bool)
    if expected.dtype.kind != "f":
        return got == expected
    got = got.astype(np.float64)
    expected = expected.astype(np.float64)
    return (got == expected) | (np.isnan(got) & np.isnan(expected))


class Mirror:
    """The cells an open cube must hold, in a numpy array, and which of them
    are known. Writes the mirror can predict (plain arguments, the cube's
    conversions) are made on it when the cube takes them; a write it cannot
    predict makes it read the cube afresh. A call that raises leaves the cells
    as they were: the module checks and converts before it writes."""

    def __init__(self, cube, shape):
        self.cube, self.shape = cube, tuple(shape)
        self.dtype = np.dtype(cube.dtype)
        self.cells = np.zeros(self.shape, self.dtype)
        self.known = np.zeros(self.shape, bool)

    def resync(self):
        self.known[...] = False
        try:
            cells = self.cube.toArray()
        except EXPECTED:
            return
        self.cells[...] = cells
        self.known[...] = True

    def check(self, what, got, index=()):
        """got must be the cells the mirror holds at index, where it knows them."""
        if isinstance(got, np.ndarray) and got.dtype != self.dtype:
            raise WrongCells("%s gave %s cells, the cube's are %s" % (what, got.dtype, self.dtype))
        expected, known = self.cells[index], self.known[index]
        wrong = known & ~equal_cells(got, expected)
        if np.shape(got) != np.shape(expected) or np.any(wrong):
            raise WrongCells("%s gave %r where the mirror holds %r" % (what, got, expected))

    # Conversions as the module makes them; None where the mirror cannot tell.
    def cell(self, value):
        if not isinstance(value, (int, float, np.integer, np.floating, np.bool_)):
            return None
        if self.dtype.kind == "i":
            return int(value)
        with np.errstate(all="ignore"):
            return np.float32(float(value))

    def cells_of(self, value):
        if not isinstance(value, (np.ndarray, list, tuple)):
            return None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                array = np.asarray(value)
        except (ValueError, TypeError):
            return None
        with np.errstate(all="ignore"):
            if array.dtype.kind in "biu":
                return array.astype(self.dtype)
            if array.dtype.kind == "f" and self.dtype.kind == "f":
                return array.astype(np.float64).astype(self.dtype)  # through double, as put
            if array.dtype.kind == "O":
                items = [self.cell(item) for item in array.ravel()]
                if None not in items:
                    return np.array(items, self.dtype).reshape(array.shape)
        return None

    def index(self, sequence, upper=False):
        """Coordinates (or, with upper, box bounds) as a tuple, if plain and inside."""
        if isinstance(sequence, np.ndarray) and (sequence.ndim != 1
                                                 or sequence.dtype.kind not in "iu"):
            return None
        if not isinstance(sequence, (list, tuple, np.ndarray)) or len(sequence) != len(self.shape):
            return None
        if not all(isinstance(i, (int, np.integer)) for i in sequence):
            return None
        at = tuple(int(i) for i in sequence)
        if all(0 <= a < e + upper for a, e in zip(at, self.shape)):
            return at
        return None

    def after(self, name, args, plain, result, raised):
        """Checks a call's result against the mirror and makes its writes."""
        if name in NEW_STORAGE:
            self.known[...] = False
            if name == "open" and raised is None:
                self.check_name(args)
            return
        handler = getattr(self, "on" + name.strip("_"), None) if plain else None
        if handler is not None:
            try:
                handler(raised, result, *args)
                return
            except TypeError as error:  # another arity than the handler's
                if "positional argument" not in str(error):
                    raise
        if raised is None and name not in UNCHANGING:
            self.resync()

    def check_name(self, args):
        if not args or not isinstance(args[0], (str, bytes, os.PathLike)):
            return  # a temporary file
        if self.cube.fileName is None:
            return  # the RAM cube
        name = os.fsencode(args[0])
        if os.fsencode(self.cube.fileName) != name or not os.path.exists(name):
            raise WrongFileName("open(%r) made or reports %r" % (args[0], self.cube.fileName))

    def onget(self, raised, result, coordinates):
        at = self.index(coordinates)
        if raised is None and at is not None:
            self.check("get(%r)" % (coordinates,), result, at)

    def onput(self, raised, result, value, coordinates):
        if raised is None:
            self.write(self.index(coordinates), self.cell(value))

    def onfillWithZeroes(self, raised, result):
        if raised is None:
            self.write((), 0)

    def onfillWith(self, raised, result, value):
        if raised is None:
            self.write((), self.cell(value))

    def ontoArray(self, raised, result):
        if raised is None:
            self.check("toArray()", result)

    def onarray(self, raised, result):
        if raised is None:
            self.check("numpy.asarray(cube)", result)

    def onprefixSum(self, raised, result, bound):
        at = self.index(bound)
        box = tuple(slice(0, b + 1) for b in at) if at is not None else None
        if raised is None and box is not None and self.dtype.kind == "i" and self.known[box].all():
            expected = int(self.cells[box].astype(np.int64).sum())
            if result != expected:
                raise WrongCells("prefixSum(%r) gave %r, the mirror's sum is %r"
                                 % (bound, result, expected))

    def box(self, lower, extents):
        low = self.index(lower)
        if low is None or extents is None or len(extents) != len(low):
            return None
        if any(a + e > limit for a, e, limit in zip(low, extents, self.shape)):
            return None
        return tuple(slice(a, a + e) for a, e in zip(low, extents))

    def onreadBox(self, raised, result, lower, upper):
        low, high = self.index(lower), self.index(upper, upper=True)
        if raised is None and low is not None and high is not None:
            if all(a <= b for a, b in zip(low, high)):
                box = tuple(slice(a, b) for a, b in zip(low, high))
                self.check("readBox(%r, %r)" % (lower, upper), result, box)

    def onfromArray(self, raised, result, cells):
        if raised is None:
            array = self.cells_of(cells)
            self.write((), array if array is not None and array.shape == self.shape else None)

    def onwriteBox(self, raised, result, lower, cells):
        if raised is None:
            array = self.cells_of(cells)
            box = self.box(lower, array.shape if array is not None else None)
            self.write(box, array)

    def numpy_refusal(self, key):
        """What numpy raises for the key (a zero step, say), or None."""
        try:
            self.cells[key]
        except Exception as error:  # whatever numpy raises for it
            return error
        return None

    def wrong_refusal(self, key, raised):
        """Whether an advanced key was refused otherwise than by IndexError or
        by numpy's own error for it."""
        if not advanced(key) or isinstance(raised, IndexError) or not self.cube.isOpen:
            return False
        refusal = self.numpy_refusal(key)
        return refusal is None or not isinstance(raised, type(refusal))

    def ongetitem(self, raised, result, key):
        numpy_refuses = self.numpy_refusal(key) is not None
        if raised is not None:
            if self.wrong_refusal(key, raised):
                raise WrongIndexOutcome("cube[%r] raised %r" % (key, raised))
            return
        if numpy_refuses:
            if advanced(key):
                raise WrongIndexOutcome("cube[%r] gave %r where numpy refuses" % (key, result))
            return
        try:
            self.check("cube[%r]" % (key,), result, key)
        except WrongCells as error:
            raise (WrongIndexOutcome(str(error)) if advanced(key) else error) from None

    def onsetitem(self, raised, result, key, value):
        if raised is not None:
            if self.wrong_refusal(key, raised):
                raise WrongIndexOutcome("cube[%r] = ... raised %r" % (key, raised))
            return
        scalar = not isinstance(value, (np.ndarray, list, tuple))
        converted = self.cell(value) if scalar else self.cells_of(value)
        if converted is None:  # a value the mirror cannot convert
            self.resync()
            return
        cells, known = self.cells.copy(), self.known.copy()
        try:
            cells[key] = converted
            known[key] = True
        except Exception:  # whatever numpy raises for it
            if advanced(key):
                raise WrongIndexOutcome("cube[%r] = %r wrote where numpy refuses" % (key, value))
            self.resync()
            return
        self.cells, self.known = cells, known
        if advanced(key):  # what was written, at once: the next read may be far away
            try:
                self.check("cube[%r] = %r, then toArray()" % (key, value), self.cube.toArray())
            except WrongCells as error:
                raise WrongIndexOutcome(str(error)) from None
            except EXPECTED:
                pass  # cells the file does not hold yet

    def write(self, index, cells):
        if index is None or cells is None:
            self.resync()
            return
        self.cells[index] = cells
        self.known[index] = True


# --- Running cases (the child) --------------------------------------------

class Progress:
    """Where the parent finds the state of the child after a crash: the case
    being run (its JSON on the first line), then a line with its corpus index
    (-1 for a generated case), its step (-2 construction, -1 opening, -3 the
    checks at the end, else the call's index), the cases run and the known
    faults met so far, and a line for the name of a Python exception of an
    unexpected type or of a finding."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
        self.offset, self.corpus_index, self.step, self.cases, self.known = 0, -1, -2, 0, 0

    def start(self, case, corpus_index):
        data = (json.dumps(case) + "\n").encode()
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)
        self.offset, self.corpus_index = len(data), corpus_index
        self.at(-2)

    def at(self, step, outcome=""):
        self.step = step
        # Fixed widths, so that each write covers the last one.
        line = "%8d %8d %10d %10d\n%-64s\n" % (self.corpus_index, step, self.cases, self.known,
                                               outcome)
        os.pwrite(self.fd, line.encode(), self.offset)


def step_name(case, step):
    if step == -3:
        return "end of case"
    return "__init__" if step == -2 else "open" if step == -1 else case["calls"][step][0]


def known_as(known, outcome, method):
    outcomes = known["outcome"] if isinstance(known["outcome"], list) else [known["outcome"]]
    return outcome in outcomes and known.get("method", method) == method


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def run_case(case, progress):
    """Runs one case; expected exceptions end a step, others propagate. A
    cube tied into a cycle must be gone, and its file closed, after
    gc.collect() once the case has let it go."""
    descriptors = open_descriptors()
    gone, cyclic = run_steps(case, progress)
    if cyclic:
        gc.collect()
        if gone() is not None or open_descriptors() > descriptors:
            progress.at(-3)
            raise Uncollected("a cube in a cycle survived gc.collect() or kept its file open")


def run_steps(case, progress):
    """Runs the steps; returns a weak reference to the cube (a call that gives
    None if none was made) and whether a step tied it into a cycle."""
    decoder = Decoder()
    cls = getattr(tessarin, case["class"])
    progress.at(-2)
    try:
        cube = cls(*[decoder.argument(a) for a in case["args"]])
    except EXPECTED:
        return lambda: None, False
    may_open = small_lists(case["args"])
    mirror = None
    if may_open and case["args"]:
        mirror = Mirror(cube, decoder.argument(case["args"][0]))
    if case.get("open") and may_open:
        progress.at(-1)
        try:
            cube.open()
        except EXPECTED:
            pass
    cyclic = False
    for step, (name, args) in enumerate(case["calls"]):
        if (name == "open" and not may_open) or (name == "__init__" and not small_lists(args)):
            continue
        if name == "__cycle__":
            if args and isinstance(args[0], str) and args[0] in CYCLES:
                progress.at(step)
                CYCLES[args[0]](cube)
                cyclic = True
            continue
        if not hasattr(cube, name):
            continue  # a corpus case may name methods that this build lacks
        decoder.plain = True
        values = [decoder.argument(a) for a in args]
        progress.at(step)
        result, raised = None, None
        try:
            result = getattr(cube, name)(*values)
        except EXPECTED as error:
            raised = error
        if name == "__init__":
            mirror = None  # a second wrapper: which one answers is the binding layer's affair
        if mirror is not None:
            mirror.after(name, values, decoder.plain, result, raised)
        del result, raised  # an exception's traceback would keep the cube alive
    if mirror is not None and cube.isOpen:
        progress.at(-3)
        try:
            cells = cube.toArray()
        except EXPECTED:
            pass
        else:
            mirror.check("toArray() at the end", cells)
    return weakref.ref(cube), cyclic


def load_corpus(folder):
    cases = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.endswith(".json"):
            with open(os.path.join(folder, name)) as f:
                cases.append((name, json.load(f)))
    return cases


def child(options):
    warnings.simplefilter("ignore", DeprecationWarning)  # numpy's, on what cases feed it
    corpus = load_corpus(options.corpus)
    known = [case["known"] for _, case in corpus if "known" in case]
    rng = random.Random(options.seed)
    generator = Generator(rng, discover())
    progress = Progress(options.progress)
    index = options.corpus_from
    while True:
        if index < len(corpus):
            case, corpus_index = corpus[index][1], index
            index += 1
        elif time.time() < options.until:
            corpus_index = -1
            if corpus and rng.random() < 0.3:
                case = generator.mutated(rng.choice(corpus)[1])
            else:
                case = generator.case()
        else:
            break
        progress.start(case, corpus_index)
        try:
            run_case(case, progress)
        except Exception as error:
            name = type(error).__name__
            if not any(known_as(k, name, step_name(case, progress.step)) for k in known):
                progress.at(progress.step, name)
                raise
            progress.known += 1
            if corpus_index >= 0:
                print("known fault met by", corpus[corpus_index][0], file=sys.stderr, flush=True)
        progress.cases += 1
        if progress.cases % 64 == 0:
            gc.collect()
            for entry in os.scandir("."):  # the cell files of the cubes gone
                if entry.is_file():
                    os.unlink(entry.name)
    progress.start({"done": True}, -1)


# --- Supervising (the parent) ---------------------------------------------

SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer: ([\w-]+)|(runtime error):")


def run_child(options, seed, until, corpus_from, folder, progress_path):
    """Runs a child in folder, where its cubes make their files; returns its
    state lines, its outcome if it failed, and its stderr."""
    command = [sys.executable, os.path.abspath(__file__), "--child", "--seed", str(seed),
               "--until", repr(until), "--corpus", options.corpus,
               "--corpus-from", str(corpus_from), "--progress", progress_path]
    with tempfile.TemporaryFile(mode="w+") as stderr:
        try:
            status = subprocess.run(command, cwd=folder, env=dict(os.environ, TMPDIR=folder),
                                    stdout=subprocess.DEVNULL, stderr=stderr,
                                    timeout=max(0, until - time.time()) + 120).returncode
        except subprocess.TimeoutExpired:
            status = None
        stderr.seek(0)
        report = stderr.read()
    with open(progress_path) as f:
        lines = f.read().splitlines()
    if status == 0:
        return lines, None, report
    if status is None:
        return lines, "hang", report
    if len(lines) > 2 and lines[2].strip():
        return lines, lines[2].strip(), report
    match = SANITIZER_REPORT.search(report)
    if match:
        return lines, match.group(1) or "undefined-behavior", report
    return lines, "signal %d" % -status if status < 0 else "exit status %d" % status, report


def parent(options):
    until = time.time() + options.seconds
    corpus = load_corpus(options.corpus)
    os.makedirs(options.artifacts, exist_ok=True)
    seed, corpus_from, cases, known_met, unhostable, failed = options.seed, 0, 0, 0, 0, False
    # Known faults in methods this build has, to tell when one no longer shows.
    known_missed = {name for name, case in corpus if "known" in case and
                    hasattr(getattr(tessarin, case["class"]), case["known"].get("method", "open"))}
    with tempfile.TemporaryDirectory(prefix="tessarin-fuzz-") as folder:
        progress_path, cells = os.path.join(folder, "progress"), os.path.join(folder, "cells")
        os.mkdir(cells)
        while True:
            lines, outcome, report = run_child(options, seed, until, corpus_from, cells,
                                               progress_path)
            case = json.loads(lines[0]) if lines else {}
            corpus_index, step, child_cases, child_known = (int(x) for x in lines[1].split()) \
                if len(lines) > 1 else (-1, -2, 0, 0)
            cases, known_met = cases + child_cases, known_met + child_known
            known_missed -= set(re.findall(r"^known fault met by (.*)$", report, re.M))
            if outcome is None:
                break
            method = step_name(case, step) if "calls" in case else "?"
            corpus_from = corpus_index + 1 if corpus_index >= 0 else len(corpus)
            seed += 1  # the next child continues past the failing case
            cases += 1
            if any(kind in report for kind in UNHOSTABLE):
                unhostable += 1
                continue
            known = any(known_as(c["known"], outcome, method) for _, c in corpus if "known" in c)
            digest = hashlib.sha1(lines[0].encode() if lines else b"").hexdigest()[:12]
            artifact = os.path.join(options.artifacts,
                                    "%s-%s.json" % ("known" if known else "failure", digest))
            with open(artifact, "w") as f:
                json.dump(dict(case, outcome=outcome, method=method), f, indent=1)
            if known:
                known_met += 1
                if corpus_index >= 0:
                    known_missed.discard(corpus[corpus_index][0])
                continue
            print("tessarin_fuzz: FAILURE, %s in %s; case in %s\n%s"
                  % (outcome, method, artifact, report[-6000:]))
            failed = True
            break
    for name in sorted(known_missed) if not failed else []:
        print("tessarin_fuzz: %s no longer fails: drop its \"known\" mark" % name)
    print("tessarin_fuzz: %d cases in %.0f s: %d met a known fault, %d were beyond what the"
          " sanitizers can host" % (cases, options.seconds, known_met, unhostable))
    return 1 if failed else 0


def replay(path):
    with open(path) as f:
        case = json.load(f)
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        os.environ["TMPDIR"] = folder
        progress = Progress(os.path.join(folder, "progress"))
        progress.start(case, -1)
        run_case(case, progress)
    print("no failure")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("seconds", type=float, nargs="?", default=30)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--artifacts", default="tessarin-fuzz-artifacts")
    parser.add_argument("--replay")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--until", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--corpus-from", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--progress", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.replay:
        replay(options.replay)
    elif options.child:
        child(options)
    else:
        sys.exit(parent(options))


if __name__ == "__main__":
    main()
