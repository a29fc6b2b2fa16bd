"""Fixtures shared by the module's tests."""

import pytest


@pytest.fixture(autouse=True)
def temporary_directory(tmp_path_factory, monkeypatch):
    """The directory where open() without a name makes its cell files.

    Cubes never delete their files, so every test gets a directory of its own
    that pytest cleans up, instead of leaving files in /tmp.
    """
    directory = tmp_path_factory.mktemp("tmpdir")
    monkeypatch.setenv("TMPDIR", str(directory))
    return directory
