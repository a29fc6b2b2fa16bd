"""The package as users get it, built from a copy of the source tree: pip
into a fresh virtualenv, offline; and the solver with only a C compiler."""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]

USE = """
import numpy, tessarin
cube = tessarin.tessarin([4, 3])
cube.open()
cube.fromArray(numpy.arange(12, dtype=numpy.int16).reshape(4, 3))
assert (cube.toArray() == numpy.arange(12).reshape(4, 3)).all()
print(tessarin.__file__)
"""

TYPED = """
import numpy
import tessarin
cube = tessarin.tessarin_f([2])
reveal_type(cube.readBox([0], [1]))
reveal_type(cube.get([0]))
cube.get(0)
"""


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    copy = tmp_path_factory.mktemp("source") / "tessarin"
    shutil.copytree(TOP, copy, ignore=shutil.ignore_patterns(
        ".git", "build", "build-*", "*.egg-info", "__pycache__"))
    return copy


def run(*command, **options):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **options)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_pip_install_puts_the_module_stubs_and_solver_into_a_virtualenv(source, tmp_path):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", venv)
    # No index: any download would fail. GoogleTest hidden: the package needs none.
    environment = dict(os.environ, CMAKE_ARGS="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")
    run(venv / "bin" / "pip", "install", "--no-index", source, env=environment)

    module = run(venv / "bin" / "python", "-c", USE, cwd=tmp_path).strip()
    assert pathlib.Path(module).is_relative_to(venv), module
    run(venv / "bin" / "asnsolve", stdin=open(TOP / "examples" / "small.asn"), cwd=tmp_path)

    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed: the stubs were installed but not type-checked")
    (tmp_path / "typed.py").write_text(TYPED)
    checked = subprocess.run([venv / "bin" / "python", "-m", "mypy", "--no-incremental", "typed.py"],
                             capture_output=True, text=True, cwd=tmp_path).stdout
    assert 'Revealed type is "numpy.ndarray[Any, numpy.dtype[numpy.floating' in checked, checked
    assert 'Revealed type is "builtins.float"' in checked, checked
    assert 'Argument 1 to "get" of "_Cube" has incompatible type "int"' in checked, checked


def test_c_only_build_makes_the_solver_alone(source, tmp_path):
    build = tmp_path / "build"
    environment = dict(os.environ, CXX="/bin/false")  # a C++ compiler that cannot compile
    configured = run("cmake", "-S", source, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON",
                     "-DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                     env=environment)
    assert "building the solver alone" in configured
    run("cmake", "--build", build, "--parallel", str(os.cpu_count() or 1), env=environment)
    prefix = tmp_path / "prefix"
    run("cmake", "--install", build, "--prefix", prefix)
    installed = sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if p.is_file())
    assert [p for p in installed if not p.startswith("lib/libasnsolve.so")] == [
        "bin/asnsolve", "include/asnsolve.h", "lib/libasnsolve.a", "lib/pkgconfig/asnsolve.pc"], installed
    assert "lib/libasnsolve.so" in installed
    run(prefix / "bin" / "asnsolve", stdin=open(TOP / "examples" / "small.asn"), cwd=tmp_path)


@pytest.mark.skipif("TESSARIN_BUILD_DIR" not in os.environ, reason="needs the project's build")
def test_install_prefix_holds_the_module_and_the_solver(tmp_path):
    build = os.environ["TESSARIN_BUILD_DIR"]
    folder = os.environ["PYTHON_MODULE_DESTINATION"]
    assert not os.path.isabs(folder), folder  # follows the prefix
    prefix = tmp_path / "prefix"
    # What the single-module layout of earlier versions installed goes.
    earlier = [prefix / folder / "tessarin.cpython-311-x86_64-linux-gnu.so", prefix / folder / "tessarin.pyi",
               prefix / folder / "tessarin-stubs" / "__init__.pyi"]
    for file in earlier:
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_text("")
    run("cmake", "--install", build, "--prefix", prefix)
    assert (prefix / "bin" / "asnsolve").is_file()
    for file in ("__init__.py", "__init__.pyi", "py.typed", "dask.py"):
        assert (prefix / folder / "tessarin" / file).is_file(), file
    for file in ("__init__.py", "__init__.pyi", "py.typed"):
        assert (prefix / folder / "asnsolve" / file).is_file(), file
    assert not any(file.exists() for file in earlier) and not (prefix / folder / "tessarin-stubs").exists()
    module = run(sys.executable, "-c", USE, cwd=tmp_path,
                 env=dict(os.environ, PYTHONPATH=str(prefix / folder))).strip()
    assert pathlib.Path(module).is_relative_to(prefix), module


def readme_block(language, after):
    """The first fenced block of the language in the README after the text given."""
    text = (TOP / "README.md").read_text()
    start = text.index("```" + language + "\n", text.index(after) + len(after)) + len(language) + 4
    return text[start:text.index("```", start)]


@pytest.mark.skipif("ASNSOLVE_BUILD_DIR" not in os.environ, reason="needs the project's build")
def test_c_library_builds_the_readme_example_with_pkg_config(tmp_path):
    prefix = tmp_path / "prefix"
    run("cmake", "--install", os.environ["ASNSOLVE_BUILD_DIR"], "--prefix", prefix, "--component", "c_library")
    libdir = next(p.parent for p in prefix.rglob("libasnsolve.a"))
    assert (prefix / "include" / "asnsolve.h").read_text() == (TOP / "asnsolve" / "include" / "asnsolve.h").read_text()
    assert (libdir / "libasnsolve.so").exists() and (libdir / "pkgconfig" / "asnsolve.pc").is_file()
    example = readme_block("c", "cmake --install")
    assert example == (TOP / "examples" / "assign.c").read_text()
    (tmp_path / "prog.c").write_text(example)
    environment = dict(os.environ, PKG_CONFIG_PATH=str(libdir / "pkgconfig"))
    run("sh", "-c", "cc prog.c $(pkg-config --cflags --libs asnsolve) -o shared", cwd=tmp_path, env=environment)
    run("sh", "-c", "cc -static prog.c $(pkg-config --static --cflags --libs asnsolve) -o static", cwd=tmp_path,
        env=environment)
    expected = readme_block("", "(examples/assign.c):\n\n```c\n" + example + "```\n\nprints\n")
    assert run(tmp_path / "shared", env=dict(os.environ, LD_LIBRARY_PATH=str(libdir))) == expected
    assert run(tmp_path / "static") == expected
    # the shared library shows the interface alone, so that a program's own globals never meet the solver's
    exported = run("nm", "-D", "--defined-only", libdir / "libasnsolve.so").split()[2::3]
    assert exported and all(name.startswith("asn_") for name in exported), exported
