"""The build backend named in pyproject.toml: setuptools' own, with no build
requirements to fetch.

pip builds in an isolated environment that hides the interpreter's site
folders, where Debian installs setuptools and wheel; they are put back at the
end of the search path, so anything pip did install still comes first.
"""
import site
import sys

for folder in site.getsitepackages() + site.getsitepackages([sys.base_prefix]):
    if folder not in sys.path:
        sys.path.append(folder)

from setuptools import build_meta as _setuptools  # noqa: E402

build_wheel = _setuptools.build_wheel
build_sdist = _setuptools.build_sdist
prepare_metadata_for_build_wheel = _setuptools.prepare_metadata_for_build_wheel


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []
