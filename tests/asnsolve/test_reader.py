"""The problem text: every malformed input ends with its numbered message."""
import re

import pytest

from conftest import BANNER, DESC, stats

MESSAGES = {
    1001: "Can't read from the input file.",
    1002: "Not a correct assignment problem line.",
    1003: "Error reading a node descriptor from the input.",
    1004: "Error reading an arc descriptor from the input.",
    1005: "Unknown line type in the input",
    1006: "Inconsistent number of arcs in the input.",
    1007: "Parsing noncontiguous node ID numbers not implemented.",
    1009: "Node descriptor after the first arc descriptor in the input.",
    1010: "More node descriptors than nodes in the problem line.",
}

HEAD = "p asn 4 3\nn 1\nn 2\n"
LONG = "c" + "x" * 97            # 98 characters: one whole read


@pytest.mark.parametrize("text, code, banner", [
    ("", 1001, False),
    ("c only\nc comments\n", 1001, False),
    ("\np asn 2 1\n", 1002, False),
    ("\0p asn 2 1\n", 1002, False),
    ("p asm 2 1\n", 1002, False),
    ("p as 2 1\n", 1002, False),
    ("p asnx 2 1\n", 1002, False),
    ("q asn 2 1\n", 1002, False),
    ("p asn 2\n", 1002, False),
    ("p asn -2 1\n", 1002, False),
    ("p asn 2 -1\n", 1002, False),
    ("p asn 3000000000 1\n", 1002, False),   # %d keeps the low 32 bits: negative
    ("p asn 4 1\nn\n", 1003, False),
    ("p asn 4 1\nn x\n", 1003, False),
    ("p asn 4 1\nn 1\nn 3\n", 1007, False),
    ("p asn 4 1\nn 2\n", 1007, False),
    ("p asn 2 0\nn 1\nn 2\nn 3\n", 1010, False),
    ("p asn 4 1\na 1 3 5\n", 1004, True),     # no tail can lie in 1..0
    (HEAD + "a 1 3\n", 1004, True),
    (HEAD + "a 1 3 x\n", 1004, True),
    (HEAD + "a 0 3 5\n", 1004, True),
    (HEAD + "a -1 3 5\n", 1004, True),
    (HEAD + "a 3 3 5\n", 1004, True),
    (HEAD + "a 1 2 5\n", 1004, True),
    (HEAD + "a 1 5 5\n", 1004, True),
    (HEAD + "a 1 3 2147483648\n", 1004, True),
    (HEAD + "a 1 3 -2147483649\n", 1004, True),
    (HEAD + "a 1 3 99999999999999999999\n", 1004, True),
    (HEAD + "x\n", 1005, False),
    (HEAD + "p asn 4 3\n", 1005, False),
    (HEAD + " a 1 3 5\n", 1005, False),
    (HEAD + "a 1 3 5\na 2 4 1\na 1 4 2\na 2 3 1\n", 1006, True),
    (HEAD + "a 1 3 5\na 2 4 1\n", 1006, True),
    ("p asn 4 3\n", 1006, False),
    (HEAD + "a 1 3 5\nn 3\n", 1009, True),
    # reads of at most 98 characters; the rest of a line is a line of its own
    (LONG + "\np asn 2 1\n", 1002, False),
    ("p asn 2 1\n" + LONG + "x\n", 1005, False),
    (HEAD + "a 1 3" + " " * 93 + "5\na 2 4 1\na 1 4 2\n", 1004, True),
    (HEAD + "a 1 3\0 5\na 2 4 1\na 1 4 2\n", 1004, True),   # the read ends at a NUL
])
def test_malformed_input(run, text, code, banner):
    r = run(text)
    line = "Error while parsing the input: %s \n" % MESSAGES[code]
    assert r.stdout == DESC + "\n" + (BANNER + "\n" if banner else "") + line
    assert r.status == 1
    assert r.flow is None


@pytest.mark.parametrize("text", [
    "c c\n" + LONG[:-1] + "\np asn 4 3\nn 1\nn 2\na 1 3 5\na 2 4 1\na 1 4 2\n",
    "p asn 4 3\n\n\0junk\nc\nn 1\nn 2\nc x\na 1 3 5\n\na 2 4 1\na 1 4 2\n",
    "pasn4 3\nn 1\nn 2\na 1 3 5\na 2 4 1\na 1 4 2",                 # no final newline
    "p\tasn 4 3 junk\nn 1 2\nn 2\na 1 3 5 6\na 2 4 +1\na 1 4 2\n",
    # a 98-character comment is one read, its newline a blank line
    "p asn 4 3\n" + LONG + "\nn 1\nn 2\na 1 3 5\na 2 4 1\na 1 4 2\n",
    # the 99th character starts a read of its own
    "p asn 4 3\nn 1\nn 2\n" + LONG + "a 1 3 5\na 2 4 1\na 1 4 2\n",
])
def test_accepted_forms(run, text):
    r = run(text)
    assert r.status == 0, r.stdout
    assert stats(r.stdout)["cost"] == 6
    assert r.flow == ["f 1 3 -5", "f 2 4 -1"]


