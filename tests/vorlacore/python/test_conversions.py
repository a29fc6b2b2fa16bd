"""What the module accepts from Python: file names, numpy scalars, lists whose
items run Python code while they convert; and what it tells about itself
(version, doc strings, the stub)."""
import ast
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import tessarin

TOP = pathlib.Path(__file__).resolve().parents[3]
def chunked(shape):
    return tessarin.chunked_datacube(shape, [1] * len(shape))


FILE_CLASSES = [(tessarin.tessarin, np.int16), (tessarin.tessarin_f, np.float32),
                (chunked, np.int16)]
ALL_CLASSES = [make for make, _ in FILE_CLASSES] + [tessarin.ram_datacube]


class BytesPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


@pytest.mark.parametrize("make, dtype", FILE_CLASSES)
@pytest.mark.parametrize("as_path", [pathlib.Path, BytesPath, str], ids=["Path", "bytes", "str"])
def test_open_takes_path_like_names(tmp_path, make, dtype, as_path):
    path = tmp_path / "cells"
    cube = make([3])
    cube.open(as_path(str(path)))
    cube.fillWith(2)
    assert cube.fileName == str(path)
    cube.close()
    assert np.fromfile(path, dtype).tolist() == [2] * 3


@pytest.mark.parametrize("make", ALL_CLASSES)
@pytest.mark.parametrize("as_path", [str, pathlib.Path, BytesPath, os.fsencode],
                         ids=["str", "Path", "bytes-path", "bytes"])
def test_open_rejects_a_nul_in_the_file_name(tmp_path, make, as_path):
    cube = make([3])
    with pytest.raises(ValueError, match="NUL"):
        cube.open(as_path(str(tmp_path / "cells") + "\0tail"))
    assert not cube.isOpen
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", [5, 1.5, ["cells"], bytearray(b"cells")])
def test_open_still_rejects_names_that_are_neither_str_bytes_nor_path(name):
    with pytest.raises(TypeError):
        tessarin.tessarin([3]).open(name)


# Names as the file system has them: bytes that are not UTF-8 (Latin-1 "café",
# a lone continuation byte) reach Python as str through os.fsdecode.
@pytest.mark.parametrize("make, dtype", FILE_CLASSES)
@pytest.mark.parametrize("as_name", [
    os.fsdecode, lambda b: b, lambda b: pathlib.Path(os.fsdecode(b)), BytesPath,
], ids=["str", "bytes", "Path", "bytes-path"])
@pytest.mark.parametrize("base", [b"caf\xe9.cells", b"\x80", "caf\u00e9.cells".encode()],
                         ids=["latin-1", "continuation", "utf-8"])
def test_open_encodes_names_as_the_file_system_does(tmp_path, make, dtype, as_name, base):
    name = os.fsencode(tmp_path) + b"/" + base
    cube = make([3])
    cube.open(as_name(os.fsdecode(name)) if as_name is BytesPath else as_name(name))
    cube.fillWith(4)
    assert cube.fileName == os.fsdecode(name)
    assert repr(os.fsdecode(name)) in repr(cube)
    cube.close()
    assert os.listdir(os.fsencode(tmp_path)) == [base]
    assert np.fromfile(name, dtype).tolist() == [4] * 3


def test_open_refuses_a_name_the_file_system_cannot_encode(tmp_path):
    cube = tessarin.tessarin([3])
    with pytest.raises(UnicodeEncodeError):
        cube.open(str(tmp_path / "lone\ud800surrogate"))
    assert not cube.isOpen and os.listdir(tmp_path) == []


@pytest.mark.parametrize("make", [tessarin.tessarin, tessarin.ram_datacube, chunked])
@pytest.mark.parametrize("value, stored", [
    (np.int16(-5), -5), (np.int64(32767), 32767), (np.uint8(200), 200), (np.bool_(True), 1),
])
def test_16_bit_cells_take_numpy_integers(make, value, stored):
    cube = make([2])
    cube.open()
    cube.fillWith(value)
    assert cube.get([1]) == stored
    cube.put(value, [0])
    cube[1] = value
    assert cube.toArray().tolist() == [stored, stored]


@pytest.mark.parametrize("value, error", [
    (np.int32(32768), OverflowError), (np.int64(-2 ** 40), OverflowError),
    (np.float32(0.5), TypeError), (np.float64(2.0), TypeError), (np.str_("1"), TypeError),
])
def test_16_bit_cells_reject_numpy_values_put_rejects(value, error):
    cube = tessarin.tessarin([2])
    cube.open()
    with pytest.raises(error):
        cube.put(value, [0])
    with pytest.raises(error):
        cube.fillWith(value)


