"""Whole runs: the report lines, "output.flow", the command line and the exit statuses."""
import os
import re
import subprocess

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import maximum_bipartite_matching

from conftest import BANNER, DESC, stats

NO_MATCHING = "No matching covers every node of the smaller side.\n"


def report(n, m, sc_f, cost, refines, relabelings, double_pushes, pushes, rebuilds, scans, non_scans):
    """The expected output, its two timing fields as patterns."""
    return re.escape(
        f"{DESC}\n{BANNER}\n|>  n = {n},  m = {m},  sc_f = {sc_f}\n"
        f"|>   cost {cost:17d},    time ") + r" +\d+\.\d{3}" + re.escape(
        f" seconds\n|>   {refines} refines:     ") + r"[0-9.e+-]+" + re.escape(
        f"%     {relabelings} relabelings\n"
        f"|>                   {double_pushes} double pushes, {pushes} pushes\n"
        f"|>   {rebuilds} list rebuilds, {scans} full scans, {non_scans} avoided scans\n{BANNER}\n")


@pytest.mark.parametrize("text, expected, flow", [
    # epsilon 7 -> 0.7, then min_epsilon 2/3: two refines of one single push each
    ("p asn 2 1\nn 1\na 1 2 7\n", report(2, 1, 10, 7, 2, 2, 0, 2, 0, 2, 0), ["f 1 2 -7"]),
    # all costs 0: one refine at min_epsilon 0.4.  Node 2 takes right node 1
    # (first of a tie), node 1 takes it back (a double push), node 2 moves on.
    ("p asn 4 3\nn 1\nn 2\na 1 3 0\na 2 3 0\na 2 4 0\n",
     report(4, 3, 10, 0, 1, 3, 1, 4, 0, 3, 0), ["f 1 3 -0", "f 2 4 -0"]),
    # the sign flip: -7 is written as 7
    ("p asn 2 1\nn 1\na 1 2 -7\n", report(2, 1, 10, -7, 2, 2, 0, 2, 0, 2, 0), ["f 1 2 7"]),
])
def test_small_problems(run, text, expected, flow):
    r = run(text)
    assert re.fullmatch(expected, r.stdout), r.stdout
    assert r.status == 0
    assert r.flow == flow


@pytest.mark.parametrize("text, refines", [
    # n = 4, largest cost 9: refines at 0.9 and at min_epsilon 0.4
    ("p asn 4 4\nn 1\nn 2\na 1 3 9\na 1 4 1\na 2 3 2\na 2 4 -9\n", 2),
    # n = 9, largest cost 100: refines at 10, 1 and then at min_epsilon
    ("p asn 9 4\nn 1\nn 2\nn 3\nn 4\na 1 5 100\na 2 6 1\na 3 7 2\na 4 8 3\n", 3),
])
def test_refine_count(run, text, refines):
    assert stats(run(text).stdout)["refines"] == refines


def test_numbering_of_swapped_sides(run):
    # three tail nodes and one head node: node 4 is the one left-hand node
    r = run("p asn 4 3\nn 1\nn 2\nn 3\na 1 4 3\na 2 4 1\na 3 4 2\n")
    assert stats(r.stdout)["cost"] == 1
    assert r.flow == ["f 1 3 -1"]      # left node 1 (input 4) to right node 2 (input 2)


@pytest.mark.parametrize("args, sc_f", [
    ([], "10"), (["2.5"], "2.5"), (["3x"], "3"), (["4", "junk", "more"], "4"), (["1.5"], "1.5"),
])
def test_scale_factor(run, args, sc_f):
    r = run("p asn 4 4\nn 1\nn 2\na 1 3 9\na 1 4 1\na 2 3 2\na 2 4 -9\n", *args)
    assert r.status == 0
    assert r.stdout.split("\n")[2] == f"|>  n = 4,  m = 4,  sc_f = {sc_f}"
    assert stats(r.stdout)["cost"] == 0


@pytest.mark.parametrize("arg", ["x", "", "1", "0.5", "0", "-2", "inf", "nan"])
def test_bad_scale_factor(run, solver, arg):
    r = run("p asn 2 1\nn 1\na 1 2 7\n", arg)
    # reported only once the whole input has been read
    assert r.stdout == f"{DESC}\n{BANNER}\nUsage: {solver} [ scale [ update thresh [ price out thresh ] ] ]\n"
    assert r.status == 1
    assert r.flow is None
    r = run("p asn 2 1\nn 1\nx\n", arg)
    assert r.stdout.endswith("Error while parsing the input: Unknown line type in the input \n")


