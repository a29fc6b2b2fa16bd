"""python3 -m asnsolve against the asnsolve program on the same problems."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import asnsolve

PROBLEMS = {
    "small": "p asn 4 4\nn 1\nn 2\na 1 3 9\na 1 4 1\na 2 3 2\na 2 4 -9\n",
    "swapped": "p asn 4 3\nn 1\nn 2\nn 3\na 1 4 3\na 2 4 1\na 3 4 2\n",
    "unbalanced": "p asn 5 4\nn 1\nn 2\na 1 3 0\na 1 4 40\na 2 4 1\na 2 5 60\n",
    "bad-line": "p asn 4 1\nn 1\nn 2\nq\n",
    "bad-problem-line": "p asn 99999999999 1\n",
    "no-matching": "p asn 4 2\nn 1\nn 2\na 1 3 5\na 2 3 1\n",
    "empty": "p asn 3 0\n",
}


def timeless(text):
    return re.sub(r"time +\d+\.\d{3} seconds", "time", re.sub(r"refines:     \S+%", "refines:", text))


def front_end(args, cwd, data=None):
    return subprocess.run([sys.executable, "-m", "asnsolve", *args], input=data, capture_output=True,
                          cwd=cwd, timeout=60)


@pytest.mark.parametrize("name", PROBLEMS)
@pytest.mark.parametrize("scale", [None, "2.5"])
def test_same_report_and_result_as_the_program(solver, tmp_path, name, scale):
    text = PROBLEMS[name].encode()
    (tmp_path / "p.asn").write_bytes(text)
    prog_dir, mod_dir = tmp_path / "prog", tmp_path / "mod"
    prog_dir.mkdir()
    mod_dir.mkdir()
    prog = subprocess.run([solver] + ([scale] if scale else []), input=text, capture_output=True,
                          cwd=prog_dir, timeout=60)
    mod = front_end((["--scale", scale] if scale else []) + ["../p.asn"], mod_dir)
    assert mod.stderr == b""
    assert mod.returncode == prog.returncode
    assert timeless(mod.stdout.decode()) == timeless(prog.stdout.decode())
    assert os.listdir(mod_dir) == os.listdir(prog_dir)
    if prog.returncode == 0:
        assert (mod_dir / "output.flow").read_bytes() == (prog_dir / "output.flow").read_bytes()


def test_input_and_output_choices(tmp_path):
    text = PROBLEMS["small"].encode()
    by_stdin = front_end(["-o", "named.flow"], tmp_path, text)
    assert by_stdin.returncode == 0
    dash = front_end(["-", "-o", "-"], tmp_path, text)
    assert dash.returncode == 0
    report = by_stdin.stdout.decode()
    flow = (tmp_path / "named.flow").read_text()
    assert timeless(dash.stdout.decode()) == timeless(report) + flow
    assert sorted(os.listdir(tmp_path)) == ["named.flow"]


def test_unwritable_result_file_keeps_the_earlier_one(tmp_path):
    os.mkdir(tmp_path / "out")
    r = front_end(["-o", "out"], tmp_path, PROBLEMS["small"].encode())
    assert r.returncode == 3
    assert r.stdout.decode().endswith('Can\'t write the result file "out".\n')
    assert sorted(os.listdir(tmp_path)) == ["out"]


def test_full_standard_output(tmp_path):
    with open("/dev/full", "wb") as full:
        r = subprocess.run([sys.executable, "-m", "asnsolve"], input=PROBLEMS["small"].encode(),
                           stdout=full, stderr=subprocess.PIPE, cwd=tmp_path, timeout=60)
    assert r.returncode == 4
    assert r.stderr == b""


@pytest.mark.parametrize("args", [["-h"], ["--help"]])
def test_help_answers_at_once(tmp_path, args):
    r = front_end(args, tmp_path)        # standard input left open: must not be read
    assert r.returncode == 0
    out = r.stdout.decode()
    for word in ["--scale", "-o FILE", "INFILE", "exit status", "p asn N M", "f I J -COST"]:
        assert word in out


def test_version_is_the_projects(tmp_path):
    cmake = (Path(__file__).resolve().parents[3] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(\w+ VERSION ([0-9.]+)", cmake).group(1)
    r = front_end(["--version"], tmp_path)
    assert r.returncode == 0 and r.stdout.decode() == f"python3 -m asnsolve {version}\n"
    assert asnsolve.__version__ == version


@pytest.mark.parametrize("args, complaint", [
    (["--scale", "1"], "--scale"),
    (["--scale", "x"], "--scale"),
    (["--scale", "nan"], "--scale"),
    (["--frobnicate"], "unrecognized"),
    (["no-such-file.asn"], "no-such-file.asn"),
    (["a.asn", "b.asn"], "unrecognized"),
])
def test_bad_options(tmp_path, args, complaint):
    r = front_end(args, tmp_path, b"")
    assert r.returncode == 2
    assert r.stdout == b""
    assert complaint in r.stderr.decode()


def test_file_size_limit_keeps_the_earlier_result(tmp_path):
    import resource

    side = 2000
    text = "".join([f"p asn {2 * side} {side}\n"] + [f"n {i}\n" for i in range(1, side + 1)]
                   + [f"a {i} {side + i} {i}\n" for i in range(1, side + 1)])
    (tmp_path / "output.flow").write_bytes(b"earlier\n")

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    r = subprocess.run([sys.executable, "-m", "asnsolve"], input=text.encode(), capture_output=True,
                       cwd=tmp_path, preexec_fn=limit, timeout=60)
    assert r.returncode == 3
    assert r.stdout.decode().endswith('Can\'t write the result file "output.flow".\n')
    assert os.listdir(tmp_path) == ["output.flow"]
    assert (tmp_path / "output.flow").read_bytes() == b"earlier\n"
