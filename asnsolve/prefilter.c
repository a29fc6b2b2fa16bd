/* The prefilter of best_build for long groups: it finds, in double
 * precision, the few arcs of a group that can end in best[] or decide
 * next_best, so that the exact scan of best.c runs over those alone.
 *
 * What is filtered
 *
 * Let C be the arcs whose double reduced cost is at most the fourth least
 * double value m4 of the group (so C has at least four arcs), and X the
 * least double value above m4.  The prefilter hands the positions of C, in
 * arc order, to the scan and drops every other arc.  A rebuild mostly need
 * not even read every arc's head to find C: the double values of the last
 * build are lower bounds of the present ones (prices only fall, so reduced
 * costs only rise), kept rounded down to floats to halve what a rebuild
 * reads (value_floor), and only arcs whose floor is low enough are read
 * again; the least floor of each cache line of floors (block_floor) spares
 * reading the lines that hold none low enough.
 *
 * Why the result is the same
 *
 * A double and an extended reduced cost are each the exact difference e
 * rounded to nearest in its own precision, and rounding is monotone.  So an
 * arc of C has e <= D1 = nextup(m4) (a larger e would round to at least
 * D1 > m4), and any other arc has e >= D2 = nextdown(X).  When D1 < D2, and
 * as D1 and D2 are doubles, hence extended values too, the extended value c
 * of an arc of C and x of an arc outside it satisfy c <= D1 < D2 <= x,
 * (double)c <= D1 and (double)x >= D2: x is above c and above (double)c,
 * and c is below (double)x.  The scan compares an arc's value with the
 * extended values in best and with next_best, a double made from one of
 * them.  So an arc outside C can only fill entries that arcs of C have not
 * reached yet; it is pushed out by them and never decides a comparison
 * between them.  The scan over every arc thus ends as the scan over C alone.
 *
 * When it falls back
 *
 * When D1 < D2 fails (values a few units of the last place apart), the
 * prefilter finds nothing and best_build scans every arc.  When the floors
 * do not show four arcs at or below the present best values (a first build,
 * or best values that rose past the floors of others), C is found from the
 * present values of every arc, which also renews every floor.
 */
#include "solver.h"

#include <emmintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

/* value_floor[i]: a lower bound of the double reduced cost of arc i, the
 * value it had when a build last computed it, rounded down to a float; -inf
 * before its group's first build.  For the group being built: group_value,
 * its present double values by position, known for the positions listed in
 * candidate, and candidate, the positions still in the running. */
static float *value_floor;
static double *group_value;
static uint32_t *candidate;

/* block_floor[b]: the least floor of arcs block·b to block·b + block − 1,
 * one cache line of floors, across groups: a rebuild reads the floors of a
 * block only where one of them can be low enough, and every change of a
 * floor renews its block's entry. */
enum { lanes = 8, block = 16 };
static float *block_floor;
static uint32_t *low_block; /* scratch: the blocks of a group to read */
static uint32_t low_blocks; /* how many, as floors_at_most last listed them */

/* Only a problem with a long group needs them. */
void best_create(void)
{
  size_t longest = 0;
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if ((size_t)(first_in(v + 1) - first_in(v)) > longest)
      longest = (size_t)(first_in(v + 1) - first_in(v));
  value_floor = NULL;
  block_floor = NULL;
  low_block = NULL;
  group_value = NULL;
  candidate = NULL;
  if (longest <= short_group)
    return;
  size_t blocks = (size_t)m / block + 1;
  value_floor = huge_alloc(blocks * block * sizeof *value_floor);
  block_floor = solve_malloc(blocks * sizeof *block_floor);
  group_value = solve_malloc((longest + 1) * sizeof *group_value);
  /* floors_at_most writes a whole block past the last it keeps */
  candidate = solve_malloc((longest + block) * sizeof *candidate);
  low_block = solve_malloc((longest / block + 2) * sizeof *low_block);
  if (!value_floor || !block_floor || !low_block || !group_value || !candidate)
    out_of_memory();
  /* The arcs past the last lie in no group: +inf keeps their block's least
   * that of the real arcs. */
  for (size_t i = 0; i < blocks * block; i++)
    value_floor[i] = i < m ? -INFINITY : INFINITY;
  for (size_t b = 0; b < blocks; b++)
    block_floor[b] = -INFINITY;
}

static void block_renew(uint32_t b)
{
  const float *f = value_floor + (size_t)b * block;
  __m128 x = _mm_min_ps(_mm_min_ps(_mm_load_ps(f), _mm_load_ps(f + 4)),
                        _mm_min_ps(_mm_load_ps(f + 8), _mm_load_ps(f + 12)));
  x = _mm_min_ps(x, _mm_movehl_ps(x, x));
  x = _mm_min_ss(x, _mm_shuffle_ps(x, x, 1));
  block_floor[b] = _mm_cvtss_f32(x);
}

