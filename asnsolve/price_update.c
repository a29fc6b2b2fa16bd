/* The opt-in variant of the refinement: global price updates.
 *
 * On problems where many left-hand nodes want the same few right-hand nodes
 * (two costs far apart, say), a refine spends most of its steps in price
 * wars: each double push lowers a contested node by little more than
 * epsilon, and a displaced node finds its way to a free right-hand node only
 * after many such rounds.  Every so many steps, the variant instead lowers
 * every price at once by the length of a shortest path, in the residual
 * graph, from its node to a free right-hand node, so that the steps that
 * follow walk those paths straight away.
 *
 * Lengths.  A matched node v holds w_m; reaching w_m from another head w'
 * of v means that v leaves w_m for w'.  Its length in units of epsilon is
 * floor((rc(v,w') - rc(v,w_m)) / epsilon) + 1, never negative since v is
 * epsilon-optimal.  Free right-hand nodes are at distance 0.  A Dijkstra
 * search by buckets of whole epsilons finds the distances d, up to a level
 * D where it stops: when every active node has been reached, when nothing
 * is left to settle, or at the last bucket.  Every node not settled by then
 * counts as at distance D.
 *
 * Why it keeps the refinement sound.  Every price falls by d · epsilon.  For
 * a matched v and any head w', d(w_m) <= d(w') + length(v, w'), which with
 * the floor makes rc(v, w_m) + d(w_m) · epsilon at most
 * rc(v, w') + d(w') · epsilon + epsilon: v stays epsilon-optimal under the
 * new prices.  Prices only fall, so reduced costs only rise and every cached
 * next_best and prefilter floor stays a lower bound.  The refine still ends
 * with an epsilon-optimal complete matching, hence at least cost at the
 * last epsilon.
 *
 * Problems with unequal sides keep the plain refinement: their free
 * right-hand nodes are held by shadows, whose pool the search would have to
 * price as well.  So do problems with more than dense_degree arcs a node on
 * average, where the searches end at once with nothing to lower.
 */
#include "asnsolve.h"

#include <stdlib.h>

int price_updates;

/* Labels: a level below levels while in a bucket, unlabelled, or a level
 * with settled added.  Mates: a right-hand node, or for an active node none
 * until an update reaches it, then reached. */
enum { unlabelled = 0x7fffffffu, settled = 0x80000000u, none = UINT32_MAX, reached = UINT32_MAX - 1 };

/* The arcs by head: rev_start[j] .. rev_start[j + 1] index rev_cost and
 * rev_tail, the costs of the arcs into right-hand node j, rounded down to
 * floats, and their left-hand nodes.  A cost rounded down can only shorten
 * a length, which keeps the bound below; costs under 2^24 are exact. */
static uint32_t *rev_start, *rev_tail;
static float *rev_cost;
/* Per left-hand node, taken at the start of each update: its mate and the
 * reduced cost of its matching arc. */
static uint32_t *mate;
static double *mate_reduced;
/* Per right-hand node: its label and its bucket neighbours (or none). */
static uint32_t *label, *bucket_next, *bucket_prev;
static uint32_t *bucket;        /* the first node of each level, or none */
static uint32_t levels, lhs_count, rhs_count;
static uint64_t scanned;        /* arcs looked at by the last update */
static uint64_t idle;           /* updates in a row that lowered no price */
enum { dense_degree = 32 };

/* The least double at or above x: subtracted from a length, it can only
 * shorten it. */
static double double_above(long double x)
{
  double d = (double)x;
  if (d < x) {
    int64_t bits;
    memcpy(&bits, &d, sizeof bits);
    bits = d > 0 ? bits + 1 : d < 0 ? bits - 1 : 1;
    memcpy(&d, &bits, sizeof d);
  }
  return d;
}

static void *allocate(size_t count, size_t size)
{
  void *p = malloc((count + 1) * size);
  if (!p)
    out_of_memory();
  return p;
}

/* The arrays of a graph, freed for the next one (tests read several). */
static void **const arrays[] = {
  (void **)&rev_start, (void **)&rev_tail, (void **)&rev_cost, (void **)&mate, (void **)&mate_reduced,
  (void **)&label, (void **)&bucket_next, (void **)&bucket_prev, (void **)&bucket,
};

/* The arrays are made at the first update, so a problem whose refines
 * never run long costs neither their time nor their memory. */
void price_update_destroy(void)
{
  for (size_t k = 0; k < sizeof arrays / sizeof *arrays; k++) {
    free(*arrays[k]);
    *arrays[k] = NULL;
  }
}

void price_update_create(void)
{
  price_update_destroy();
  lhs_count = (uint32_t)(tail_lhs_node - head_lhs_node);
  rhs_count = (uint32_t)(tail_rhs_node - head_rhs_node);
  /* distances beyond the last level count as that level */
  levels = rhs_count / 4 + 16;
  idle = 0;
}

