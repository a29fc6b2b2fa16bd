/* The written invariants of the refinement, for assert() in debug builds:
 * when a refine returns, every left-hand node is matched, the head of its
 * matching arc points back to it, the active stack is empty, and every node
 * is epsilon-optimal (to the factor of breaks_e_o).  A refinement that
 * stalled has stopped on purpose and is left to the exact solve.
 *
 * Each stored price is the nearest double to the one asked for, so a
 * matching arc may end up to half a unit in the last place of each of the
 * two prices compared further from the other arcs than exact arithmetic
 * allows: that much is granted.
 */
#include "solver.h"

#include <math.h>

static int node_e_optimal(const lhs_node *v)
{
  const lr_arc *held = matched_arc(v);
  long double rm = reduced(held);
  double p = fabs(arc_head(held)->price);
  for (const lr_arc *a = first_in(v); a != first_in(v + 1); a++) {
    long double rounding = ((long double)p + fabs(arc_head(a)->price)) * 0x1p-52L;
    if (breaks_e_o(reduced(a) - rm + rounding, epsilon))
      return 0;
  }
  return 1;
}

int refine_ended_sound(void)
{
  if (stalled)
    return 1;
  if (total_e || active->top != active->bottom)
    return 0;
  for (const lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (!matched_arc(v) || holder_of(arc_head(matched_arc(v))) != v || !node_e_optimal(v))
      return 0;
  return 1;
}
