/* The refine pass of the opt-in variant (price_update.c has its global
 * price updates).  Its rules differ from the plain refinement's in the
 * step, in what a refine keeps, in a node with a single arc (single_drop
 * below) and in where the refines end (arc_cost_step):
 *
 * A push lowers the price of its head only as far as the node's second
 * best arc, s - b, or by epsilon when the two are closer than that.  The
 * plain step lowers it by epsilon more, which leaves every matching arc
 * exactly epsilon above its node's second best: at the next, smaller
 * epsilon none of them is epsilon-optimal any more.  Here most matching
 * arcs end a refine at their node's least reduced cost.  A step still
 * lowers a price by epsilon at least, which bounds the steps of a refine
 * as before, and leaves its node epsilon-optimal.
 *
 * So a refine keeps every pair whose arc is still epsilon-optimal at the
 * new epsilon and starts from the other nodes alone.  That is sound:
 * prices only fall, so reduced costs only rise and a kept node's least
 * reduced cost can only rise too, while its own arc's head is lowered
 * only by the push that takes it from the node.  The refine ends, as the
 * plain one, with a complete epsilon-optimal matching.
 */
#include "solver.h"

#include <math.h>

/* A lower bound of v's least reduced cost: the cached values and next_best,
 * which bounds the rest (reduced costs only rise), or a scan of a node with
 * few arcs. */
static long double least_bound(const lhs_node *v)
{
  if (has_few_arcs(v))
    return least_reduced(v);
  long double least = next_best(v);
  for (int i = 0; i < NUM_BEST; i++) {
    long double r = best_reduced(v, i);
    if (r < least)
      least = r;
  }
  return least;
}

/* A node with a single arc lowers its head by single_drop epsilons: far
 * enough that its rivals mostly turn to other arcs at once.  The plain
 * step's (po_cost_thresh + 1) epsilons, some 2n(scale + 1), summed over the
 * refines take prices so far that their rounding defeats the final
 * certificate (1 to 4 arcs a node, costs up to 2^31: an exact re-solve
 * that took 70 % of the time). */
enum { single_drop = 100 };

/* The arc of least reduced cost b and the second value s, as the plain
 * step finds them (ties keep the earlier arc); a single arc has s - b =
 * single_drop epsilons. */
static lr_arc *candidate(lhs_node *v, long double *b, long double *s)
{
  if (has_few_arcs(v)) {
    scans++;
    lr_arc *cand = first_in(v);
    *b = reduced(cand);
    *s = *b + (long double)single_drop * epsilon;
    for (lr_arc *a = cand + 1; a != first_in(v + 1); a++) {
      long double r = reduced(a);
      if (*b > r) {
        *s = *b;
        *b = r;
        cand = a;
      } else if (*s > r) {
        *s = r;
      }
    }
    return cand;
  }
  long double r[NUM_BEST];
  int c = 0;
  for (int i = 0; i < NUM_BEST; i++) {
    r[i] = best_reduced(v, i);
    prefetch_holder(best_head(v, i));
  }
  *b = r[0];
  *s = INFINITY;
  for (int i = 1; i < NUM_BEST; i++)
    if (*b > r[i]) {
      *s = *b;
      *b = r[i];
      c = i;
    } else if (*s > r[i]) {
      *s = r[i];
    }
  if (*s > next_best(v)) {
    best_build(v);
    c = 0;
    *b = best_reduced(v, 0);
    *s = best_reduced(v, 1);
  } else {
    non_scans++;
  }
  return best_arc(v, c);
}

static void tight_push(lhs_node *v)
{
  long double b, s;
  lr_arc *cand = candidate(v, &b, &s);
  rhs_node *w = arc_head(cand);
  lhs_node *u = holder_of(w);
  if (u) {
    *active->top++ = u;
    set_matched(u, NULL);
  }
  count_push(u != NULL);
  set_matched(v, cand);
  set_holder(w, v);
  relabel(w, s - b > epsilon ? s - b : epsilon);
}