static void index_create(void)
{
  rev_start = allocate(rhs_count + 1, sizeof *rev_start);
  rev_cost = allocate(m, sizeof *rev_cost);
  mate = allocate(lhs_count, sizeof *mate);
  mate_reduced = allocate(lhs_count, sizeof *mate_reduced);
  rev_tail = allocate(m, sizeof *rev_tail);
  label = allocate(rhs_count, sizeof *label);
  bucket_next = allocate(rhs_count, sizeof *bucket_next);
  bucket_prev = allocate(rhs_count, sizeof *bucket_prev);
  bucket = allocate(levels, sizeof *bucket);
  for (uint32_t j = 0; j <= rhs_count; j++)
    rev_start[j] = 0;
  for (const lr_arc *a = head_lr_arc; a != tail_lr_arc; a++)
    rev_start[a->head - head_rhs_node + 1]++;
  for (uint32_t j = 0; j < rhs_count; j++)
    rev_start[j + 1] += rev_start[j];
  /* label serves as the fill cursor of each head while the index is built */
  for (uint32_t j = 0; j < rhs_count; j++)
    label[j] = rev_start[j];
  for (uint32_t i = 0; i < lhs_count; i++)
    for (const lr_arc *a = head_lhs_node[i].first_in; a != head_lhs_node[i + 1].priced_out; a++) {
      uint32_t at = label[a->head - head_rhs_node]++;
      rev_cost[at] = float_below(a->cost);
      rev_tail[at] = i;
    }
  for (uint32_t l = 0; l < levels; l++)
    bucket[l] = none;
}

static void bucket_remove(uint32_t j)
{
  uint32_t l = label[j];
  if (bucket_prev[j] == none)
    bucket[l] = bucket_next[j];
  else
    bucket_next[bucket_prev[j]] = bucket_next[j];
  if (bucket_next[j] != none)
    bucket_prev[bucket_next[j]] = bucket_prev[j];
}

static void bucket_insert(uint32_t j, uint32_t l)
{
  label[j] = l;
  bucket_prev[j] = none;
  bucket_next[j] = bucket[l];
  if (bucket[l] != none)
    bucket_prev[bucket[l]] = j;
  bucket[l] = j;
}

/* Settles right-hand node j at level l: offers the heads held by the
 * matched tails of its arcs their distance through j, and counts the active
 * tails first reached.  Returns that count. */
static uint32_t settle(uint32_t j, uint32_t l, uint32_t *waiting, long double per_epsilon)
{
  label[j] = l | settled;
  long double price = head_rhs_node[j].price;
  uint32_t first_reached = 0;
  scanned += rev_start[j + 1] - rev_start[j];
  for (uint32_t at = rev_start[j]; at != rev_start[j + 1]; at++) {
    uint32_t i = rev_tail[at], x = mate[i];
    if (x >= reached) {
      first_reached += x == none;
      mate[i] = reached;
      continue;
    }
    if (x == j || label[x] & settled)
      continue;
    long double gap = ((long double)rev_cost[at] - price) - mate_reduced[i];
    double q = (double)(gap * per_epsilon);
    if (!(q < levels - l))
      continue;
    /* q shrunk by more than the rounding of its product, which then never
     * lengthens an arc; below 0 only by rounding (v is epsilon-optimal) */
    uint32_t steps = q < 0 ? 0 : (uint32_t)(q * (1 - 0x1p-40)) + 1;
    if (steps >= levels - l)
      continue;
    uint32_t to = l + steps;
    if (to < label[x]) {
      if (label[x] == unlabelled)
        ++*waiting;
      else
        bucket_remove(x);
      bucket_insert(x, to);
    }
  }
  return first_reached;
}

/* The first update of a refine comes after lhs_count / 4 steps, when the
 * steps onto free nodes are mostly done (measured on two-cost problems: an
 * earlier or later start is slower).  Later ones come every lhs_count
 * steps, or further apart after an update that looked at more than eight
 * arcs a step (a step costs about as much), and twice as far apart after
 * each update in a row that lowered nothing (every active node next to a
 * free one, as in complete graphs), so that the updates take a bounded
 * share of the time. */
uint64_t price_update_interval(void)
{
  /* With many arcs a node every active node is next to a free one, and the
   * updates would find nothing to lower: none then (0). */
  if (m / (lhs_count ? lhs_count : 1) > dense_degree)
    return 0;
  return lhs_count / 4 + 1;
}

uint64_t price_update(void)
{
  if (!rev_start)
    index_create();
  for (uint32_t i = 0; i < lhs_count; i++) {
    const lr_arc *held = head_lhs_node[i].matched;
    mate[i] = held ? (uint32_t)(held->head - head_rhs_node) : none;
    mate_reduced[i] = held ? double_above(reduced(held)) : 0;
  }
  uint32_t waiting = 0, found = 0, l = 0;
  scanned = 0;
  long double per_epsilon = 1 / (long double)epsilon;
  for (uint32_t j = 0; j < rhs_count; j++) {
    label[j] = unlabelled;
    if (!head_rhs_node[j].matched) {
      bucket_insert(j, 0);
      waiting++;
    }
  }
  while (l < levels && waiting && found < total_e) {
    uint32_t j = bucket[l];
    if (j == none) {
      l++;
      continue;
    }
    bucket_remove(j);
    waiting--;
    found += settle(j, l, &waiting, per_epsilon);
  }
  /* Every label below l is settled and every other one at least l; the
   * buckets are emptied here for the next update. */
  uint32_t top = l < levels ? l : levels - 1;
  for (uint32_t j = 0; j < rhs_count; j++) {
    uint32_t d = top;
    if (label[j] & settled)
      d = label[j] & ~settled;
    else if (label[j] != unlabelled)
      bucket_remove(j);
    if (d)
      head_rhs_node[j].price = (double)(head_rhs_node[j].price - (long double)d * epsilon);
  }
  idle = top ? 0 : idle + 1;
  uint64_t wait = scanned / 8 > lhs_count ? scanned / 8 : lhs_count;
  return wait << (idle < 20 ? idle : 20);
}