@pytest.mark.parametrize("value, stored", [
    (np.float32(0.5), 0.5), (np.float64(0.1), float(np.float32(0.1))), (np.int32(-7), -7.0),
    (np.float16(1.5), 1.5), (np.longdouble(2.25), 2.25), (np.uint64(2 ** 64 - 1), 2.0 ** 64),
])
def test_float_cells_take_numpy_numbers(value, stored):
    cube = tessarin.tessarin_f([2])
    cube.open()
    cube.put(value, [0])
    cube[1] = value
    assert cube.toArray().tolist() == [stored, stored]
    cube.fillWith(value)
    assert cube.get([0]) == cube.get([1]) == stored


class Mutating:
    """An item whose conversion empties a list, freeing its other items."""

    def __init__(self, victim, value):
        self.victim, self.value = victim, value

    def __index__(self):
        self.victim.clear()
        return self.value

    def __float__(self):
        self.victim.clear()
        return float(self.value)


def test_list_items_survive_a_conversion_that_empties_their_list():
    cube = tessarin.ram_datacube([3, 4])
    cube.open()
    cube.fillWith(1)
    coordinates = [None, 2]
    coordinates[0] = Mutating(coordinates, 1)
    # The list is read afresh after each item: only one coordinate is left.
    with pytest.raises(RuntimeError):
        cube.get(coordinates)
    # A range entry is held while its items convert, though the outer list lost it.
    ranges = [None, [1.0, 0, 0, 0, 0, 4]]
    ranges[0] = [Mutating(ranges, 1), 0.0, 0.0, 0.0, 0, 3]
    ranges[0].append(list(range(1000)))  # something the freed entry would release
    with pytest.raises(RuntimeError):  # one polynomial left for two dimensions
        cube.rangeQuery(ranges)
    entry = [1.0, 0.0, 0.0, 0.0, 0, 3]
    entry[0] = Mutating(entry, 1)
    with pytest.raises(IndexError):  # the entry itself shrank under the converter
        cube.rangeQuery([entry, [1.0, 0, 0, 0, 0, 4]])
    assert cube.rangeQuery([[1.0, 0, 0, 0, 0, 3], [1.0, 0, 0, 0, 0, 4]]) == 12.0


@pytest.mark.parametrize("call", [
    lambda c, items: c.put(1, items),
    lambda c, items: c.prefixSum(items),
    lambda c, items: c.prefixSumCost(items),
    lambda c, items: c.readBox(items, [3, 4]),
    lambda c, items: c.writeBox(items, np.zeros((1, 1), np.int16)),
    lambda c, items: tessarin.tessarin(items),
    lambda c, items: tessarin.chunked_datacube([3, 4], items),
])
def test_every_list_argument_holds_its_items(call):
    # What is left of the list decides the outcome; what matters is that no
    # item is used after it was freed (AddressSanitizer sees that).
    cube = tessarin.ram_datacube([3, 4])
    cube.open()
    items = [None, 2, 3]
    items[0] = Mutating(items, 1)
    try:
        call(cube, items)
    except (RuntimeError, IndexError, ValueError):
        pass


SEQUENCES = {
    "tuple": tuple,
    "int64-array": lambda items: np.array(items, np.int64),
    "int16-array": lambda items: np.array(items, np.int16),
    "uint8-array": lambda items: np.array(items, np.uint8),
    "numpy-items-tuple": lambda items: tuple(np.uint64(i) for i in items),
    "range": lambda items: range(items[0], items[0] + 1) if len(items) == 1 else tuple(items),
}
CLASSES = ["tessarin", "tessarin_f", "ram_datacube", "chunked_datacube"]


def made(cls, shape, wrap=list):
    if cls == "chunked_datacube":
        return tessarin.chunked_datacube(wrap(shape), wrap([2, 3]))
    return getattr(tessarin, cls)(wrap(shape))


@pytest.mark.parametrize("cls", CLASSES)
def test_list_items_may_be_numpy_integers(cls):
    plain, numpyish = made(cls, [3, 4]), made(cls, [np.int32(3), np.uint8(4)])
    answers = []
    for cube, wrap in ((plain, list), (numpyish, lambda items: [np.int64(i) for i in items])):
        assert type(cube.getShape()) is list
        cube.open()
        cube.fillWithZeroes()
        cube.put(7, wrap([2, 1]))
        answers.append([cube.get(wrap([2, 1])), cube.prefixSum(wrap([2, 3])),
                        cube.prefixSumCost(wrap([1, 2])),
                        cube.rangeQuery([wrap([1, 2, 0, 0, 0, 3]), [0, 1, 0, 1, 1, 4]])])
    assert answers[0] == answers[1] and answers[0][0] == 7


