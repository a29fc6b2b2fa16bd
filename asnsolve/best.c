/* The best-arc cache of a left-hand node: its three arcs of least reduced
 * cost, in ascending order with the earlier arc first on ties, and the least
 * value among its other arcs, next_best.
 *
 * The rule is a scan in arc order over extended-precision reduced costs
 * (best_build_all).  Short groups run it as best_build_short, on values
 * formed first, mostly without a branch: over the doubles of the values as
 * integers, falling back to the extended values where the doubles cannot
 * decide (best_build_keys).  In a long group only the few least arcs can
 * matter: prefilter.c finds them in double precision and the scan runs over
 * those alone, with the same result bit for bit.
 */
#include "solver.h"

#include <math.h>

/* The scan's state: the list so far, the extended values of its entries,
 * next_best, and how many arcs it has been offered. */
typedef struct {
  lr_arc *best[NUM_BEST];
  long double r[NUM_BEST];
  double next_best;
  uint32_t offered;
} best_scan;

/* v's list entry from the arcs found. */
static void best_store(lhs_node *v, lr_arc *const *best, double next)
{
  best_list *l = best_of(v);
  for (int i = 0; i < NUM_BEST; i++) {
    l->at[i] = (uint32_t)(best[i] - first_in(v));
    l->head[i] = best[i]->head;
    l->cost[i] = best[i]->cost;
  }
  l->next_best = next;
}

/* Puts a into the best list, before the first entry of strictly greater
 * reduced cost, so that ties keep arc order.  With a full list the last entry
 * drops out; its reduced cost is returned. */
static long double best_insert(best_scan *st, lr_arc *a, long double r)
{
  int full = st->offered >= NUM_BEST;
  long double dropped = full ? st->r[NUM_BEST - 1] : 0;
  int i = full ? NUM_BEST - 1 : (int)st->offered;
  for (; i > 0 && st->r[i - 1] > r; i--) {
    st->best[i] = st->best[i - 1];
    st->r[i] = st->r[i - 1];
  }
  st->best[i] = a;
  st->r[i] = r;
  return dropped;
}

/* The steps of the scan: the first three arcs fill the list, the fourth
 * sets next_best, and a later arc counts only below next_best. */
static inline void best_fill(best_scan *st, lr_arc *a)
{
  best_insert(st, a, reduced(a));
  st->offered++;
}

static inline void best_fourth(best_scan *st, lr_arc *a)
{
  long double r = reduced(a);
  st->next_best = (double)r;
  if (r < st->r[NUM_BEST - 1])
    st->next_best = (double)best_insert(st, a, r);
  st->offered++;
}

static inline void best_later(best_scan *st, lr_arc *a)
{
  long double r = reduced(a);
  if (r < st->next_best) {
    if (r < st->r[NUM_BEST - 1])
      st->next_best = (double)best_insert(st, a, r);
    else
      st->next_best = (double)r;
  }
}

static inline void best_offer(best_scan *st, lr_arc *a)
{
  if (st->offered < NUM_BEST)
    best_fill(st, a);
  else if (st->offered == NUM_BEST)
    best_fourth(st, a);
  else
    best_later(st, a);
}

void best_build_all(lhs_node *v)
{
  best_scan st = {{0}, {0}, 0, 0};
  lr_arc *a = first_in(v), *end = first_in(v + 1);
  for (; st.offered < NUM_BEST; a++)
    best_fill(&st, a);
  best_fourth(&st, a++);
  for (; a != end; a++)
    best_later(&st, a);
  best_store(v, st.best, st.next_best);
}

/* The scan of best_build_all over a short group, on the positions of the
 * arcs, in extended precision.  All values are formed first, so that the reads of the heads overlap
 * instead of waiting on the scan's branches, and the scan's four kinds of
 * step are one step with few branches.  Position k is a sentinel of value
 * +inf: the list starts as three sentinels, so the first three arcs are
 * inserted by the same step as later ones, and next_best starts there, so
 * the fourth arc always counts.  next_best only falls during the scan, so it
 * is always the double of the value at position nb. */
static void best_build_extended(lhs_node *v, lr_arc *first, uint32_t k)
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
    uint32_t p = (r[i0] <= x) + (r[i1] <= x); /* place in the list, if ins */
    nb = counts ? (ins ? i2 : j) : nb;
    i2 = ins ? (p == 2 ? j : i1) : i2;
    i1 = ins ? (p == 0 ? i0 : p == 1 ? j : i1) : i1;
    i0 = ins && p == 0 ? j : i0;
  }
  lr_arc *best[NUM_BEST] = {first + i0, first + i1, first + i2};
  best_store(v, best, d[nb]);
}

