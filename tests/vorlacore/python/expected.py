"""The message of a broken check, as the module prints it and raises it."""

import pytest

DATACUBE = "../vorlacore/datacube"
CHUNKED = "../vorlacore/chunkeddatacube"
RAMCUBE = "../vorlacore/ramcube"


def broken(condition, line, file=DATACUBE):
    return f"Error code: 0\nBroken condition: {condition} in file {file}  at line {line}"


def expect_broken(capfd, call, condition, line, file=DATACUBE):
    """call must raise RuntimeError with the two-line message, also printed."""
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        call()
    message = broken(condition, line, file)
    assert str(raised.value) == message
    assert capfd.readouterr().out == message + "\n"
