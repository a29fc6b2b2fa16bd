/* The best-arc cache of a left-hand node: its three arcs of least reduced
 * cost, in ascending order with the earlier arc first on ties, and the least
 * value among its other arcs, next_best.
 *
 * The rule is a scan in arc order over extended-precision reduced costs
 * (best_build_all).  In a long group only the few least arcs can matter, so
 * best_build finds them in double precision and runs the same scan over
 * those alone.  A rebuild mostly need not even read every arc's head: the
 * values of the last build are lower bounds of the present ones (floors), and
 * only arcs whose floor is low enough are read again.  Short groups are
 * scanned in full, which is then quicker (best_build_short, the same rule
 * on values formed first).  Why the result of a long group is the same bit
 * for bit:
 *
 * Let C be the arcs whose double reduced cost is at most the fourth least
 * double value m4 (so C has at least four arcs), and X the least double value
 * above m4.  A double and an extended reduced cost are each the exact
 * difference e rounded to nearest in its own precision, and rounding is
 * monotone.  So an arc of C has e <= D1 = nextup(m4) (a larger e would round
 * to at least D1 > m4), and any other arc has e >= D2 = nextdown(X).  When
 * D1 < D2, and as D1 and D2 are doubles, hence extended values too, the
 * extended value c of an arc of C and x of an arc outside it satisfy
 * c <= D1 < D2 <= x, (double)c <= D1 and (double)x >= D2: x is above c and
 * above (double)c, and c is below (double)x.  The scan compares an arc's
 * value with the extended values in best and with next_best, a double made
 * from one of them.  So an arc outside C can only fill entries that arcs of C
 * have not reached yet; it is pushed out by them and never decides a
 * comparison between them.  The scan over every arc thus ends as the scan
 * over C alone.  When D1 < D2 fails (values a few units of the last place
 * apart), best_build scans every arc.
 */
#include "asnsolve.h"

#include <emmintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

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

/* Groups up to short_group arcs are scanned in full. */
enum { lanes = 8, short_group = 16 };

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

/* floor_rd[i]: a lower bound of the double reduced cost of arc i, the
 * value it had when a build last computed it (prices only fall, so reduced
 * costs only rise), rounded down to a float to halve what a rebuild reads;
 * -inf before its group's first build.  For the group being built: value,
 * the present double values by position, known for the picked positions, and
 * pick. */
static float *floor_rd;
static double *value;
static uint32_t *pick;

void best_destroy(void)
{
  free(floor_rd);
  free(value);
  free(pick);
  floor_rd = NULL;
  value = NULL;
  pick = NULL;
}

/* Only a problem with a long group needs them. */
void best_create(void)
{
  size_t longest = 0;
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if ((size_t)((v + 1)->priced_out - v->first_in) > longest)
      longest = (size_t)((v + 1)->priced_out - v->first_in);
  best_destroy();
  if (longest <= short_group)
    return;
  floor_rd = malloc(((size_t)m + 1) * sizeof *floor_rd);
  value = malloc((longest + 1) * sizeof *value);
  pick = malloc((longest + 1) * sizeof *pick);
  if (!floor_rd || !value || !pick)
    out_of_memory();
  for (uint32_t i = 0; i < m; i++)
    floor_rd[i] = -INFINITY;
}

static inline double value_of(const lr_arc *a)
{
  return a->cost - a->head->price;
}

/* The largest float at or below x. */
static inline float float_below(double x)
{
  float f = (float)x;
  if ((double)f > x) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    bits = f > 0 ? bits - 1 : f < 0 ? bits + 1 : 0x80000001u;
    memcpy(&f, &bits, sizeof f);
  }
  return f;
}

static inline double least(double x, double y)
{
  return x < y ? x : y;
}

/* Adds x to the four least values seen, s ascending. */
static inline void least4_add(double *s, double x)
{
  for (int j = 0; j < 4; j++) {
    double lo = least(s[j], x);
    x = s[j] < x ? x : s[j];
    s[j] = lo;
  }
}

/* Puts into pick the positions whose floor is at most t, in order: a floor
 * is at most t exactly when it is at most the largest float at or below t.
 * Eight at a time, four to a register, as few blocks hold one. */
static uint32_t collect(const float *lb, uint32_t k, double t)
{
  const __m128 tt = _mm_set1_ps(float_below(t));
  uint32_t count = 0, i = 0;
  for (; k - i >= lanes; i += lanes) {
    const float *r = lb + i;
    if (_mm_movemask_ps(_mm_or_ps(_mm_cmple_ps(_mm_loadu_ps(r), tt), _mm_cmple_ps(_mm_loadu_ps(r + 4), tt))))
      for (int j = 0; j < lanes; j++) {
        pick[count] = i + (uint32_t)j;
        count += r[j] <= t;
      }
  }
  for (; i < k; i++) {
    pick[count] = i;
    count += lb[i] <= t;
  }
  return count;
}

