"""Threads: calls on one cube take turns, calls on different cubes run at once,
16-bit sums and bulk copies split over the thread pool give numpy's cells and
sums whatever the number of threads, and Ctrl-C stops a long call.

numpy is the oracle for cells and integer sums; float prefix sums and range
queries are compared with sequential accumulations in box order (numpy.cumsum,
in float64 and in float32), the order the cube adds in.
"""
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tessarin

# 2^20 cells and more: large enough that the thread pool gives 16 threads work, with
# extents that do not divide evenly among threads.
SHAPE = (131, 91, 97)
KINDS = ["tessarin", "ram_datacube", "chunked_datacube"]
BOUNDS = [(130, 90, 96), (130, 90, 0), (0, 0, 96), (30, 1, 70), (130, 20, 50)]


def new_cube(kind, shape, path):
    if kind == "chunked_datacube":
        cube = tessarin.chunked_datacube(list(shape), [16, 7, 9])
    else:
        cube = getattr(tessarin, kind)(list(shape))
    cube.open(str(path))
    return cube


def extreme_cells(shape, seed):
    """Mostly the largest magnitudes of both signs: partial sums of any split overflow
    16 and 32 bits."""
    rng = np.random.default_rng(seed)
    cells = rng.choice(np.array([32767, -32768, 32767, 1, -7], np.int16), size=shape)
    return np.asfortranarray(cells)


@pytest.fixture
def thread_count():
    """Restores the module's number of threads after the test."""
    before = tessarin.getNumThreads()
    yield tessarin.setNumThreads
    tessarin.setNumThreads(before)


@pytest.fixture(scope="module")
def cubes(tmp_path_factory):
    """One filled cube of each kind and the numpy array of its cells."""
    directory = tmp_path_factory.mktemp("cubes")
    cells = extreme_cells(SHAPE, 1)
    made = {}
    for kind in KINDS:
        cube = new_cube(kind, SHAPE, directory / kind)
        cube.fromArray(cells)
        made[kind] = cube
    yield made, cells
    for cube in made.values():
        cube.close()


@pytest.mark.parametrize("threads", range(1, 17))
@pytest.mark.parametrize("kind", KINDS)
def test_sums_are_numpys_for_every_thread_count(cubes, thread_count, kind, threads):
    made, cells = cubes
    thread_count(threads)
    for bound in BOUNDS:
        box = tuple(slice(0, b + 1) for b in bound)
        assert made[kind].prefixSum(list(bound)) == int(cells[box].sum(dtype=np.int64)), bound


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 8, 13, 16])
@pytest.mark.parametrize("kind", KINDS)
def test_bulk_copies_are_numpys_for_every_thread_count(tmp_path, thread_count, kind, threads):
    thread_count(threads)
    cells = extreme_cells(SHAPE, 2)
    cube = new_cube(kind, SHAPE, tmp_path / "cube")
    cube.fromArray(cells)
    np.testing.assert_array_equal(cube.toArray(), cells)
    lower, upper = [3, 0, 5], [130, 91, 90]
    box = tuple(slice(lo, up) for lo, up in zip(lower, upper))
    np.testing.assert_array_equal(cube.readBox(lower, upper), cells[box])
    part = extreme_cells([up - lo for lo, up in zip(lower, upper)], 3)
    cube.writeBox(lower, part)
    expected = cells.copy(order="F")
    expected[box] = part
    np.testing.assert_array_equal(cube.toArray(), expected)
    cube.close()


# Chunks that parts of a split cut through: clipped at the far ends, one row of
# cells long along dimension 0, one slab thick along the last dimension.
CHUNK_SHAPES = [[50, 50, 50], [1, 91, 13], [131, 91, 1], [7, 3, 97]]


@pytest.fixture(scope="module")
def chunked_cubes(tmp_path_factory):
    """A filled chunked cube of each chunk shape and the numpy array of its cells."""
    directory = tmp_path_factory.mktemp("chunked")
    cells = extreme_cells(SHAPE, 6)
    made = []
    for k, chunks in enumerate(CHUNK_SHAPES):
        cube = tessarin.chunked_datacube(list(SHAPE), chunks)
        cube.open(str(directory / f"cube{k}"))
        cube.fromArray(cells)
        made.append(cube)
    yield made, cells
    for cube in made:
        cube.close()