@pytest.mark.parametrize("text, cost", [
    ("p asn 2 1\nn 1\na 1 2 -2147483648\n", -2147483648),
    ("p asn 2 1\nn 1\na 1 2 2147483647\n", 2147483647),
])
def test_cost_range_edges(run, text, cost):
    r = run(text)
    assert r.status == 0
    assert stats(r.stdout)["cost"] == cost
    assert r.flow == ["f 1 2 %d" % -cost]


# A problem long enough that most of its arc lines are read by the quick path
# for lines of the plain form ("a TAIL HEAD COST", blanks, few digits): every
# other form, and every line in error, must still be read as the scanning
# path reads it.  Left-hand nodes 1..SIDE, right-hand SIDE+1..2·SIDE, all pairs.
SIDE = 24


def arc_cost(i, j):
    return (i * 7919 + j * 104729) % 2001 - 1000


def big_problem(form="a %d %d %d", by_head=False, replace=None, extra=""):
    pairs = [(i, j) for j in range(1, SIDE + 1) for i in range(1, SIDE + 1)] if by_head else \
            [(i, j) for i in range(1, SIDE + 1) for j in range(1, SIDE + 1)]
    arcs = [form % (i, SIDE + j, arc_cost(i, j)) for i, j in pairs]
    if replace:
        arcs[len(arcs) // 2] = replace
    head = "p asn %d %d\n" % (2 * SIDE, SIDE * SIDE) + "".join("n %d\n" % i for i in range(1, SIDE + 1))
    return head + "\n".join(arcs) + "\n" + extra


@pytest.fixture
def plain_run(run):
    r = run(big_problem())
    assert r.status == 0, r.stdout
    return r


@pytest.mark.parametrize("text", [
    big_problem("a\t%d\t%d\t%d"),
    big_problem("a %d %d %+d"),
    big_problem("a 000000000%d %d %d"),          # ten digits and more
    big_problem("a %d %d %d "),
    big_problem("a %d %d %d\r"),
    big_problem("a  %d   %d    %d"),
    big_problem("a%d %d %d"),
    big_problem(by_head=True),                   # the groups come interleaved
    big_problem("a %d\t%d %d", by_head=True),
    big_problem(extra="c the end\n"),
], ids=["tabs", "signs", "zeros", "trailing-blank", "cr", "blanks", "no-blank", "by-head", "by-head-tab",
        "comment"])
def test_forms_read_alike(run, plain_run, text):
    r = run(text)
    assert r.status == 0, r.stdout
    assert re.sub(TIMES, "", r.stdout) == re.sub(TIMES, "", plain_run.stdout)
    assert r.flow == plain_run.flow


TIMES = r"time +\S+ seconds|refines: +\S+%"


@pytest.mark.parametrize("line, code", [
    ("a 1 %d 2147483648" % (SIDE + 1), 1004),
    ("a 1 %d -2147483649" % (SIDE + 1), 1004),
    ("a 1 %d 99999999999" % (SIDE + 1), 1004),
    ("a 1000000000 %d 5" % (SIDE + 1), 1004),
    ("a 0 %d 5" % (SIDE + 1), 1004),
    ("a %d %d 5" % (SIDE + 1, SIDE + 1), 1004),
    ("a 1 %d 5" % (2 * SIDE + 1), 1004),
    ("a 1 %d" % (SIDE + 1), 1004),
    ("a 1 %d -" % (SIDE + 1), 1004),
    ("a 1 %d" % (SIDE + 1) + " " * 93 + "5", 1004),   # the cost falls in a read of its own
    ("a 1 %d\0 5" % (SIDE + 1), 1004),
    ("n 3", 1009),
    ("b 1 2 3", 1005),
])
def test_errors_amid_plain_lines(run, line, code):
    r = run(big_problem(replace=line))
    assert r.stdout == DESC + "\n" + BANNER + "\n" + "Error while parsing the input: %s \n" % MESSAGES[code]
    assert r.status == 1
    assert r.flow is None


def test_more_arcs_than_m_amid_plain_lines(run):
    r = run(big_problem(extra="a 1 %d 5\n" % (SIDE + 1) + "c " + "x" * 200 + "\n"))
    assert r.stdout.endswith("Error while parsing the input: %s \n" % MESSAGES[1006])
    assert r.status == 1
