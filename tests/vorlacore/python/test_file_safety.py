"""Cell files under stress: other readers and writers, processes that end at once,
files that cannot grow, files shrunk under an open cube, files that are not files.

A cube's writes are in the file the moment a call returns, every failure of the
file shows at the call that met it, and nothing dies of a signal.
"""

import inspect
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

import tessarin
from expected import expect_broken

CUBE_FILE = "../vorlacore/datacube"
DENSE = [
    pytest.param(tessarin.tessarin, np.int16, id="tessarin"),
    pytest.param(tessarin.tessarin_f, np.float32, id="tessarin_f"),
]


def broken_line(call):
    """The line of the check that call breaks, or None when it returns (each
    line of the cube's checks has one condition text)."""
    try:
        call()
    except RuntimeError as error:
        return int(str(error).rsplit(" ", 1)[1])
    return None


def run_python(code, environment=(), **options):
    """Runs code in a fresh interpreter that imports this module's tessarin,
    with these variables added to the environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=dict(os.environ, **dict(environment)), **options)


def printed(done):
    """What the subprocess printed, the checks' own lines aside."""
    return [line for line in done.stdout.splitlines()
            if not line.startswith(("Error code", "Broken condition"))]


# ---------------------------------------------------------------------------
# Other readers and writers see every cell at once, and nobody's cells are lost.

@pytest.mark.parametrize("cls, dtype", DENSE)
def test_numpy_reads_the_cells_of_an_open_cube(cls, dtype, tmp_path):
    path = tmp_path / "cells"
    cube = cls([6, 5])
    cube.open(str(path))
    cube.fillWithZeroes()
    expected = np.zeros((6, 5), dtype)
    for where, value in [((1, 2), 7), ((5, 4), -3), ((0, 0), 11)]:
        cube.put(value, list(where))
        expected[where] = value
    np.testing.assert_array_equal(np.fromfile(path, dtype).reshape((6, 5), order="F"), expected)
    # And the cube reads what numpy's memmap writes.
    theirs = np.memmap(path, dtype, mode="r+", shape=(6, 5), order="F")
    theirs[3, 3] = 42
    theirs.flush()
    assert cube.get([3, 3]) == 42
    del theirs
    cube.close()


def test_two_cubes_on_one_file_lose_none_of_each_others_cells(tmp_path):
    path = str(tmp_path / "cells")
    a = tessarin.tessarin([20])
    a.open(path)
    b = tessarin.tessarin([20])
    b.open(path)
    # a opened the file while it was empty; b fills it.
    b.fillWithZeroes()
    assert a.get([3]) == 0
    b.put(7, [5])
    assert a.get([5]) == 7
    b.put(8, [5])
    assert a.get([5]) == 8
    b.close()
    a.put(1, [0])
    a.put(1, [10])
    a.close()
    expected = np.zeros(20, np.int16)
    expected[[0, 10]] = 1
    expected[5] = 8
    np.testing.assert_array_equal(np.fromfile(path, np.int16), expected)


def file_cubes(chunks):
    """The classes of file cubes with their cell types, as parameters; the
    chunked cube with chunks of these extents."""
    return DENSE + [pytest.param(lambda shape: tessarin.chunked_datacube(shape, chunks), np.int16,
                                 id="chunked_datacube")]


FILLS = {
    "fillWithZeroes": (lambda cube: cube.fillWithZeroes(), 0),
    "fillWith": (lambda cube: cube.fillWith(3), 3),
}


@pytest.mark.parametrize("make, dtype", file_cubes([3, 5]))
@pytest.mark.parametrize("fill, value", FILLS.values(), ids=FILLS.keys())
def test_filling_a_longer_file_leaves_the_cells_past_the_cube(make, dtype, fill, value,
                                                              tmp_path):
    # The cube's 30 cells and then more than a page of cells it does not own.
    path = tmp_path / "cells"
    before = np.arange(1, 30 + 5001, dtype=dtype)
    before.tofile(path)
    cube = make([6, 5])
    cube.open(str(path))
    fill(cube)
    cube.close()
    expected = before.copy()
    expected[:30] = value
    np.testing.assert_array_equal(np.fromfile(path, dtype), expected)