@pytest.mark.parametrize("threads", range(1, 17))
def test_chunked_sums_and_reads_are_numpys_for_every_thread_count(chunked_cubes, thread_count,
                                                                   threads):
    made, cells = chunked_cubes
    thread_count(threads)
    lower, upper = [3, 1, 5], [130, 91, 90]
    box = tuple(slice(lo, up) for lo, up in zip(lower, upper))
    for cube, chunks in zip(made, CHUNK_SHAPES):
        for bound in BOUNDS:
            corner = tuple(slice(0, b + 1) for b in bound)
            assert cube.prefixSum(list(bound)) == int(cells[corner].sum(dtype=np.int64)), chunks
        np.testing.assert_array_equal(cube.readBox(lower, upper), cells[box], err_msg=str(chunks))


@pytest.mark.parametrize("threads", range(1, 17))
@pytest.mark.parametrize("chunks", CHUNK_SHAPES)
def test_chunked_writes_are_numpys_for_every_thread_count(tmp_path, thread_count, chunks,
                                                          threads):
    """Into a new file, which the box's writes grow as one thread's walk does (its
    bytes are the oracle there), then over the whole cube."""
    lower, upper = [3, 1, 5], [130, 91, 90]
    part = extreme_cells([up - lo for lo, up in zip(lower, upper)], 7)
    written = {}
    for name, count in (("one", 1), ("split", threads)):
        thread_count(count)
        cube = tessarin.chunked_datacube(list(SHAPE), chunks)
        cube.open(str(tmp_path / name))
        cube.writeBox(lower, part)
        np.testing.assert_array_equal(cube.readBox(lower, upper), part)
        written[name] = cube
    assert (tmp_path / "split").read_bytes() == (tmp_path / "one").read_bytes()
    cube = written["split"]
    cells = extreme_cells(SHAPE, 8)
    cube.fromArray(cells)
    np.testing.assert_array_equal(cube.toArray(), cells)
    for cube in written.values():
        cube.close()


# More cells than one part of a walk holds: the parts carry the float total on.
LARGE = (256, 128, 160)
COEFFICIENTS = (1.0, 0.5, 0.25, 0.125)


@pytest.fixture(scope="module")
def large_cubes(tmp_path_factory):
    """A float cube and a 16-bit cube of LARGE, with the numpy arrays of their cells."""
    directory = tmp_path_factory.mktemp("large")
    rng = np.random.default_rng(4)
    floats = np.asfortranarray(
        (rng.normal(size=LARGE) * 10.0 ** rng.integers(-3, 9, size=LARGE)).astype(np.float32))
    integers = extreme_cells(LARGE, 5)
    made = []
    for cls, cells in ((tessarin.tessarin_f, floats), (tessarin.tessarin, integers)):
        cube = cls(list(LARGE))
        cube.open(str(directory / cls.__name__))
        cube.fromArray(cells)
        made.append((cube, cells))
    yield made
    for cube, _ in made:
        cube.close()


@pytest.mark.parametrize("threads", [1, 16])
def test_float_sums_add_in_box_order_on_any_thread_count(large_cubes, thread_count, threads):
    thread_count(threads)
    cube, cells = large_cubes[0]
    in_order = np.cumsum(cells.ravel(order="F").astype(np.float64))[-1]
    assert cube.prefixSum([e - 1 for e in LARGE]) == in_order


def in_float32(coefficients, extent):
    """The cubic at 0 .. extent - 1 in float32, term by term as the cube evaluates it."""
    c0, c1, c2, c3 = (np.float32(c) for c in coefficients)
    x = np.arange(extent, dtype=np.float32)
    return (c1 * x + c0) + c2 * (x * x) + c3 * ((x * x) * x)


@pytest.mark.parametrize("threads", [1, 16])
@pytest.mark.parametrize("which", [0, 1])
def test_range_queries_add_in_box_order_on_any_thread_count(large_cubes, thread_count,
                                                            threads, which):
    """Each cell times the product of its weights, added one by one in float32."""
    thread_count(threads)
    cube, cells = large_cubes[which]
    w = [in_float32(COEFFICIENTS, e) for e in LARGE]
    weights = (w[0][:, None, None] * w[1][None, :, None]) * w[2][None, None, :]
    terms = cells.astype(np.float32) * weights
    in_order = np.cumsum(terms.ravel(order="F"), dtype=np.float32)[-1]
    assert cube.rangeQuery([list(COEFFICIENTS) + [0, e] for e in LARGE]) == in_order