@pytest.mark.parametrize("as_sequence", list(SEQUENCES.values()), ids=list(SEQUENCES))
@pytest.mark.parametrize("cls", CLASSES)
def test_list_arguments_take_lists_alone(cls, as_sequence):
    """The library's methods reject a tuple or an array where they take a list,
    with a TypeError that names what was given, and change no cell."""
    with pytest.raises(TypeError, match="expected a list"):
        made(cls, [3, 4], as_sequence)
    cube = made(cls, [3, 4])
    cube.open()
    cube.fillWithZeroes()
    for call in (lambda: cube.get(as_sequence([2, 1])), lambda: cube.put(7, as_sequence([2, 1])),
                 lambda: cube.prefixSum(as_sequence([2, 3])),
                 lambda: cube.prefixSumCost(as_sequence([1, 2])),
                 lambda: cube.rangeQuery(tuple([[1, 0, 0, 0, 0, 3], [1, 0, 0, 0, 0, 4]]))):
        with pytest.raises(TypeError, match="expected a list"):
            call()
    assert not cube.toArray().any()


@pytest.mark.parametrize("as_sequence", list(SEQUENCES.values()), ids=list(SEQUENCES))
@pytest.mark.parametrize("cls", CLASSES)
def test_boxes_and_range_entries_take_any_sequence(cls, as_sequence):
    cube = made(cls, [3, 4])
    cube.open()
    cube.fromArray(np.arange(12).reshape(3, 4))
    assert (cube.readBox(as_sequence([0, 1]), as_sequence([3, 4])).tolist()
            == cube.readBox([0, 1], [3, 4]).tolist())
    ranges = [[1, 2, 0, 0, 0, 3], [0, 1, 0, 1, 1, 4]]
    assert cube.rangeQuery([as_sequence(r) for r in ranges]) == cube.rangeQuery(ranges)


class Reentrant:
    """An item whose conversion writes another cell of the same cube."""

    def __init__(self, cube, value):
        self.cube, self.value = cube, value

    def __index__(self):
        self.cube.put(9, [2, 3])
        assert self.cube.get([2, 3]) == 9
        return self.value


@pytest.mark.parametrize("cls", CLASSES)
def test_get_and_put_called_again_while_their_list_converts(cls):
    cube = made(cls, [3, 4])
    cube.open()
    cube.fillWithZeroes()
    cube.put(5, [0, Reentrant(cube, 1)])
    assert cube.get([Reentrant(cube, 0), 1]) == 5
    expected = np.zeros((3, 4))
    expected[0, 1], expected[2, 3] = 5, 9
    assert cube.toArray().tolist() == expected.tolist()


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("call", [
    lambda c: c.get(), lambda c: c.get([0, 0], [1, 1]), lambda c: c.get(coordinates=[0, 0]),
    lambda c: c.put(7), lambda c: c.put(7, [0, 0], 1), lambda c: c.put(7, coordinates=[0, 0]),
    lambda c: c.put("7", [0, 0]), lambda c: c.put(None, [0, 0]),
    lambda c: type(c).get(5, [0, 0]),
    lambda c: type(c).put(tessarin.ram_datacube([1]) if type(c) is not tessarin.ram_datacube
                          else tessarin.tessarin([1]), 7, [0]),
], ids=["get()", "get two lists", "get keyword", "put(v)", "put three", "put keyword",
        "put str", "put None", "get on an int", "put on another class"])
def test_get_and_put_with_other_arguments_fail_as_the_binding_does(cls, call):
    cube = made(cls, [3, 4])
    cube.open()
    cube.fillWithZeroes()
    with pytest.raises(TypeError) as raised:
        call(cube)
    assert type(raised.value).__name__ == "ArgumentError"
    assert "did not match C++ signature" in str(raised.value)
    assert not cube.toArray().any()