@pytest.mark.parametrize("text", [
    "p asn 4 2\nn 1\nn 2\na 1 3 5\na 2 3 1\n",             # both only to node 3
    "p asn 4 1\nn 1\nn 2\na 1 3 5\n",                       # node 2 has no arc
    "p asn 4 0\nn 1\nn 2\n",
    "p asn 5 3\nn 1\nn 2\nn 3\na 1 4 1\na 2 4 2\na 3 4 3\n",   # swapped: node 5 has no arc
    # 300 nodes with 8 arcs each into 299 of 310 right-hand nodes
    "p asn 610 2400\n" + "".join(f"n {i}\n" for i in range(1, 301)) + "".join(
        f"a {i} {301 + (i * 7 + j * 13) % 299} {(i * j) % 1000 - 500}\n"
        for i in range(1, 301) for j in range(8)),
], ids=["shared-node", "bare-node", "no-arcs", "swapped-bare-node", "hall-300"])
def test_no_complete_matching(run, text):
    r = run(text)
    assert r.stdout.endswith("|>  n = %s,  m = %s,  sc_f = 10\n" % tuple(text.split()[2:4]) + NO_MATCHING)
    assert r.status == 2
    assert r.flow is None


@pytest.mark.parametrize("args", [[], ["--price-updates"]], ids=["default", "variant"])
@pytest.mark.parametrize("side, most_arcs, seed", [(300, 2, 1), (300, 3, 2), (2000, 2, 3), (2000, 3, 4), (2000, 4, 5)])
def test_complete_matching_exactly_when_scipy_finds_one(run, side, most_arcs, seed, args):
    # 1 to most_arcs random arcs a node, one of them to a planted partner but
    # for a few nodes: with and without a complete matching, with long
    # augmenting paths, which leave some of the check until the refines have
    # run for long.  The feasibility check against SciPy's maximum matching.
    rng = np.random.default_rng(seed)
    for trial in range(8):
        per_tail = rng.integers(1, most_arcs + 1, side)
        tails = np.repeat(np.arange(side), per_tail)
        heads = rng.integers(0, side, tails.size)
        partner = rng.permutation(side)
        partner[rng.choice(side, trial // 2, replace=False)] = rng.integers(0, side, trial // 2)
        heads[np.cumsum(per_tail) - per_tail + rng.integers(0, per_tail)] = partner
        graph = csr_matrix((np.ones(tails.size), (tails, heads)), shape=(side, side))
        complete = bool((maximum_bipartite_matching(graph, perm_type="column") >= 0).all())
        text = f"p asn {2 * side} {tails.size}\n" + "".join(f"n {i + 1}\n" for i in range(side)) + "".join(
            f"a {t + 1} {side + h + 1} {c}\n" for t, h, c in zip(tails, heads, rng.integers(0, 100, tails.size)))
        r = run(text, *args)
        assert r.status == (0 if complete else 2), (trial, r.stdout)
        assert r.stdout.endswith(NO_MATCHING) != complete


def test_empty_problem(run):
    r = run("p asn 3 0\n")          # no tail node: nothing to match
    assert r.status == 0
    assert stats(r.stdout)["cost"] == 0
    assert r.flow == []


def test_unwritable_result_file(run, tmp_path):
    os.mkdir(tmp_path / "output.flow")
    r = run("p asn 2 1\nn 1\na 1 2 7\n")
    assert r.stdout.endswith(BANNER + "\nCan't write the result file \"output.flow\".\n")
    assert r.status == 3


def test_time_is_in_seconds(run):
    # a problem taking a good part of a second: the printed time is solver
    # CPU time, at most the process's whole user time
    import random
    rnd = random.Random(5)
    side = 300
    lines = [f"p asn {2 * side} {side * side}\n"] + [f"n {i}\n" for i in range(1, side + 1)]
    lines += [f"a {i} {side + j} {rnd.randint(0, 10 ** 6)}\n"
              for i in range(1, side + 1) for j in range(1, side + 1)]
    r = run("".join(lines), "1.02")
    st = stats(r.stdout)
    assert 0 < st["time"] <= r.utime + 0.02


@pytest.mark.parametrize("text, cost, flow", [
    # the least cost leaves right node 3 free
    ("p asn 3 2\nn 1\na 1 2 0\na 1 3 50\n", 0, ["f 1 2 -0"]),
    ("p asn 3 2\nn 1\nn 2\na 1 3 0\na 2 3 50\n", 0, ["f 1 2 -0"]),
    ("p asn 5 4\nn 1\nn 2\na 1 3 0\na 1 4 40\na 2 4 1\na 2 5 60\n", 1, ["f 1 3 -0", "f 2 4 -1"]),
])
def test_unbalanced_least_cost(run, text, cost, flow):
    r = run(text)
    assert stats(r.stdout)["cost"] == cost
    assert r.flow == flow


def test_links_only_the_c_library(solver):
    if os.environ.get("ASNSOLVE_SANITIZED"):
        pytest.skip("the sanitizer runtimes are linked in")
    dyn = subprocess.run(["readelf", "-d", solver], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dyn)
    assert needed and set(needed) <= {"libc.so.6", "libm.so.6"}, needed
