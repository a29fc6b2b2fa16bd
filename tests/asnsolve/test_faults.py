"""Faults found by fuzzing and I/O fault injection: oversized counts, a
file-size limit, a full disk for standard output, and an earlier result file
that a failed run must leave as it was."""
import os
import resource
import subprocess

import pytest

from conftest import BANNER, stats

FLOW_FAILED = 'Can\'t write the result file "output.flow".\n'


def problem(side):
    """A balanced problem with one arc per pair on the diagonal and its neighbour."""
    lines = [f"p asn {2 * side} {2 * side}\n"] + [f"n {i}\n" for i in range(1, side + 1)]
    for i in range(1, side + 1):
        lines += [f"a {i} {side + i} {i}\n", f"a {i} {side + i % side + 1} 0\n"]
    return "".join(lines).encode()


@pytest.mark.parametrize("line", [
    "p asn -214348364844 0", "p asn 4294967298 1", "p asn 2 4294967297", "p asn 2 -9999999999",
])
def test_counts_beyond_32_bits(run, line):
    r = run(line + "\nn 1\na 1 2 3\n")
    assert r.stdout.endswith("Error while parsing the input: Not a correct assignment problem line. \n")
    assert r.status == 1


def test_file_size_limit(solver, tmp_path):
    earlier = b"f 1 2 -0\nan earlier answer\n"
    (tmp_path / "output.flow").write_bytes(earlier)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    proc = subprocess.run([solver], input=problem(2000), capture_output=True, cwd=tmp_path,
                          preexec_fn=limit, timeout=60)
    assert proc.returncode == 3
    out = proc.stdout.decode()
    assert out.endswith(BANNER + "\n" + FLOW_FAILED)
    assert stats(out[: -len(FLOW_FAILED)])["cost"] == 0
    # the folder as it was, the earlier result byte for byte
    assert os.listdir(tmp_path) == ["output.flow"]
    assert (tmp_path / "output.flow").read_bytes() == earlier


def test_result_file_replaced_whole(run, tmp_path):
    (tmp_path / "output.flow").write_bytes(b"x" * 100000)
    r = run("p asn 2 1\nn 1\na 1 2 7\n")
    assert r.status == 0 and r.flow == ["f 1 2 -7"]
    assert os.listdir(tmp_path) == ["output.flow"]


def test_unwritable_folder_keeps_earlier_result(solver, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes into any folder")
    (tmp_path / "output.flow").write_bytes(b"earlier\n")
    os.chmod(tmp_path, 0o555)
    try:
        proc = subprocess.run([solver], input=problem(3), capture_output=True, cwd=tmp_path, timeout=60)
    finally:
        os.chmod(tmp_path, 0o755)
    assert proc.returncode == 3
    assert (tmp_path / "output.flow").read_bytes() == b"earlier\n"


@pytest.mark.parametrize("text", [
    "p asn 2 1\nn 1\na 1 2 7\n",     # solved
    "p asn 2 1\nn 1\nx\n",           # an input error: its own status stays
])
def test_full_standard_output(solver, tmp_path, text):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([solver], input=text.encode(), stdout=full, stderr=subprocess.PIPE,
                              cwd=tmp_path, timeout=60)
    assert proc.returncode == (4 if text.endswith("7\n") else 1)