@pytest.mark.parametrize("cls, value, outcome", [
    ("tessarin", 32767, 32767), ("tessarin", -32768, -32768), ("tessarin", 32768, OverflowError),
    ("tessarin", 2 ** 70, OverflowError), ("tessarin", True, 1), ("tessarin", 1.5, TypeError),
    ("ram_datacube", -32769, OverflowError), ("chunked_datacube", 3, 3),
    ("tessarin_f", 0.1, float(np.float32(0.1))),
    ("tessarin_f", 2 ** 60 + 2 ** 36 + 1, float(2 ** 60)),  # rounded twice, as float() does
    ("tessarin_f", 2 ** 70, float(2 ** 70)), ("tessarin_f", 10 ** 400, OverflowError),
    ("tessarin_f", 1e300, float("inf")), ("tessarin_f", False, 0.0),
])
def test_put_converts_values_as_the_binding_does(cls, value, outcome):
    cube = made(cls, [3, 4])
    cube.open()
    cube.fillWithZeroes()
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            cube.put(value, [1, 2])
        assert not cube.toArray().any()
    else:
        cube.put(value, [1, 2])
        assert cube.get([1, 2]) == outcome and type(cube.get([1, 2])) is type(outcome)


@pytest.mark.parametrize("item, error", [
    ("1", TypeError), (1.0, TypeError), (None, TypeError), (np.float64(1), TypeError),
    (2 ** 40, OverflowError), (np.int64(-2 ** 40), OverflowError),
])
def test_items_that_do_not_convert_raise(item, error):
    cube = tessarin.tessarin([3, 4])
    cube.open()
    cube.fillWithZeroes()
    for call in (lambda: cube.get([1, item]), lambda: cube.put(1, [item, 0]),
                 lambda: cube.prefixSum([item, 0]),
                 lambda: tessarin.tessarin([2, item]),
                 lambda: cube.readBox((0, 0), (2, item)),
                 lambda: cube.rangeQuery([[1, 0, 0, 0, 0, 3], (1, 0, 0, 0, 0, item)])):
        with pytest.raises(error):
            call()
    assert cube.toArray().tolist() == np.zeros((3, 4)).tolist()


def test_version_is_the_projects():
    cmake = (TOP / "CMakeLists.txt").read_text()
    assert tessarin.__version__ == re.search(r"project\(\w+ VERSION ([0-9.]+)", cmake).group(1)


def test_the_package_needs_no_dask_and_shows_its_classes_under_its_name():
    # None in sys.modules makes an import fail as if the package were not installed.
    code = """
import sys
sys.modules["dask"] = None
import tessarin
cube = tessarin.ram_datacube([2])
print(repr(cube), sorted({c.__module__ for c in (tessarin.tessarin, tessarin.tessarin_f,
                                                  tessarin.chunked_datacube, type(cube))}))
try:
    import tessarin.dask
except ImportError:
    print("no tessarin.dask")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.splitlines() == ["<tessarin.ram_datacube shape=(2,) int16 closed> ['tessarin']",
                                          "no tessarin.dask"], result.stderr


def test_the_package_without_numpy_says_numpy_is_missing():
    # The compiled classes cannot load without numpy; what the import raises names it.
    code = """
import sys
sys.modules["numpy"] = None
try:
    import tessarin
except ImportError as error:
    print("ImportError", "numpy" in str(error))
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.splitlines() == ["ImportError True"], result.stderr


def stub_classes():
    """Public names of each class in the stub, its private base's included."""
    tree = ast.parse((TOP / "vorlacore" / "python" / "tessarin" / "__init__.pyi").read_text())
    members = {node.name: {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
               for node in tree.body if isinstance(node, ast.ClassDef)}
    bases = {node.name: [b.value.id for b in node.bases if isinstance(b, ast.Subscript)]
             for node in tree.body if isinstance(node, ast.ClassDef)}
    return {name: names.union(*(members[b] for b in bases[name]))
            for name, names in members.items() if not name.startswith("_")}


ADDED = ["toArray", "fromArray", "readBox", "writeBox", "flush", "__getitem__", "__setitem__",
         "__len__", "__array__", "__enter__", "__exit__", "__reduce_ex__", "shape", "ndim", "dtype", "isOpen",
         "fileName"]


def test_the_stub_names_every_method_and_nothing_else():
    classes = stub_classes()
    assert sorted(classes) == ["RangeIndex", "chunked_datacube", "ram_datacube", "tessarin",
                               "tessarin_f"]
    for name, in_stub in classes.items():
        runtime = {n for n in vars(getattr(tessarin, name))
                   if not n.startswith("_") or n in ADDED or n == "__init__"}
        assert in_stub == runtime, name


def test_the_module_and_what_was_added_are_documented():
    assert "numpy" in tessarin.__doc__
    for name in ADDED:
        doc = getattr(tessarin.tessarin, name).__doc__
        assert doc and len(doc.strip()) > 10, name
    assert "C++" not in tessarin.tessarin.toArray.__doc__