/* The least value over t. */
static double least_over(const double *lb, uint32_t k, double t)
{
  double over[lanes];
  for (int j = 0; j < lanes; j++)
    over[j] = INFINITY;
  uint32_t i = 0;
  for (; k - i >= lanes; i += lanes)
    for (int j = 0; j < lanes; j++)
      over[j] = least(over[j], lb[i + j] > t ? lb[i + j] : INFINITY);
  for (int j = 0; i < k; i++, j++)
    over[j] = least(over[j], lb[i] > t ? lb[i] : INFINITY);
  double x = INFINITY;
  for (int j = 0; j < lanes; j++)
    x = least(x, over[j]);
  return x;
}

/* Doubles in an integer order in which neighbours differ by 1; both zeros
 * map to 0. */
static int64_t order_key(double x)
{
  int64_t bits;
  memcpy(&bits, &x, sizeof bits);
  return bits < 0 ? -(bits & INT64_MAX) : bits;
}

/* nextup(m4) < nextdown(x): two doubles or more lie between them. */
static int separated(double m4, double x)
{
  return order_key(x) >= order_key(m4) + 3;
}

/* From picked arcs whose values are known, among them every arc of C:
 * keeps in pick the arcs of C, sets *m4 and sets *above to the least picked
 * value over m4. */
static uint32_t narrow(const double *lb, uint32_t count, double *m4, double *above)
{
  *above = INFINITY;
  double s[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
  for (uint32_t j = 0; j < count; j++)
    least4_add(s, lb[pick[j]]);
  uint32_t in_c = 0;
  for (uint32_t j = 0; j < count; j++) {
    double r = lb[pick[j]];
    pick[in_c] = pick[j];
    in_c += r <= s[3];
    *above = least(*above, r > s[3] ? r : INFINITY);
  }
  *m4 = s[3];
  return in_c;
}

/* C from the current values of every arc.  Each lane's least value belongs
 * to a different arc, so four arcs or more lie at or below the fourth least
 * of the lanes, and m4 does too. */
static uint32_t select_all(const lr_arc *first, float *lb, uint32_t k, double *m4, double *above)
{
  double lane[lanes];
  for (int j = 0; j < lanes; j++)
    lane[j] = INFINITY;
  uint32_t i = 0;
  for (; k - i >= lanes; i += lanes)
    for (int j = 0; j < lanes; j++) {
      value[i + j] = value_of(first + i + j);
      lb[i + j] = float_below(value[i + j]);
      lane[j] = least(lane[j], value[i + j]);
    }
  for (int j = 0; i < k; i++, j++) {
    value[i] = value_of(first + i);
    lb[i] = float_below(value[i]);
    lane[j] = least(lane[j], value[i]);
  }
  double s[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
  for (int j = 0; j < lanes; j++)
    least4_add(s, lane[j]);
  uint32_t in_c = narrow(value, collect(lb, k, s[3]), m4, above);
  *above = least(*above, least_over(value, k, s[3]));
  return in_c;
}

/* The double three places above x (or +inf): with m4 <= x, the pair m4 and
 * the result passes the separation test. */
static double three_up(double x)
{
  int64_t key = order_key(x) + 3, top = order_key(INFINITY);
  key = key < top ? key : top;
  int64_t bits = key < 0 ? (-key | INT64_MIN) : key;
  memcpy(&x, &bits, sizeof x);
  return x;
}

/* C from the floors, after a first build.  Four arcs at or below t, the
 * largest current value in best, bound m4 by t; only arcs whose floor is at
 * most u, three doubles above t, can lie at or below u, and all others
 * lie above u, which is then their bound in the separation test.  0 when
 * fewer than four arcs are found at or below t. */
static uint32_t select_again(const lhs_node *v, const lr_arc *first, float *lb, uint32_t k, double *m4,
                             double *above)
{
  double t = value_of(v->best[0]);
  for (int j = 1; j < NUM_BEST; j++)
    t = value_of(v->best[j]) > t ? value_of(v->best[j]) : t;
  double u = three_up(t);
  uint32_t count = collect(lb, k, u), kept = 0, low = 0;
  for (uint32_t j = 0; j < count; j++) {
    double r = value_of(first + pick[j]);
    value[pick[j]] = r;
    lb[pick[j]] = float_below(r);
    pick[kept] = pick[j];
    kept += r <= u;
    low += r <= t;
  }
  if (low < 4)
    return 0;
  uint32_t in_c = narrow(value, kept, m4, above);
  *above = least(*above, u);
  return in_c;
}

static void best_choose(lhs_node *v)
{
  lr_arc *first = v->first_in;
  uint32_t k = (uint32_t)((v + 1)->priced_out - first);
  if (k <= short_group) {
    best_build_short(v, first, k);
    return;
  }
  float *lb = floor_rd + (first - head_lr_arc);
  double m4, above;
  uint32_t in_c = lb[0] == -INFINITY ? 0 : select_again(v, first, lb, k, &m4, &above);
  if (!in_c)
    in_c = select_all(first, lb, k, &m4, &above);
  /* above is at most the least value over m4, which keeps the test sound. */
  if (!separated(m4, above)) {
    best_build_all(v);
    return;
  }
  best_scan st = {{0}, 0};
  for (uint32_t j = 0; j < in_c; j++)
    best_offer(v, &st, first + pick[j]);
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
