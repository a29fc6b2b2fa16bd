/* The best-arc cache of a left-hand node: its three arcs of least reduced
 * cost, in ascending order with the earlier arc first on ties, and the least
 * value among its other arcs, next_best.
 *
 * The rule is a scan in arc order over extended-precision reduced costs
 * (best_build_all).  Short groups run it as best_build_short, the same rule
 * on values formed first, which is then quicker.  In a long group only the
 * few least arcs can matter: prefilter.c finds them in double precision and
 * the scan runs over those alone, with the same result bit for bit.
 */
#include "asnsolve.h"

#include <math.h>

/* The scan's state: the extended values of the entries of best, and how many
 * arcs it has been offered. */
typedef struct {
  long double r[NUM_BEST];
  uint32_t offered;
} best_scan;

/* Puts a into v's best list, before the first entry of strictly greater
 * reduced cost, so that ties keep arc order.  With a full list the last entry
 * drops out; its reduced cost is returned. */
static long double best_insert(lhs_node *v, best_scan *st, lr_arc *a, long double r)
{
  int full = st->offered >= NUM_BEST;
  long double dropped = full ? st->r[NUM_BEST - 1] : 0;
  int i = full ? NUM_BEST - 1 : (int)st->offered;
  for (; i > 0 && st->r[i - 1] > r; i--) {
    v->best[i] = v->best[i - 1];
    st->r[i] = st->r[i - 1];
  }
  v->best[i] = a;
  st->r[i] = r;
  return dropped;
}

/* The steps of the scan: the first three arcs fill the list, the fourth
 * sets next_best, and a later arc counts only below next_best. */
static inline void best_fill(lhs_node *v, best_scan *st, lr_arc *a)
{
  best_insert(v, st, a, reduced(a));
  st->offered++;
}

static inline void best_fourth(lhs_node *v, best_scan *st, lr_arc *a)
{
  long double r = reduced(a);
  v->next_best = (double)r;
  if (r < st->r[NUM_BEST - 1])
    v->next_best = (double)best_insert(v, st, a, r);
  st->offered++;
}

static inline void best_later(lhs_node *v, best_scan *st, lr_arc *a)
{
  long double r = reduced(a);
  if (r < v->next_best) {
    if (r < st->r[NUM_BEST - 1])
      v->next_best = (double)best_insert(v, st, a, r);
    else
      v->next_best = (double)r;
  }
}

static inline void best_offer(lhs_node *v, best_scan *st, lr_arc *a)
{
  if (st->offered < NUM_BEST)
    best_fill(v, st, a);
  else if (st->offered == NUM_BEST)
    best_fourth(v, st, a);
  else
    best_later(v, st, a);
}

void best_build_all(lhs_node *v)
{
  best_scan st = {{0}, 0};
  lr_arc *a = v->first_in, *end = (v + 1)->priced_out;
  for (; st.offered < NUM_BEST; a++)
    best_fill(v, &st, a);
  best_fourth(v, &st, a++);
  for (; a != end; a++)
    best_later(v, &st, a);
}

/* The scan of best_build_all over a short group, on the positions of the
 * arcs.  All values are formed first, so that the reads of the heads overlap
 * instead of waiting on the scan's branches, and the scan's four kinds of
 * step are one step with few branches.  Position k is a sentinel of value
 * +inf: the list starts as three sentinels, so the first three arcs are
 * inserted by the same step as later ones, and next_best starts there, so
 * the fourth arc always counts.  next_best only falls during the scan, so it
 * is always the double of the value at position nb. */
static void best_build_short(lhs_node *v, lr_arc *first, uint32_t k)
{
  long double r[short_group + 1];
  double d[short_group + 1];
  for (uint32_t j = 0; j < k; j++) {
    r[j] = reduced(first + j);
    d[j] = (double)r[j];
  }
  r[k] = INFINITY;
  d[k] = INFINITY;
  uint32_t i0 = k, i1 = k, i2 = k, nb = k;
  for (uint32_t j = 0; j < k; j++) {
    long double x = r[j];
    uint32_t counts = x < d[nb];
    uint32_t ins = counts & (x < r[i2]);
    uint32_t p = (r[i0] <= x) + (r[i1] <= x);   /* place in the list, if ins */
    nb = counts ? (ins ? i2 : j) : nb;
    i2 = ins ? (p == 2 ? j : i1) : i2;
    i1 = ins ? (p == 0 ? i0 : p == 1 ? j : i1) : i1;
    i0 = ins && p == 0 ? j : i0;
  }
  v->best[0] = first + i0;
  v->best[1] = first + i1;
  v->best[2] = first + i2;
  v->next_best = d[nb];
}

static void best_choose(lhs_node *v)
{
  lr_arc *first = v->first_in;
  uint32_t k = (uint32_t)((v + 1)->priced_out - first);
  if (k <= short_group) {
    best_build_short(v, first, k);
    return;
  }
  const uint32_t *positions;
  uint32_t count = prefilter(v, &positions);
  if (!count) {
    best_build_all(v);
    return;
  }
  best_scan st = {{0}, 0};
  for (uint32_t j = 0; j < count; j++)
    best_offer(v, &st, first + positions[j]);
}

void best_build(lhs_node *v)
{
  rebuilds++;
  best_choose(v);
  for (int i = 0; i < NUM_BEST; i++) {
    v->best_head[i] = v->best[i]->head;
    v->best_cost[i] = v->best[i]->cost;
  }
}