static inline double double_reduced(const lr_arc *a)
{
  return a->cost - arc_head(a)->price;
}

/* x < y ? x : y as a single instruction: the compiler makes branches of
 * some of these, which the values of a group would mispredict about every
 * other time.  The values below stay in the low halves of registers, as
 * loaded, for the same reason. */
static inline double least(double x, double y)
{
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(x), _mm_set_sd(y)));
}

/* x > t ? x : +inf, by a mask rather than a branch. */
static inline __m128d over_or_inf(__m128d x, __m128d t)
{
  __m128d over = _mm_cmpgt_sd(x, t);
  return _mm_or_pd(_mm_and_pd(over, x), _mm_andnot_pd(over, _mm_set_sd(INFINITY)));
}

/* Adds x to the four least values seen, four_least ascending. */
static inline void four_least_add(__m128d *four_least, __m128d x)
{
  for (int j = 0; j < 4; j++) {
    __m128d lo = _mm_min_sd(four_least[j], x); /* four_least[j] < x ? four_least[j] : x */
    x = _mm_max_sd(x, four_least[j]);          /* x > four_least[j] ? x : four_least[j] */
    four_least[j] = lo;
  }
}

/* Lists in candidate the positions, from arc g on, of the k arcs whose
 * floor is at most t, in order, and returns their count: a floor is at most
 * t exactly when it is at most the largest float at or below t.  Only the
 * blocks whose least floor is that low are read. */
static uint32_t floors_at_most(const lr_arc *first, uint32_t g, uint32_t k, double t)
{
  const float tf = float_below(t);
  const __m128 tt = _mm_set1_ps(tf);
  /* The blocks to read first, each fetched as it is found, as every one is
   * a cache miss of its own (the others fetch the first block again). */
  uint32_t blocks = 0;
  for (uint32_t b = g / block, last = (g + k - 1) / block; b <= last; b++) {
    int wanted = block_floor[b] <= tf;
    __builtin_prefetch(value_floor +
                       (size_t)(g / block + (b - g / block) * (uint32_t)wanted) * block);
    low_block[blocks] = b;
    blocks += wanted;
  }
  low_blocks = blocks;
  uint32_t count = 0;
  for (uint32_t j = 0; j < blocks; j++) {
    uint32_t b = low_block[j];
    const float *f = value_floor + (size_t)b * block;
    uint32_t low = (uint32_t)_mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(f), tt)) |
                   (uint32_t)_mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(f + 4), tt)) << 4 |
                   (uint32_t)_mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(f + 8), tt)) << 8 |
                   (uint32_t)_mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(f + 12), tt)) << 12;
    /* Only the arcs of the group. */
    if (b * block < g)
      low &= ~0u << (g - b * block);
    if (b * block + block > g + k)
      low &= ~(~0u << (g + k - b * block));
    /* Every position is written and the count moves on only for the low
     * ones: a loop over the set bits would mispredict its end at nearly
     * every block.  The caller reads these arcs next: both cache lines of
     * them (at wraps around in a block that starts before the group). */
    uint32_t at = b * block - g;
    for (uint32_t bit = 0; bit < block; bit++) {
      candidate[count] = at + bit;
      count += low >> bit & 1;
    }
    __builtin_prefetch(first + (at + block / 2 < k ? at + block / 2 : 0));
    __builtin_prefetch(first + (at < k ? at : 0));
  }
  return count;
}