def test_many_threads_on_one_cube_take_turns(tmp_path, thread_count):
    """Each thread writes its own slab in bulk and cell by cell and checks it; the
    cube ends with every thread's cells."""
    thread_count(4)
    shape = (64, 64, 64)
    cube = tessarin.tessarin(list(shape))
    cube.open(str(tmp_path / "shared"))
    cube.fillWithZeroes()
    workers = 8
    slab = shape[2] // workers
    failures = []

    def work(k):
        try:
            cells = np.full((64, 64, slab), k + 1, np.int16, order="F")
            for _ in range(5):
                cube.writeBox([0, 0, k * slab], cells)
                np.testing.assert_array_equal(cube.readBox([0, 0, k * slab],
                                                           [64, 64, (k + 1) * slab]), cells)
                cube.put(k + 1, [k, k, k * slab])
                assert cube.get([k, k, k * slab]) == k + 1
                cube.prefixSum([63, 63, 63])  # any total: the others are writing
        except Exception as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    expected = np.repeat(np.arange(1, workers + 1, dtype=np.int16), slab)
    expected = np.broadcast_to(expected, shape)
    np.testing.assert_array_equal(cube.toArray(), expected)
    assert cube.prefixSum([63, 63, 63]) == int(expected.sum(dtype=np.int64))


@pytest.mark.parametrize("kind", KINDS + ["tessarin_f"])
def test_threads_on_different_cubes_see_their_own_cells(tmp_path, kind):
    failures = []

    def work(k):
        try:
            cells = extreme_cells(SHAPE, 10 + k)
            if kind == "tessarin_f":
                cells = cells.astype(np.float32, order="F")
                cube = tessarin.tessarin_f(list(SHAPE))
                cube.open(str(tmp_path / f"cube{k}"))
            else:
                cube = new_cube(kind, SHAPE, tmp_path / f"cube{k}")
            for _ in range(3):
                cube.fromArray(cells)
                np.testing.assert_array_equal(cube.toArray(), cells)
                assert cube.prefixSum([e - 1 for e in SHAPE]) == cells.sum(dtype=np.float64
                                                                           if kind == "tessarin_f"
                                                                           else np.int64)
            cube.close()
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# The bulk methods need an open cube: theirs is a new file without cells, or a
# box past the shape; the others fail on a cube never opened.
@pytest.mark.parametrize("call, opened", [
    (lambda c, e: c.prefixSum([x - 1 for x in e]), False),
    (lambda c, e: c.rangeQuery([[1, 0, 0, 0, 0, x] for x in e]), False),
    (lambda c, e: c.toArray(), True),
    (lambda c, e: c.writeBox([1] + [0] * (len(e) - 1), np.ones(e, np.int16)), True),
    (lambda c, e: c.fillWith(3), False),
])
def test_long_calls_fail_as_short_ones(capfd, call, opened):
    """A call made without the interpreter lock prints and raises the message of
    its broken check as the same call on a small cube, made with the lock."""
    small, large = (4, 4, 4), (128, 128, 64)

    def cube(shape):
        made = tessarin.tessarin(list(shape))
        if opened:
            made.open()
        return made

    capfd.readouterr()
    with pytest.raises(RuntimeError) as expected:
        call(cube(small), small)
    printed = capfd.readouterr().out
    assert printed.startswith("Error code: 0\nBroken condition: ")
    with pytest.raises(RuntimeError) as raised:
        call(cube(large), large)
    assert str(raised.value) == str(expected.value)
    assert capfd.readouterr().out == printed


def test_parts_failing_at_once_print_one_message(tmp_path, capfd, thread_count):
    """Every part of a split read of a file cut short fails; one message is printed
    for the one RuntimeError raised, as when one thread reads."""
    thread_count(8)
    path = tmp_path / "cells"
    cube = tessarin.tessarin([1 << 12, 1 << 11])
    cube.open(str(path))
    cube.fillWith(1)
    os.truncate(path, 1000)
    capfd.readouterr()
    for call in (cube.toArray, lambda: cube.prefixSum([(1 << 12) - 1, (1 << 11) - 1])):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert capfd.readouterr().out == str(raised.value) + "\n"


@pytest.mark.parametrize("value, error", [(0, ValueError), (-1, ValueError),
                                          (1025, ValueError), ("3", TypeError),
                                          (2.0, TypeError)])
def test_setNumThreads_rejects_what_is_not_a_thread_count(thread_count, value, error):
    before = tessarin.getNumThreads()
    with pytest.raises(error):
        tessarin.setNumThreads(value)
    assert tessarin.getNumThreads() == before


@pytest.mark.parametrize("count", [1, 7, 1024, np.int64(3)])
def test_setNumThreads_sets_getNumThreads(thread_count, count):
    thread_count(count)
    assert tessarin.getNumThreads() == count


