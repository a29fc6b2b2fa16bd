import sys
from pathlib import Path

# the benchmark's problem families, as generated there
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench" / "asn"))
