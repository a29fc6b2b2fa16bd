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
    assert sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if p.is_file()) \
        == ["bin/asnsolve"]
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
    assert not any(file.exists() for file in earlier) and not (prefix / folder / "tessarin-stubs").exists()
    module = run(sys.executable, "-c", USE, cwd=tmp_path,
                 env=dict(os.environ, PYTHONPATH=str(prefix / folder))).strip()
    assert pathlib.Path(module).is_relative_to(prefix), module