/* A refine that keeps every pair leaves the matching and the prices as
 * they were, and so does every refine after it while epsilon stays at
 * least the widest gap of a pair between its arc and its node's least
 * reduced cost: those are skipped, epsilon going straight to the last of
 * them.  (One to four arcs a node: most refines after the third keep
 * every pair.) */
static void skip_refines(long double widest)
{
  while (epsilon > min_epsilon) {
    double was = epsilon;
    update_epsilon();
    if (epsilon < widest) {
      epsilon = was;
      return;
    }
  }
}

void tight_refine(void)
{
  total_e = 0;
  long double widest = 0;
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++) {
    if (matched_arc(v)) {
      long double gap = reduced(matched_arc(v)) - least_bound(v);
      if (gap > epsilon) {
        set_holder(arc_head(matched_arc(v)), NULL);
        set_matched(v, NULL);
      } else if (gap > widest) {
        widest = gap;
      }
    }
    if (!matched_arc(v)) {
      *active->top++ = v;
      total_e++;
    }
  }
  if (!total_e)
    skip_refines(widest);
  uint64_t steps = 0, update_at = price_update_interval();
  while (total_e) {
    if (++steps == update_at)
      update_at = steps + price_update();
    tight_push(st_pop(active));
  }
}

static uint64_t gcd(uint64_t a, uint64_t b)
{
  while (b) {
    uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

/* The greatest common divisor of the arcs' cost differences (1 when all
 * costs are equal).  Every complete matching has one arc a left-hand
 * node, so two of them differ in cost by a multiple of it: a matching
 * epsilon-optimal for an epsilon below step / L (L left-hand nodes) is
 * least-cost, as one below 1 / L is when the step is 1.  Costs 1 or 10^8
 * thus need the refines down to about 10^8 / L only. */
double arc_cost_step(void)
{
  if (head_lr_arc == tail_lr_arc)
    return 1;
  /* The differences from any one cost have the same divisors as those
   * from the least, which differs from it by one of them: the first cost
   * will do, and the pass mostly ends after a few arcs. */
  int64_t first = (int64_t)head_lr_arc->cost;
  uint64_t g = 0;
  for (const lr_arc *a = head_lr_arc; a != tail_lr_arc && g != 1; a++) {
    int64_t d = (int64_t)a->cost - first;
    g = gcd(d < 0 ? (uint64_t)-d : (uint64_t)d, g);
  }
  return g ? (double)g : 1;
}

/* The variant's scale factor on equal sides when none is given.  A few
 * distinct costs leave little for the coarse refines to settle: their
 * prices mostly end up one cost level apart, which the final refine finds
 * as quickly from scratch (costs 1 or 10^8, 4096 per side: 60242
 * relabelings in 4 refines at 10, 11 thousand in one), while with many
 * costs the coarse refines pay for themselves (costs 0 to 10^5 in 8 values
 * far apart: 6 times slower in one).  So up to few_values distinct costs,
 * or all of them within grid_points steps of the least, the factor is the
 * power of 10 that takes epsilon from the largest cost to the final one at
 * once; otherwise it is the program's default, 10. */
enum { few_values = 5, grid_points = 8 };

double variant_scale(uint32_t largest)
{
  double seen[grid_points + 2];
  uint32_t count = distinct_costs(grid_points + 1, seen);
  if (count > grid_points + 1)
    return 10;
  /* Costs are 32-bit integers, so their doubles and differences are exact. */
  double low = count ? seen[0] : 0, high = low;
  for (uint32_t i = 1; i < count; i++) {
    low = seen[i] < low ? seen[i] : low;
    high = seen[i] > high ? seen[i] : high;
  }
  uint64_t g = 0;
  for (uint32_t i = 0; i < count; i++)
    g = gcd((uint64_t)(seen[i] - low), g);
  long double step = g ? (long double)g : 1;
  if (count > few_values && (long double)(uint64_t)(high - low) > grid_points * step)
    return 10;
  /* twice the ratio of the largest cost to the final epsilon, so that the
   * rounding of its division never leaves one refine more */
  long double ratio = (long double)largest * (uint32_t)(n + 1) / step;
  double scale = 10;
  while (scale < ratio)
    scale *= 10;
  return scale;
}
