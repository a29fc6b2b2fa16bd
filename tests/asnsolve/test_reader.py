"""The problem text: every malformed input ends with its numbered message."""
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
