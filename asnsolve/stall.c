/* Prices too large for a double to hold a step of epsilon.
 *
 * Prices only fall, and a node whose other arcs are far dearer (a node with a
 * single arc above all) lowers its head by some 2n(scale + 1) epsilons in
 * every refine.  Summed over the refines that can take a price to n^2 C times
 * min_epsilon and more.  There two things go wrong:
 *   - a relabel by epsilon stores the same double again, and two nodes that
 *     tie over that head take it from each other for ever (a stall);
 *   - a relabel stores a price up to half a unit of its last place away from
 *     the one asked for, so a matching arc may end more than epsilon above
 *     its node's least reduced cost, and the last epsilon no longer proves
 *     the matching least-cost.
 * A stall ends the refinement at once (relabel in solver.h).  After the
 * last refine the final prices are asked to certify the matching: with
 * reduced costs r under any prices, and every right-hand node matched (the
 * balanced problem of unbalanced.c when the sides differ), a matching M
 * against any complete matching M' has
 *   cost(M) - cost(M') = sum over v of r(v, M(v)) - r(v, M'(v))  <=  gap,
 * the gap being the sum over v of r(v, M(v)) minus v's least reduced cost,
 * since the prices of the right-hand nodes add up to the same sum under both.
 * Costs are integers, so a gap below 1 proves M least-cost (below the step
 * of the costs, cost_step, when the variant knows it).  Epsilon-
 * optimality at min_epsilon bounds the gap by n / (n + 1) in exact arithmetic,
 * which is why the refinement certifies itself whenever its rounding stays
 * small.  When the refinement stalled or its prices cannot certify, the
 * problem is solved again in exact integers (exact.c).
 */
#include "solver.h"

#include <math.h>

/* The gap is summed in extended precision; the bound on its rounding error
 * takes 2^-60 of every magnitude summed and of the gap once per node, well
 * above the 2^-64 that each operation can lose. */
int prices_certify(void)
{
  long double gap = 0, size = 0;
  uint64_t terms = 0;
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++) {
    if (!matched_arc(v))
      return 0;
    long double least = least_reduced(v);
    gap += reduced(matched_arc(v)) - least;
    size += fabsl(reduced(matched_arc(v))) + fabsl(least);
    terms++;
  }
  if (unbalanced) {
    gap += shadow_slack(&size);
    terms += (uint64_t)(tail_rhs_node - head_rhs_node);
  }
  long double error = (size + (long double)terms * gap) * 0x1p-60L;
  return gap + error < cost_step;
}