/* Doubles in an integer order in which neighbours differ by 1; both zeros
 * map to 0. */
static inline int64_t double_key(double x)
{
  int64_t bits;
  memcpy(&bits, &x, sizeof bits);
  int64_t sign = bits >> 63;
  return ((bits & INT64_MAX) ^ sign) - sign;
}

static inline uint64_t least64(uint64_t x, uint64_t y)
{
  return x < y ? x : y;
}

static inline uint64_t most64(uint64_t x, uint64_t y)
{
  return x < y ? y : x;
}

/* The scan of a short group without a branch, on integers.  Each arc's
 * double d (its extended value x rounded) becomes a key: its double_key
 * above the group's least, capped at a window, then a bit telling whether
 * x is no double, then the arc's position.  Keys are distinct and follow
 * the doubles, equal doubles in position order; the four least keys are
 * kept as each key moves into the list as the lesser of it and an entry,
 * the entry moving on.
 *
 * That is the extended scan's list wherever the doubles decide: d < e gives
 * x < y, and x < e for next_best e, as rounding keeps order, and arcs of
 * one double whose values are all doubles are equal.  Arcs of one double
 * form one run in either order, so the lists can differ only within the run
 * of a double in the list that two arcs or more hold, one of them with a
 * value that is no double (where the extended scan's test against
 * next_best, a double, departs from the order of the values, it does so on
 * such a run too).  It gives up (returns 0) on such a run, and when the
 * fourth least lies outside the window, where keys no longer follow the
 * doubles. */
enum { window_bits = 58 };

static int best_build_keys(lhs_node *v, lr_arc *first, uint32_t k)
{
  int64_t key[short_group];
  uint64_t sort[short_group];
  double d[short_group];
  uint32_t inexact[short_group];
  int64_t least = INT64_MAX;
  for (uint32_t j = 0; j < k; j++) {
    long double x = reduced(first + j);
    d[j] = (double)x;
    key[j] = double_key(d[j]);
    inexact[j] = x != d[j];
    least = key[j] < least ? key[j] : least;
  }
  const uint64_t top = ((uint64_t)1 << window_bits) - 1;
  for (uint32_t j = 0; j < k; j++)
    sort[j] = least64((uint64_t)key[j] - (uint64_t)least, top) << 5 | inexact[j] << 4 | j;
  uint64_t e0 = UINT64_MAX, e1 = UINT64_MAX, e2 = UINT64_MAX, e3 = UINT64_MAX;
  for (uint32_t j = 0; j < k; j++) {
    uint64_t x = sort[j], y;
    y = most64(e0, x);
    e0 = least64(e0, x);
    x = most64(e1, y);
    e1 = least64(e1, y);
    y = most64(e2, x);
    e2 = least64(e2, x);
    e3 = least64(e3, y);
  }
  if (e3 >> 5 == top)
    return 0;
  /* The runs of the entries' doubles: all arcs of a double other than the
   * fourth's are in the list, next to each other; the fourth's are counted. */
  uint64_t shared = 0, unsure = 0;
  for (uint32_t j = 0; j < k; j++) {
    uint64_t same = (sort[j] ^ e3) < 32;
    shared += same;
    unsure |= same & sort[j] >> 4;
  }
  unsure &= -(uint64_t)(shared > 1);
  unsure |= ((e0 ^ e1) < 32) & ((e0 | e1) >> 4);
  unsure |= ((e1 ^ e2) < 32) & ((e1 | e2) >> 4);
  if (unsure & 1)
    return 0;
  lr_arc *best[NUM_BEST] = {first + (e0 & 15), first + (e1 & 15), first + (e2 & 15)};
  best_store(v, best, d[e3 & 15]);
  return 1;
}

static void best_build_short(lhs_node *v, lr_arc *first, uint32_t k)
{
  if (!best_build_keys(v, first, k))
    best_build_extended(v, first, k);
}

static void best_choose(lhs_node *v)
{
  lr_arc *first = first_in(v);
  uint32_t k = (uint32_t)(first_in(v + 1) - first);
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
  best_scan st = {{0}, {0}, 0, 0};
  for (uint32_t j = 0; j < count; j++)
    best_offer(&st, first + positions[j]);
  best_store(v, st.best, st.next_best);
}

void best_build(lhs_node *v)
{
  rebuilds++;
  best_choose(v);
}
