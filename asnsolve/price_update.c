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
 * price as well.
 */
#include "asnsolve.h"

#include <stdlib.h>

int price_updates;

enum { none = UINT32_MAX };

/* The arcs by head: rev_start[j] .. rev_start[j + 1] index rev_cost and
 * rev_tail, the costs of the arcs into right-hand node j, rounded down to
 * floats, and their left-hand nodes.  A cost rounded down can only shorten
 * a length, which keeps the bound below; costs under 2^24 are exact. */
static uint32_t *rev_start, *rev_tail;
static float *rev_cost;
/* Per left-hand node, taken at the start of each update: the right-hand
 * node it holds (or none) and the reduced cost of its matching arc. */
static uint32_t *mate;
static double *mate_reduced;
/* Per right-hand node: its distance label, its bucket neighbours, and the
 * update in which it was settled; per left-hand node: the update in which
 * it was reached, for the active ones. */
static uint32_t *label, *bucket_next, *bucket_prev, *settled_in, *reached_in;
static uint32_t *bucket;        /* the first node of each level, or none */
static uint32_t levels, lhs_count, rhs_count, update_count;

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

void price_update_create(void)
{
  if (unbalanced)
    return;
  lhs_count = (uint32_t)(tail_lhs_node - head_lhs_node);
  rhs_count = (uint32_t)(tail_rhs_node - head_rhs_node);
  levels = rhs_count + 1;
  rev_start = allocate(rhs_count + 1, sizeof *rev_start);
  rev_cost = allocate(m, sizeof *rev_cost);
  mate = allocate(lhs_count, sizeof *mate);
  mate_reduced = allocate(lhs_count, sizeof *mate_reduced);
  rev_tail = allocate(m, sizeof *rev_tail);
  label = allocate(rhs_count, sizeof *label);
  bucket_next = allocate(rhs_count, sizeof *bucket_next);
  bucket_prev = allocate(rhs_count, sizeof *bucket_prev);
  settled_in = allocate(rhs_count, sizeof *settled_in);
  reached_in = allocate(lhs_count, sizeof *reached_in);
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
  for (uint32_t j = 0; j < rhs_count; j++)
    settled_in[j] = 0;
  for (uint32_t i = 0; i < lhs_count; i++)
    reached_in[i] = 0;
  for (uint32_t l = 0; l < levels; l++)
    bucket[l] = none;
  update_count = 0;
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
static uint32_t settle(uint32_t j, uint32_t l, uint32_t *waiting)
{
  settled_in[j] = update_count;
  long double price = head_rhs_node[j].price;
  uint32_t reached = 0;
  for (uint32_t at = rev_start[j]; at != rev_start[j + 1]; at++) {
    uint32_t i = rev_tail[at], x = mate[i];
    if (x == none) {
      reached += reached_in[i] != update_count;
      reached_in[i] = update_count;
      continue;
    }
    if (x == j || settled_in[x] == update_count)
      continue;
    long double gap = ((long double)rev_cost[at] - price) - mate_reduced[i];
    double q = (double)(gap / epsilon);
    if (!(q < levels - l))
      continue;
    /* q shrunk by a few units of its last place, so that rounding never
     * lengthens an arc; below 0 only by rounding (v is epsilon-optimal) */
    uint32_t steps = q < 0 ? 0 : (uint32_t)(q * (1 - 0x1p-40)) + 1;
    if (steps >= levels - l)
      continue;
    uint32_t to = l + steps;
    if (to < label[x]) {
      if (label[x] == none)
        ++*waiting;
      else
        bucket_remove(x);
      bucket_insert(x, to);
    }
  }
  return reached;
}

/* A refine that ends within a few steps per node has no price war to cut
 * short: the first update waits for that, and later ones come every
 * lhs_count steps. */
uint64_t price_update_interval(void)
{
  return 2 * (uint64_t)lhs_count;
}

uint64_t price_update(void)
{
  if (++update_count == 0) {    /* the stamps wrapped: start them afresh */
    for (uint32_t j = 0; j < rhs_count; j++)
      settled_in[j] = 0;
    for (uint32_t i = 0; i < lhs_count; i++)
      reached_in[i] = 0;
    update_count = 1;
  }
  for (uint32_t i = 0; i < lhs_count; i++) {
    const lr_arc *held = head_lhs_node[i].matched;
    mate[i] = held ? (uint32_t)(held->head - head_rhs_node) : none;
    mate_reduced[i] = held ? double_above(reduced(held)) : 0;
  }
  uint32_t waiting = 0, reached = 0, l = 0;
  for (uint32_t j = 0; j < rhs_count; j++) {
    label[j] = none;
    if (!head_rhs_node[j].matched) {
      bucket_insert(j, 0);
      waiting++;
    }
  }
  while (l < levels && waiting && reached < total_e) {
    uint32_t j = bucket[l];
    if (j == none) {
      l++;
      continue;
    }
    bucket_remove(j);
    waiting--;
    reached += settle(j, l, &waiting);
  }
  /* Every label below l is settled and every other one at least l; the
   * buckets are emptied here for the next update. */
  uint32_t top = l < levels ? l : levels - 1;
  for (uint32_t j = 0; j < rhs_count; j++) {
    uint32_t d = top;
    if (settled_in[j] == update_count)
      d = label[j];
    else if (label[j] != none)
      bucket_remove(j);
    if (d)
      head_rhs_node[j].price = (double)(head_rhs_node[j].price - (long double)d * epsilon);
  }
  return lhs_count;
}