def run_python(code, environment=None, **options):
    """Runs code in a fresh interpreter that imports this module's tessarin."""
    env = {k: v for k, v in os.environ.items() if k != "TESSARIN_NUM_THREADS"}
    env.update(environment or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, **options)


@pytest.mark.parametrize("variable, expected, warned", [
    (None, len(os.sched_getaffinity(0)), False),
    ("3", 3, False),
    ("0", len(os.sched_getaffinity(0)), True),
    ("many", len(os.sched_getaffinity(0)), True),
    ("2x", len(os.sched_getaffinity(0)), True),
])
def test_the_default_thread_count(variable, expected, warned):
    result = run_python("""
        import warnings
        warnings.simplefilter("always")
        import tessarin
        print(tessarin.getNumThreads())
    """, None if variable is None else {"TESSARIN_NUM_THREADS": variable})
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == expected
    assert ("RuntimeWarning: TESSARIN_NUM_THREADS" in result.stderr) == warned


def run_interrupted(code):
    """Runs code in a child, sends it SIGINT a tenth of a second after it prints
    its first line, and returns the rest of what it printed."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n"
        threading.Event().wait(0.1)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return out


LONG_CUBE = """
    import os
    import signal
    import threading
    import numpy as np
    import tessarin
    SHAPE = (1 << 7, 1 << 9, 1 << 9)
    tessarin.setNumThreads(1)
    cube = tessarin.chunked_datacube(list(SHAPE), [1, 1, 1])
    cube.open({path!r})
    cube.fillWithZeroes()
"""


# Calls that last about a second here: a chunked cube of one-cell chunks walks
# each cell as a run of its own, on one thread (split, its walks would end
# before the signal comes, and not in box order). The child reports whether the call raised
# KeyboardInterrupt, whether the first and the last slab hold old or new cells
# (and, for a write, which: cells are written in box order, so a write stopped
# midway has new cells in its first slab and old ones in its last), and
# whether the cube still works.
INTERRUPTED_CALLS = {
    "fromArray": ("cube.fromArray(ones)", "new old"),
    "fillWith": ("cube.fillWith(1)", "new old"),
    "toArray": ("cube.toArray()", "old old"),
    "rangeQuery": ("cube.rangeQuery([[1, 0, 0, 0, 0, e] for e in SHAPE])", "old old"),
}


@pytest.mark.parametrize("name", INTERRUPTED_CALLS)
def test_ctrl_c_stops_a_long_call(tmp_path, name):
    call, slabs = INTERRUPTED_CALLS[name]
    out = run_interrupted(LONG_CUBE.format(path=str(tmp_path / "cells")) + f"""
    ones = np.ones(SHAPE, np.int16, order="F")
    print("calling", flush=True)
    try:
        {call}
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    def slab(z):
        cells = cube.readBox([0, 0, z], [SHAPE[0], SHAPE[1], z + 1])
        return "new" if (cells == 1).all() else "old" if (cells == 0).all() else "mixed"
    print(slab(0), slab(SHAPE[2] - 1))
    cube.put(5, [3, 2, 1])
    print("usable", cube.get([3, 2, 1]) == 5)
    """)
    assert out.split("\n") == ["interrupted", slabs, "usable True", ""]


def test_ctrl_c_stops_a_wait_for_the_cube(tmp_path):
    """The main thread waits for the cube while another thread reads all of it. The
    child leaves without waiting for the reader (not interruptible: Python looks at
    signals on its main thread alone), which would take a minute when sanitized."""
    out = run_interrupted(LONG_CUBE.format(path=str(tmp_path / "cells")) + """
    started = threading.Event()
    def read():
        started.set()
        cube.toArray()
    reader = threading.Thread(target=read)
    reader.start()
    started.wait()
    threading.Event().wait(0.05)
    print("calling", flush=True)
    try:
        cube.fillWith(1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    os._exit(0)
    """)
    assert out.split("\n") == ["interrupted", ""]


def test_a_signal_handler_calling_into_the_busy_cube_is_refused(tmp_path):
    """The handler runs inside the call, on the thread that holds the cube: it gets
    RuntimeError instead of waiting for itself."""
    out = run_interrupted(LONG_CUBE.format(path=str(tmp_path / "cells")) + """
    def handler(number, frame):
        try:
            cube.get([0, 0, 0])
        except RuntimeError as error:
            print(error)
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, handler)
    print("calling", flush=True)
    try:
        cube.toArray()
    except KeyboardInterrupt:
        print("interrupted")
    print("usable", cube.get([0, 0, 0]) == 0)
    """)
    assert out.split("\n") == ["the cube is busy with a call of this thread", "interrupted",
                               "usable True", ""]
