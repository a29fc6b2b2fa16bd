"""A short demonstration of the asnsolve package: SciPy's calls, in-process."""

import numpy as np

import asnsolve

cost = np.array([[4, 1, 3], [2, 0, 5], [3, 2, 2]])
rows, cols = asnsolve.linear_sum_assignment(cost)
print("linear_sum_assignment:", list(zip(rows.tolist(), cols.tolist())),
      "cost", int(cost[rows, cols].sum()))

result = asnsolve.solve(2, 3, [0, 0, 1, 1], [0, 2, 1, 2], [5, 1, 4, 7])
print("solve: arcs", result.arcs.tolist(), "cost", result.cost,
      "in", result.refines, "refines")
