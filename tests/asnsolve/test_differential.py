"""Wherever the refinement ends as it always did, nothing changes: statistics,
exit status and "output.flow" byte for byte as the reference outputs in
golden.json (made by golden.py with the program before the stall mend, on
problems of every benchmark family, several scale factors included)."""
import json

import pytest

import golden

CASES = dict((name, (text, args)) for name, text, args in golden.cases())
REFERENCE = json.loads(golden.GOLDEN.read_text())


def test_every_case_has_a_reference():
    assert set(CASES) == set(REFERENCE)


@pytest.mark.parametrize("name", sorted(REFERENCE))
def test_same_as_reference(solver, name):
    text, args = CASES[name]
    data = text()
    expected = REFERENCE[name]
    assert golden.digest(data) == expected["problem"], "the generator no longer makes the same problem"
    assert golden.run(solver, data, args) == expected