/* The least of the k values over t. */
static double least_above(const double *values, uint32_t k, double t)
{
  double over[lanes];
  for (int j = 0; j < lanes; j++)
    over[j] = INFINITY;
  uint32_t i = 0;
  for (; k - i >= lanes; i += lanes)
    for (int j = 0; j < lanes; j++)
      over[j] = least(over[j], values[i + j] > t ? values[i + j] : INFINITY);
  for (int j = 0; i < k; i++, j++)
    over[j] = least(over[j], values[i] > t ? values[i] : INFINITY);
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

/* The double three places above x (or +inf): with m4 <= x, the pair m4 and
 * the result passes the separation test. */
static double three_doubles_up(double x)
{
  int64_t key = order_key(x) + 3, top = order_key(INFINITY);
  key = key < top ? key : top;
  int64_t bits = key < 0 ? (-key | INT64_MIN) : key;
  memcpy(&x, &bits, sizeof x);
  return x;
}

/* From count listed candidates whose values are known, among them every
 * arc of C: keeps in candidate the arcs of C and returns their count, sets
 * *m4 and sets *above to the least listed value over m4. */
static uint32_t keep_c(uint32_t count, double *m4, double *above)
{
  const __m128d inf = _mm_set_sd(INFINITY);
  __m128d four_least[4] = {inf, inf, inf, inf};
  for (uint32_t j = 0; j < count; j++)
    four_least_add(four_least, _mm_load_sd(group_value + candidate[j]));
  *m4 = _mm_cvtsd_f64(four_least[3]);
  __m128d over = inf;
  uint32_t c_count = 0;
  for (uint32_t j = 0; j < count; j++) {
    __m128d r = _mm_load_sd(group_value + candidate[j]);
    candidate[c_count] = candidate[j];
    c_count += _mm_cvtsd_f64(r) <= *m4;
    over = _mm_min_sd(over, over_or_inf(r, four_least[3]));
  }
  *above = _mm_cvtsd_f64(over);
  return c_count;
}

/* C from the present values of every arc, renewing every floor.  Each
 * lane's least value belongs to a different arc, so four arcs or more lie
 * at or below the fourth least of the lanes, and m4 does too. */
static uint32_t c_from_all(const lr_arc *first, uint32_t g, uint32_t k, double *m4, double *above)
{
  float *floors = value_floor + g;
  double lane[lanes];
  for (int j = 0; j < lanes; j++)
    lane[j] = INFINITY;
  uint32_t i = 0;
  for (; k - i >= lanes; i += lanes)
    for (int j = 0; j < lanes; j++) {
      group_value[i + j] = double_reduced(first + i + j);
      floors[i + j] = float_below(group_value[i + j]);
      lane[j] = least(lane[j], group_value[i + j]);
    }
  for (int j = 0; i < k; i++, j++) {
    group_value[i] = double_reduced(first + i);
    floors[i] = float_below(group_value[i]);
    lane[j] = least(lane[j], group_value[i]);
  }
  for (uint32_t b = g / block, last = (g + k - 1) / block; b <= last; b++)
    block_renew(b);
  const __m128d inf = _mm_set_sd(INFINITY);
  __m128d four_least[4] = {inf, inf, inf, inf};
  for (int j = 0; j < lanes; j++)
    four_least_add(four_least, _mm_set_sd(lane[j]));
  double t = _mm_cvtsd_f64(four_least[3]);
  uint32_t c_count = keep_c(floors_at_most(first, g, k, t), m4, above);
  *above = least(*above, least_above(group_value, k, t));
  return c_count;
}

/* C from the floors, after a first build.  Four arcs at or below t, the
 * largest present value in best, bound m4 by t; only arcs whose floor is at
 * most u, three doubles above t, can lie at or below u, and all others lie
 * above u, which is then their bound in the separation test.  0 when fewer
 * than four arcs are found at or below t. */
static uint32_t c_from_floors(const lhs_node *v, const lr_arc *first, uint32_t g, uint32_t k,
                              double *m4, double *above)
{
  float *floors = value_floor + g;
  double t = double_reduced(best_arc(v, 0));
  for (int j = 1; j < NUM_BEST; j++)
    t = double_reduced(best_arc(v, j)) > t ? double_reduced(best_arc(v, j)) : t;
  double u = three_doubles_up(t);
  uint32_t count = floors_at_most(first, g, k, u), kept = 0, low = 0;
  for (uint32_t j = 0; j < count; j++) {
    uint32_t i = candidate[j];
    double r = double_reduced(first + i);
    group_value[i] = r;
    floors[i] = float_below(r);
    candidate[kept] = i;
    kept += r <= u;
    low += r <= t;
  }
  /* Every changed floor lies in a block that was read; renewing them all
   * afterwards, the unchanged too, spares a branch per arc on whether the
   * next one starts a block. */
  for (uint32_t j = 0; j < low_blocks; j++)
    block_renew(low_block[j]);
  if (low < 4)
    return 0;
  uint32_t c_count = keep_c(kept, m4, above);
  *above = least(*above, u);
  return c_count;
}

uint32_t prefilter(const lhs_node *v, const uint32_t **positions)
{
  const lr_arc *first = first_in(v);
  uint32_t k = (uint32_t)(first_in(v + 1) - first);
  uint32_t g = (uint32_t)(first - head_lr_arc);
  double m4, above;
  uint32_t c_count = value_floor[g] == -INFINITY ? 0 : c_from_floors(v, first, g, k, &m4, &above);
  if (!c_count)
    c_count = c_from_all(first, g, k, &m4, &above);
  /* above is at most the least value over m4, which keeps the test sound. */
  if (!separated(m4, above))
    return 0;
  *positions = candidate;
  return c_count;
}
