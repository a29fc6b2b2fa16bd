"""Builds the package with CMake for pip (further CMake options in $CMAKE_ARGS).

Everything CMake installs into the Python module folder (the tessarin module,
its stubs, any Python package of the project) goes into the wheel as it is, and
the programs it installs (asnsolve) become the wheel's scripts.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install_scripts import install_scripts
from distutils.command.build_scripts import build_scripts  # setuptools provides it

TOP = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (TOP / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+ VERSION ([0-9.]+)", text).group(1)


class CMakeDistribution(Distribution):
    """Holds compiled modules and programs, which CMake alone knows about."""

    def has_ext_modules(self):
        return True

    def has_scripts(self):
        return True


class CMakeBuild(build_ext):
    """Configures, builds and installs into a staging folder."""

    def run(self):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        self.stage = build / "stage"
        # CMake asks the interpreter about numpy as users run it, not inside
        # pip's isolated build environment.
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("PYTHONPATH", "PYTHONNOUSERSITE")}
        parallel = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))

        def cmake(*arguments):
            subprocess.run(["cmake", *arguments], check=True, env=environment)

        cmake("-S", str(TOP), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
              "-DBUILD_TESTING=OFF", "-DBUILD_BENCHMARKS=OFF",
              f"-DPython3_EXECUTABLE={sys.executable}", "-DPYTHON_MODULE_DESTINATION=python",
              *shlex.split(os.environ.get("CMAKE_ARGS", "")))
        cmake("--build", str(build), "--parallel", parallel)
        shutil.rmtree(self.stage, ignore_errors=True)
        cmake("--install", str(build), "--prefix", str(self.stage))
        if not (self.stage / "python").is_dir():
            sys.exit("CMake installed no Python module: are Boost.Python and numpy installed?")
        shutil.copytree(self.stage / "python", self.build_lib, dirs_exist_ok=True)


class CMakePrograms(build_scripts):
    """The programs CMake installed, copied as they are."""

    def get_source_files(self):
        return []  # made by CMake, not kept in the source tree

    def run(self):
        programs = self.get_finalized_command("build_ext").stage / "bin"
        os.makedirs(self.build_dir, exist_ok=True)
        if programs.is_dir():
            shutil.copytree(programs, self.build_dir, dirs_exist_ok=True)


class InstallPrograms(install_scripts):
    """Installs the programs; setuptools' own installs only scripts setup() lists."""

    def run(self):
        self.outfiles = self.copy_tree(self.build_dir, self.install_dir)


setup(
    version=project_version(),
    distclass=CMakeDistribution,
    cmdclass={"build_ext": CMakeBuild, "build_scripts": CMakePrograms,
              "install_scripts": InstallPrograms},
    packages=[],
    py_modules=[],
    options={"build": {"build_base": "build-python"}},
)