ENDINGS = {
    "os._exit": "os._exit(0)",
    "SIGKILL": "os.kill(os.getpid(), signal.SIGKILL)",
    # A cube kept alive by a cycle is never destroyed before the process ends.
    "cycle": "cube.me = cube\nos._exit(0)",
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_process_that_ends_at_once_keeps_its_cells(ending, tmp_path):
    path = tmp_path / "cells"
    code = f"""
        import os, signal, tessarin
        cube = tessarin.tessarin([300, 4])
        cube.open({str(path)!r})
        cube.fillWith(2)
        for i in range(300):
            cube.put(i, [i, 3])
    """
    run_python(textwrap.dedent(code) + ending)
    expected = np.full((300, 4), 2, np.int16)
    expected[:, 3] = np.arange(300)
    np.testing.assert_array_equal(np.fromfile(path, np.int16).reshape((300, 4), order="F"),
                                  expected)


# ---------------------------------------------------------------------------
# Writes the file cannot take fail at that call, with the check of that call.

LIMITED = """
    import json, os, resource, tessarin
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
    path = {path!r}
    cube = tessarin.{cube}
    cube.open(path)

    seen = {{"fillWithZeroes": broken_line(cube.fillWithZeroes), "empty": os.path.getsize(path)}}
    cube.open(path)
    seen["fillWith"] = broken_line(lambda: cube.fillWith(3))
    cube.open(path)
    seen["put far"] = broken_line(lambda: cube.put(7, [5000]))
    cube.open(path)
    seen["put near"] = broken_line(lambda: cube.put(7, [100]))
    seen["get near"] = cube.get([100])
    seen["get far"] = broken_line(lambda: cube.get([5000]))
    cube.close()
    print(json.dumps(seen))
"""


@pytest.mark.parametrize("cube, dtype", [
    ("tessarin([10000])", np.int16),
    ("tessarin_f([10000])", np.float32),
    ("chunked_datacube([10000], [64])", np.int16),  # one dimension: the dense order
])
def test_a_file_size_limit_fails_the_write_that_passes_it(cube, dtype, tmp_path):
    path = tmp_path / "cells"
    code = inspect.getsource(broken_line) + textwrap.dedent(
        LIMITED.format(path=str(path), cube=cube))
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen == {"fillWithZeroes": 329, "empty": 0, "fillWith": 316, "put far": 316,
                    "put near": None, "get near": 7, "get far": 292}
    # Every cell that fit is in the file, nothing else.
    fit = 4096 // np.dtype(dtype).itemsize
    expected = np.full(fit, 3, dtype)
    expected[100] = 7
    np.testing.assert_array_equal(np.fromfile(path, dtype), expected)


# What the program does with SIGXFSZ is its own business: the library neither
# ignores the signal for it nor takes it away from a handler of its own.
DISPOSITIONS = {
    "default": ("signal.SIG_DFL", -signal.SIGXFSZ, []),
    "handler": ("lambda *_: print('handled')", 0, ["316", "handled"]),
}


@pytest.mark.parametrize("disposition, status, printed", DISPOSITIONS.values(),
                         ids=DISPOSITIONS.keys())
def test_a_write_past_the_size_limit_meets_the_programs_own_sigxfsz(disposition, status,
                                                                     printed, tmp_path):
    code = f"""
        import resource, signal, tessarin
        signal.signal(signal.SIGXFSZ, {disposition})
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        cube = tessarin.tessarin([10000])
        cube.open({str(tmp_path / "cells")!r})
        try:
            cube.put(7, [5000])
        except RuntimeError as error:
            print(str(error).rsplit(" ", 1)[1])
    """
    done = run_python(code)
    assert done.returncode == status, done.stderr
    # The check's own two lines aside, as C++ and Python print through buffers of their own.
    lines = [line for line in done.stdout.splitlines()
             if not line.startswith(("Error code", "Broken condition"))]
    assert sorted(lines) == printed


def mounted(mount_point, what, *arguments):
    """Mounts a file system of this kind at mount_point for a fixture and
    unmounts it after the test, or skips where this machine does not let us."""
    mount_point.mkdir()
    try:
        done = subprocess.run(["mount", "-t", *arguments, str(mount_point)],
                              capture_output=True, text=True)
        refused = done.stderr.strip() if done.returncode != 0 else None
    except OSError as error:  # no mount program at all
        refused = str(error)
    if refused is not None:
        pytest.skip(f"cannot mount {what} here: {refused}")
    yield mount_point
    # Lazily: a cube left open by a failed test must not keep it mounted.
    subprocess.run(["umount", "-l", str(mount_point)], check=True)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 256 KiB tmpfs, or a skip where this machine does not let us mount one."""
    yield from mounted(tmp_path / "small", "a small tmpfs", "tmpfs", "-o", "size=256k", "tmpfs")


def fill_up(path):
    """Writes zeros to path until the file system is full."""
    with open(path, "wb", buffering=0) as filler:
        block = bytes(4096)
        try:
            while True:
                filler.write(block)
        except OSError:
            pass


def test_a_full_file_system_fails_the_write_and_the_cube_recovers(small_tmpfs, capfd):
    path = str(small_tmpfs / "cells")
    filler = small_tmpfs / "filler"
    cube = tessarin.tessarin([40000])  # 80 000 bytes
    cube.open(path)
    fill_up(filler)
    assert broken_line(lambda: cube.fillWith(1)) == 316
    # fillWithZeroes needs no space: the new cells are a hole. Its cells take
    # space only when written.
    cube.open(path)
    assert broken_line(cube.fillWithZeroes) is None
    assert os.path.getsize(path) == 80000
    assert broken_line(lambda: cube.put(7, [39999])) == 316
    os.remove(filler)
    cube.open(path)
    cube.fillWithZeroes()
    cube.put(7, [39999])
    expected = np.zeros(40000, np.int16)
    expected[39999] = 7
    np.testing.assert_array_equal(np.fromfile(path, np.int16), expected)

    # Cells in a hole of a sparse file need space only when written: the store
    # itself meets the full file system.
    sparse = str(small_tmpfs / "sparse")
    with open(sparse, "wb") as made:
        made.truncate(80000)
    holes = tessarin.tessarin([40000])
    holes.open(sparse)
    fill_up(filler)
    assert broken_line(lambda: holes.put(5, [20000])) == 316
    os.remove(filler)
    holes.open(sparse)
    holes.put(5, [20000])
    assert np.fromfile(sparse, np.int16)[20000] == 5
    assert cube.get([39999]) == 7
    cube.close()
    holes.close()
    capfd.readouterr()


@pytest.fixture
def read_only_file(request, tmp_path):
    """A file of 16 bytes this process may read but not write: by its mode, or,
    for root, whom modes do not stop, on a small tmpfs remounted read-only."""
    if os.geteuid() != 0:
        path = tmp_path / "cells"
        path.write_bytes(bytes(range(1, 17)))
        path.chmod(0o444)
        return path
    mount_point = request.getfixturevalue("small_tmpfs")
    path = mount_point / "cells"
    path.write_bytes(bytes(range(1, 17)))
    subprocess.run(["mount", "-o", "remount,ro", str(mount_point)], check=True)
    return path


@pytest.mark.parametrize("make", [
    pytest.param(lambda: tessarin.tessarin([8]), id="tessarin"),
    pytest.param(lambda: tessarin.tessarin_f([4]), id="tessarin_f"),
    pytest.param(lambda: tessarin.chunked_datacube([8], [4]), id="chunked_datacube"),
])
def test_a_read_only_file_fails_at_open_and_keeps_its_cells(make, read_only_file, tmp_path,
                                                            capfd):
    cube = make()
    # The second, truncating attempt of open must not empty the file either.
    expect_broken(capfd, lambda: cube.open(str(read_only_file)), "mFileStream.is_open()", 226)
    expect_broken(capfd, lambda: cube.put(1, [0]), "mFileStream != null", 311)
    assert read_only_file.read_bytes() == bytes(range(1, 17))
    cube.open(str(tmp_path / "writable"))
    cube.fillWith(2)
    assert cube.get([3]) == 2


# Opened for reading only ("r"), a file serves every read, and every write
# fails before any cell changes, naming read-only access.

READ_ONLY_CUBES = [
    pytest.param(lambda: tessarin.tessarin([8]), np.int16, id="tessarin"),
    pytest.param(lambda: tessarin.tessarin_f([4]), np.float32, id="tessarin_f"),
    pytest.param(lambda: tessarin.chunked_datacube([8], [3]), np.int16, id="chunked_datacube"),
]
WRITES = {
    "put": lambda cube, n, dtype: cube.put(1, [0]),
    "fillWith": lambda cube, n, dtype: cube.fillWith(1),
    "fillWithZeroes": lambda cube, n, dtype: cube.fillWithZeroes(),
    "fromArray": lambda cube, n, dtype: cube.fromArray(np.ones(n, dtype)),
    "writeBox": lambda cube, n, dtype: cube.writeBox([1], np.ones(2, dtype)),
    "item": lambda cube, n, dtype: cube.__setitem__(2, 1),
    "slice": lambda cube, n, dtype: cube.__setitem__(slice(None), 1),
    "stepped slice": lambda cube, n, dtype: cube.__setitem__(slice(1, None, 2), 1),
}


def check_read_only(cube, path, dtype, capfd):
    """Every read of cube, open read-only on path, gives the file's cells;
    every write raises, naming read-only access, and the bytes stay."""
    before = path.read_bytes()
    cells = np.frombuffer(before, dtype)
    cube.open(str(path), "r")
    n = cube.getVolume()
    np.testing.assert_array_equal(cube.toArray(), cells[:n])
    np.testing.assert_array_equal(cube.readBox([1], [3]), cells[1:3])
    assert [cube.get([i]) for i in range(n)] == list(cells[:n])
    assert cube[n - 1] == cells[n - 1]
    assert cube.prefixSum([n - 1]) == cells[:n].astype(np.float64).sum()
    for write in WRITES.values():
        with pytest.raises(RuntimeError, match="read-only"):
            write(cube, n, dtype)
    assert path.read_bytes() == before
    # Reading goes on after a refused write.
    np.testing.assert_array_equal(cube.toArray(), cells[:n])
    cube.close()
    capfd.readouterr()


@pytest.mark.parametrize("make, dtype", READ_ONLY_CUBES)
def test_a_file_opened_read_only_serves_reads_and_refuses_every_write(make, dtype,
                                                                       read_only_file, capfd):
    check_read_only(make(), read_only_file, dtype, capfd)


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_refused_write_names_read_only_access_and_changes_no_byte(write, tmp_path, capfd):
    path = tmp_path / "cells"
    np.arange(1, 9, dtype=np.int16).tofile(path)
    cube = tessarin.tessarin([8])
    cube.open(str(path), "r")
    expect_broken(capfd, lambda: write(cube, 8, np.int16),
                  "file opened for writing (this cube opened it read-only)", 319)
    assert path.read_bytes() == np.arange(1, 9, dtype=np.int16).tobytes()


def test_another_user_reads_a_file_they_may_not_write():
    """As nobody where this process may become nobody (root), else as this
    user on a file without write permission."""
    # pytest's directories are this user's alone: nobody could not reach them.
    with tempfile.TemporaryDirectory(dir="/tmp") as shared:
        os.chmod(shared, 0o755)
        path = pathlib.Path(shared) / "cells"
        np.arange(10, 22, dtype=np.int16).tofile(path)
        if os.geteuid() == 0:
            become = "os.setgid(65534); os.setuid(65534)"
        else:
            path.chmod(0o444)
            become = "pass"
        check_another_user(path, become)


def check_another_user(path, become):
    code = f"""
        import os, numpy as np, tessarin
        {become}
        path = {str(path)!r}
        assert not os.access(path, os.W_OK)
        cube = tessarin.tessarin([4, 3])
        cube.open(path, "r")
        print(cube.toArray().tolist(), cube.prefixSum([3, 2]), cube[1, 2])
        for write in (lambda: cube.put(1, [0, 0]), cube.fillWithZeroes,
                      lambda: cube.fromArray(np.zeros((4, 3), np.int16))):
            try:
                write()
            except RuntimeError as error:
                print("refused", "read-only" in str(error))
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    expected = np.arange(10, 22, dtype=np.int16).reshape((4, 3), order="F")
    assert printed(done) == ([f"{expected.tolist()} {expected.sum()} {expected[1, 2]}"] +
                             ["refused True"] * 3)
    assert path.read_bytes() == np.arange(10, 22, dtype=np.int16).tobytes()


@pytest.mark.parametrize("make, arguments, error", [
    pytest.param(lambda: tessarin.ram_datacube([4]), ("cells", "r"), ValueError, id="in memory"),
    pytest.param(lambda: tessarin.tessarin([4]), (None, "r"), ValueError, id="no name"),
    pytest.param(lambda: tessarin.tessarin([4]), ("cells", "w"), ValueError, id="other mode"),
    pytest.param(lambda: tessarin.tessarin([4]), ("cells", 1), TypeError, id="not a str"),
])
def test_read_only_open_refuses_what_has_no_file_to_read(make, arguments, error, tmp_path):
    os.chdir(tmp_path)
    with pytest.raises(error):
        make().open(*arguments)
    assert not (tmp_path / "cells").exists()


def test_read_only_open_of_a_missing_file_fails_at_open_and_creates_none(tmp_path, capfd):
    cube = tessarin.tessarin([4])
    expect_broken(capfd, lambda: cube.open(str(tmp_path / "missing"), "r"),
                  "mFileStream.is_open()", 226)
    assert not (tmp_path / "missing").exists()


# ---------------------------------------------------------------------------
# Files that change or vanish under an open cube, and files that are no files.

@pytest.mark.parametrize("cls, dtype", DENSE)
def test_a_file_shrunk_by_another_process_fails_at_the_lost_cells(cls, dtype, tmp_path, capfd):
    path = tmp_path / "cells"
    cube = cls([5000])
    cube.open(str(path))
    cube.fillWith(4)
    kept = 4096 // np.dtype(dtype).itemsize
    run_python(f"import os; os.truncate({str(path)!r}, 4096)", check=True)
    assert broken_line(lambda: cube.get([kept + 10])) == 292
    assert broken_line(lambda: cube.get([0])) == 286
    cube.open(str(path))
    assert cube.get([kept - 1]) == 4
    assert broken_line(lambda: cube.get([kept])) == 292
    cube.open(str(path))
    # Cut to nothing: the lost cells are found a page at a time, so the cell
    # written lies in a page the file no longer has at all.
    run_python(f"import os; os.truncate({str(path)!r}, 0)", check=True)
    assert broken_line(lambda: cube.put(9, [kept - 1])) == 316
    # After a new open the lost cells can be written again.
    cube.open(str(path))
    cube.put(9, [kept])
    cube.close()
    expected = np.zeros(kept + 1, dtype)
    expected[kept] = 9
    np.testing.assert_array_equal(np.fromfile(path, dtype), expected)
    capfd.readouterr()


# Cut inside a page: the cells of that page past the new end are held by no
# file, though the page is still mapped. A write to them fails at the call with
# put's check, or extends the file over them as a write past its end does
# (fillWith reserves the whole file first), for single and bulk writes; no
# cell holds a third value.

CUT_WRITES = {  # the write, and whether it covers every cell
    "put": (lambda cube, where, dtype: cube.put(7, list(where)), False),
    "item": (lambda cube, where, dtype: cube.__setitem__(where, 7), False),
    "writeBox": (lambda cube, where, dtype: cube.writeBox(list(where),
                                                          np.full((1, 1), 7, dtype)), False),
    "fromArray": (lambda cube, where, dtype: cube.fromArray(np.full((64, 64), 7, dtype)), True),
    "fillWith": (lambda cube, where, dtype: cube.fillWith(7), True),
}


# Chunks of whole columns: the chunk order is the dense order.
@pytest.mark.parametrize("make, dtype", file_cubes([64, 8]))
@pytest.mark.parametrize("write, everywhere", CUT_WRITES.values(), ids=CUT_WRITES.keys())
# The cell written lies past the cut, in the file's first page (more pages
# follow, all lost) or in its last one.
@pytest.mark.parametrize("last_page, where", [(False, (60, 0)), (True, (63, 63))],
                         ids=["first page", "last page"])
def test_a_write_into_a_page_cut_short_fails_or_is_kept(make, dtype, write, everywhere,
                                                        last_page, where, tmp_path, capfd):
    path = tmp_path / "cells"
    size = 64 * 64 * np.dtype(dtype).itemsize
    cut = size - 4096 + 100 if last_page else 100
    cube = make([64, 64])
    cube.open(str(path))
    cube.fillWith(4)
    run_python(f"import os; os.truncate({str(path)!r}, {cut})", check=True)
    line = broken_line(lambda: write(cube, where, dtype))
    cube.close()
    cells = np.fromfile(path, dtype)
    assert set(cells.tolist()) <= {4, 7}
    if line is None:  # reported done: the file holds every cell written
        written = cells.reshape((64, 64), order="F") if everywhere else cells[
            np.ravel_multi_index(where, (64, 64), order="F")]
        assert (written == 7).all()
    else:
        assert line == 316
        assert os.path.getsize(path) == cut
    capfd.readouterr()


# ---------------------------------------------------------------------------
# SIGBUS: the cube's handler and the program's, in either order.

WITH_HANDLERS = """
    import faulthandler, mmap, os, signal, tessarin
    {before}
    cube = tessarin.tessarin([5000])
    cube.open({cells!r})
    cube.fillWith(4)
    {after}
    {then}
"""
LOST_PAGE = """os.truncate({cells!r}, 0)
    try:
        cube.get([4999])
    except RuntimeError as error:
        print("raised", str(error).rsplit(" ", 1)[1])
    cube.open({cells!r})
    cube.put(1, [0])
    print("usable", cube.get([0]))"""
HANDLERS = {
    "none": ("", ""),
    "faulthandler before": ("faulthandler.enable()", ""),
    "faulthandler after": ("", "faulthandler.enable()"),
}


@pytest.mark.parametrize("before, after", HANDLERS.values(), ids=HANDLERS.keys())
def test_a_lost_page_raises_whichever_handlers_came_before_or_after(before, after, tmp_path):
    cells = str(tmp_path / "cells")
    done = run_python(WITH_HANDLERS.format(before=before, after=after, cells=cells,
                                           then=LOST_PAGE.format(cells=cells)))
    assert done.returncode == 0, done.stderr
    assert printed(done) == ["raised 292", "usable 1"]


# A fault in a mapping that is not a cube's, and a SIGBUS sent.
FOREIGN_FAULT = """with open({other!r}, "w+b") as other:
        other.truncate(8192)
        mapped = mmap.mmap(other.fileno(), 8192)
        other.truncate(0)
        print(mapped[5000])"""
SENT = "os.kill(os.getpid(), signal.SIGBUS)"
PRINTER = "signal.signal(signal.SIGBUS, lambda *_: print('handled', flush=True))"


@pytest.mark.parametrize("before, after, signal_, status, printed, dumped", [
    pytest.param("", "", FOREIGN_FAULT, -signal.SIGBUS, [], False, id="fault, default"),
    pytest.param("faulthandler.enable()", "", FOREIGN_FAULT, -signal.SIGBUS, [], True,
                 id="fault, faulthandler before"),
    pytest.param("", "faulthandler.enable()", FOREIGN_FAULT, -signal.SIGBUS, [], True,
                 id="fault, faulthandler after"),
    pytest.param("", "", SENT, -signal.SIGBUS, [], False, id="sent, default"),
    pytest.param(PRINTER, "", SENT, 0, ["handled"], False, id="sent, handler before"),
    pytest.param("signal.signal(signal.SIGBUS, signal.SIG_IGN)", "", SENT, 0, [], False,
                 id="sent, ignored before"),
])
def test_a_sigbus_not_from_a_cube_reaches_the_handler_before(before, after, signal_, status,
                                                             printed, dumped, tmp_path):
    code = WITH_HANDLERS.format(before=before, after=after, cells=str(tmp_path / "cells"),
                                then=signal_.format(other=str(tmp_path / "other")))
    # The sanitizer build's AddressSanitizer would be the handler before all.
    options = os.environ.get("ASAN_OPTIONS", "")
    done = run_python(code, {"ASAN_OPTIONS": options + ":handle_sigbus=0"})
    assert done.returncode == status, done.stderr
    assert done.stdout.split() == printed
    assert ("Bus error" in done.stderr) == dumped


def test_a_removed_file_keeps_serving_the_open_cube(tmp_path):
    path = tmp_path / "cells"
    cube = tessarin.tessarin([3000])
    cube.open(str(path))
    cube.fillWith(6)
    os.remove(path)
    cube.put(1, [2999])
    assert cube.get([2999]) == 1
    assert cube.get([0]) == 6
    cube.close()
    assert not path.exists()


@pytest.mark.parametrize("make", [
    pytest.param(lambda tmp_path: os.mkfifo(tmp_path / "fifo") or tmp_path / "fifo", id="fifo"),
    pytest.param(lambda tmp_path: "/dev/zero", id="dev-zero"),
    pytest.param(lambda tmp_path: "/dev/null", id="dev-null"),
])
@pytest.mark.parametrize("cls, dtype", DENSE)
def test_files_that_are_not_regular_fail_at_open(cls, dtype, make, tmp_path, capfd):
    name = str(make(tmp_path))
    cube = cls([4])
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        cube.open(name)
    assert str(raised.value) == ("Error code: 0\nBroken condition: mFileStream.is_open() in file "
                                 f"{CUBE_FILE}  at line 226")
    # The cube keeps working on a proper file.
    cube.open(str(tmp_path / "cells"))
    cube.fillWith(2)
    assert cube.get([3]) == 2


# ---------------------------------------------------------------------------
# Holes of a sparse file stay holes: only the cells written take space.

def allocated(path):
    return os.stat(path).st_blocks * 512


@pytest.mark.parametrize("make, dtype", [
    pytest.param(tessarin.tessarin, np.int16, id="tessarin"),
    pytest.param(tessarin.tessarin_f, np.float32, id="tessarin_f"),
    pytest.param(lambda shape: tessarin.chunked_datacube(shape, [64]), np.int16,
                 id="chunked_datacube"),  # one dimension: the dense order
])
@pytest.mark.parametrize("existing", [True, False], ids=["sparse file", "new file"])
def test_cells_written_into_holes_leave_the_rest_of_the_file_sparse(make, dtype, existing,
                                                                    tmp_path):
    volume = 1 << 22
    size = volume * np.dtype(dtype).itemsize
    path = tmp_path / "cells"
    with open(path, "wb") as made:
        made.truncate(size if existing else 0)
    probe = tmp_path / "probe"
    with open(probe, "wb") as made:
        made.truncate(size)
    if allocated(probe) != 0:
        pytest.skip("this file system keeps no holes")
    cube = make([volume])
    cube.open(str(path))
    written = [volume // 2, volume - 1]
    for where in written:
        cube.put(5, [where])
    assert [cube.get([where]) for where in (0, volume // 4, volume - 2)] == [0, 0, 0]
    cube.close()
    expected = np.zeros(volume, dtype)
    expected[written] = 5
    np.testing.assert_array_equal(np.fromfile(path, dtype), expected)
    # Two cells' blocks, where the whole file would take megabytes.
    assert allocated(path) <= 64 * 1024


@pytest.mark.parametrize("held", [0, 5000], ids=["new file", "file with cells"])
def test_fill_with_zeroes_of_a_billion_cells_is_a_hole(held, tmp_path):
    path = tmp_path / "cells"
    probe = tmp_path / "probe"
    with open(probe, "wb") as made:
        made.truncate(1 << 30)
    if allocated(probe) != 0:
        pytest.skip("this file system keeps no holes")
    np.arange(1, held + 1, dtype=np.int16).tofile(path)
    shape = [1000, 1000, 1000]
    cube = tessarin.tessarin(shape)
    cube.open(str(path))
    cube.fillWithZeroes()
    assert os.path.getsize(path) == 2 * 10**9
    assert allocated(path) <= 1 << 20
    # Every read sees zeros, the cells the file held before included.
    assert [cube.get(list(c)) for c in [(0, 0, 0), (999, 4, 0), (999, 999, 999)]] == [0, 0, 0]
    np.testing.assert_array_equal(cube.readBox([0, 0, 0], [1000, 6, 1]),
                                  np.zeros((1000, 6, 1), np.int16))
    assert cube.prefixSum([999, 9, 0]) == 0
    cube.put(3, [999, 999, 999])
    cube.close()
    assert np.fromfile(path, np.int16, count=held + 10).tolist() == [0] * (held + 10)
    assert np.memmap(path, np.int16, mode="r")[-1] == 3


@pytest.fixture
def ramfs(tmp_path):
    """A ramfs, whose files have no holes and no zeroing in place, or a skip."""
    yield from mounted(tmp_path / "ramfs", "a ramfs", "ramfs", "ramfs")


@pytest.mark.parametrize("volume", [3000, 9000], ids=["shorter cube", "longer cube"])
def test_fill_with_zeroes_writes_where_nothing_is_zeroed_in_place(volume, ramfs):
    path = ramfs / "cells"
    before = np.arange(1, 5000, dtype=np.int16)
    before.tofile(path)
    cube = tessarin.tessarin([volume])
    cube.open(str(path))
    cube.fillWithZeroes()
    cube.close()
    expected = np.zeros(max(volume, before.size), np.int16)
    expected[volume:] = before[volume:]
    np.testing.assert_array_equal(np.fromfile(path, np.int16), expected)
