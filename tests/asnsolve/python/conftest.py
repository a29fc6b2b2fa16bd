import os
import sys
from pathlib import Path

import pytest

# the benchmark's problem families, as generated there
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench" / "asn"))


@pytest.fixture
def solver():
    path = os.environ.get("ASNSOLVE")
    if not path:
        pytest.skip("ASNSOLVE names no solver binary")
    return path
