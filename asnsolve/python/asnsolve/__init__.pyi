# The types of the package asnsolve, for mypy and editors.
from typing import Any, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
__all__ = ["linear_sum_assignment", "min_weight_full_bipartite_matching", "solve", "Result"]

_Indices = npt.NDArray[np.intp]
# A scipy.sparse matrix or array of any format: SciPy ships no types.
_Sparse = Any

class Result:
    matching: Tuple[_Indices, _Indices]
    arcs: _Indices
    cost: int
    refines: int
    relabelings: int
    double_pushes: int
    pushes: int
    rebuilds: int
    scans: int
    avoided_scans: int
    def __init__(self, row_ind: _Indices, col_ind: _Indices, arcs: _Indices, cost: int,
                 stats: Tuple[int, ...]) -> None: ...

def linear_sum_assignment(cost_matrix: npt.ArrayLike, maximize: bool = ...) -> Tuple[_Indices, _Indices]: ...
def min_weight_full_bipartite_matching(biadjacency_matrix: _Sparse,
                                       maximize: bool = ...) -> Tuple[_Indices, _Indices]: ...
def solve(left: int, right: int, tails: npt.ArrayLike, heads: npt.ArrayLike, costs: npt.ArrayLike,
          scale: Union[float, int] = ...) -> Result: ...
