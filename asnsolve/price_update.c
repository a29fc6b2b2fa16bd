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
 * search finds the distances d, up to a level D where it stops: when every
 * active node has been reached or when nothing is left to settle.  Every
 * node not settled by then counts as at distance D.  Near levels are
 * buckets of whole epsilons; farther ones, which a node reaches only over
 * an arc far dearer than its others (two costs far apart, or the first
 * epsilon after a large scale factor), wait in a heap, so that the search
 * still finds them in order instead of leaving them to price wars.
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
 * Active nodes are measured from their least reduced cost as from a
 * matching arc; their lengths decide only where the search stops.
 *
 * Problems with unequal sides keep the plain refinement: their free
 * right-hand nodes are held by shadows, whose pool the search would have to
 * price as well.  Problems with more than dense_degree arcs a node on
 * average run the variant's refine pass (tight_refine.c) without updates:
 * there the searches end at once with nothing to lower.
 */
#include "solver.h"

#include <stdlib.h>

#include "heap.h"

int price_updates;

/* Labels: a level below levels, the node's bucket, or in_heap (its level,
 * at or above levels, held by its heap entry), or unlabelled, or settled
 * (its price lowered by its level then).  Levels stay below far_level, so
 * that no_level, an unlabelled node's, is above them all.  Mates: a
 * right-hand node, or for an active node none until an update reaches it,
 * then reached. */
enum { none = UINT32_MAX, reached = UINT32_MAX - 1 };
enum { unlabelled = UINT32_MAX, settled = UINT32_MAX - 1, in_heap = UINT32_MAX - 2 };
static const uint64_t no_level = UINT64_MAX >> 1;
static const double far_level = 0x1p60;

/* The arcs by head: rev_start[j] .. rev_start[j + 1] index rev_cost and
 * rev_tail, the costs of the arcs into right-hand node j, rounded down to
 * floats, and their left-hand nodes.  A cost rounded down can only shorten
 * a length, which keeps the bound below; costs under 2^24 are exact. */
static uint32_t *rev_start, *rev_tail;
static float *rev_cost;
/* Per left-hand node, taken at the start of each update: its mate and the
 * reduced cost of its matching arc, or for an active node its least one.
 * The reduced costs are an update's scratch: they lie in the active stack's
 * room above its top (room_reduced), which has a place for every node of
 * both sides, and whose places for the left-hand side the first refine,
 * with every left-hand node active, has already touched; own_reduced is
 * theirs should the room fall short. */
static uint32_t *mate;
static double *mate_reduced, *own_reduced;
/* Per right-hand node: its label and its bucket neighbours (or none); for
 * a node in the heap, bucket_prev holds its place there instead. */
static uint32_t *label;
static uint32_t *bucket_next, *bucket_prev;
static uint32_t *bucket;     /* the first node of each level, or none */
static uint32_t buckets_set; /* the levels whose bucket is set: the searches mostly reach few */
static heap far;             /* the nodes at far levels by level, places in bucket_prev */
static uint32_t levels, lhs_count, rhs_count;
static uint64_t scanned; /* arcs looked at by the last update */
static uint64_t idle;    /* updates in a row that lowered no price */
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
  void *p = solve_malloc((count + 1) * size);
  if (!p)
    out_of_memory();
  return p;
}

/* The arrays are made at the first update, so a problem whose refines
 * never run long costs neither their time nor their memory. */
void price_update_create(void)
{
  rev_start = NULL;
  own_reduced = NULL;
  lhs_count = (uint32_t)(tail_lhs_node - head_lhs_node);
  rhs_count = (uint32_t)(tail_rhs_node - head_rhs_node);
  levels = rhs_count / 4 + 16;
  idle = 0;
}

static void index_create(void)
{
  rev_start = allocate(rhs_count + 1, sizeof *rev_start);
  rev_cost = allocate(m, sizeof *rev_cost);
  mate = allocate(lhs_count, sizeof *mate);
  rev_tail = allocate(m, sizeof *rev_tail);
  label = allocate(rhs_count, sizeof *label);
  bucket_next = allocate(rhs_count, sizeof *bucket_next);
  bucket_prev = allocate(rhs_count, sizeof *bucket_prev);
  bucket = allocate(levels, sizeof *bucket);
  far = (heap){allocate(rhs_count, sizeof *far.at), 0, bucket_prev, 1};
  for (uint32_t j = 0; j <= rhs_count; j++)
    rev_start[j] = 0;
  for (const lr_arc *a = head_lr_arc; a != tail_lr_arc; a++)
    rev_start[a->head + 1]++;
  for (uint32_t j = 0; j < rhs_count; j++)
    rev_start[j + 1] += rev_start[j];
  /* bucket_prev serves as the fill cursor of each head while the index is built */
  for (uint32_t j = 0; j < rhs_count; j++)
    bucket_prev[j] = rev_start[j];
  for (uint32_t i = 0; i < lhs_count; i++)
    for (const lr_arc *a = first_in(head_lhs_node + i); a != first_in(head_lhs_node + i + 1); a++) {
      uint32_t at = bucket_prev[a->head]++;
      rev_cost[at] = float_below(a->cost);
      rev_tail[at] = i;
    }
  buckets_set = 0;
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

/* The level of a node not settled. */
static uint64_t level_of(uint32_t j)
{
  return label[j] < levels     ? label[j]
         : label[j] == in_heap ? (uint64_t)far.at[bucket_prev[j]].key
                               : no_level;
}

/* The first node of level l, or none. */
static uint32_t bucket_first(uint32_t l)
{
  return l < buckets_set ? bucket[l] : none;
}

static void bucket_insert(uint32_t j, uint32_t l)
{
  while (buckets_set <= l)
    bucket[buckets_set++] = none;
  label[j] = l;
  bucket_prev[j] = none;
  bucket_next[j] = bucket[l];
  if (bucket[l] != none)
    bucket_prev[bucket[l]] = j;
  bucket[l] = j;
}

/* Gives j the lower label l, in its bucket or the heap. */
static void lower_label(uint32_t j, uint64_t l, uint32_t *waiting)
{
  if (label[j] == unlabelled)
    ++*waiting;
  else if (label[j] < levels)
    bucket_remove(j);
  else if (l >= levels) {
    heap_lower(&far, bucket_prev[j], (int64_t)l);
    return;
  } else
    heap_remove(&far, bucket_prev[j]);
  if (l < levels) {
    bucket_insert(j, (uint32_t)l);
    return;
  }
  label[j] = in_heap;
  heap_push(&far, j, (int64_t)l);
}

/* Settles right-hand node j at level l: offers the heads held by the
 * matched tails of its arcs, and the active tails, their distance through
 * j, and counts the active tails first reached; then lowers j's price by
 * l epsilons, which no later step of the search reads.  Returns that
 * count. */
static uint32_t settle(uint32_t j, uint64_t l, uint32_t *waiting, int near, long double per_epsilon)
{
  label[j] = settled;
  long double price = head_rhs_node[j].price;
  uint32_t first_reached = 0;
  scanned += rev_start[j + 1] - rev_start[j];
  for (uint32_t at = rev_start[j]; at != rev_start[j + 1]; at++) {
    uint32_t i = rev_tail[at], x = mate[i];
    if (x < reached && (x == j || label[x] == settled))
      continue;
    long double gap = ((long double)rev_cost[at] - price) - mate_reduced[i];
    double q = (double)(gap * per_epsilon);
    /* beyond far_level: as good as never reached */
    if (!(q < far_level))
      continue;
    /* q shrunk by more than the rounding of its product, which then never
     * lengthens an arc; below 0 only by rounding (v is epsilon-optimal) */
    uint64_t to = l + (q < 0 ? 0 : (uint64_t)(q * (1 - 0x1p-40)) + 1);
    if (x >= reached) {
      if (x == none && (!near || to <= l + 1)) {
        first_reached++;
        mate[i] = reached;
      }
    } else if (to < level_of(x)) {
      lower_label(x, to, waiting);
    }
  }
  if (l)
    head_rhs_node[j].price = (double)(price - (long double)l * epsilon);
  return first_reached;
}

/* The first update of a refine comes after two steps for every left-hand
 * node: a refine that ends sooner, as most do at a scale factor of 10,
 * needs none, while one caught in price wars is only starting on them
 * there.  (An update costs about a step for every node and arc it looks
 * at, and most first updates lowered little: one after lhs_count / 4 steps
 * took 40 % of the time on problems with one to four arcs a node, and the
 * later start takes fewer steps on two-cost problems too.)  price_update
 * tells when the next one comes. */
uint64_t price_update_interval(void)
{
  /* With many arcs a node every active node is next to a free one, and the
   * updates would find nothing to lower: none then (0). */
  if (m / (lhs_count ? lhs_count : 1) > dense_degree)
    return 0;
  return 2 * (uint64_t)lhs_count + 1;
}

/* The search, from the free right-hand nodes; returns the level D where it
 * stopped.  An active node counts as reached by any arc, or, when near is
 * set, only by one at most a level above its least reduced cost. */
static uint64_t search(int near, long double per_epsilon)
{
  for (uint32_t i = 0; i < lhs_count; i++)
    if (mate[i] == reached)
      mate[i] = none;
  uint32_t waiting = 0, found = 0;
  for (uint32_t j = 0; j < rhs_count; j++) {
    label[j] = unlabelled;
    if (!holder_of(&head_rhs_node[j])) {
      bucket_insert(j, 0);
      waiting++;
    }
  }
  uint64_t l = 0;
  while (waiting && found < total_e) {
    /* the buckets empty, the heap holds the rest */
    if (l < levels && waiting == far.n)
      l = levels;
    uint32_t j;
    if (l < levels) {
      j = bucket_first(l);
      if (j == none) {
        l++;
        continue;
      }
      bucket_remove(j);
    } else {
      j = far.at[0].item;
      l = (uint64_t)far.at[0].key;
      heap_remove(&far, 0);
    }
    waiting--;
    found += settle(j, l, &waiting, near, per_epsilon);
  }
  return l;
}

/* Empties the buckets and the heap for the next search. */
static void search_clear(void)
{
  for (uint32_t j = 0; j < rhs_count; j++)
    if (label[j] < levels)
      bucket_remove(j);
  far.n = 0;
}

/* Room for lhs_count doubles, resident already where it can. */
static double *room_reduced(void)
{
  if ((size_t)(active->end - active->top) * sizeof *active->top >=
      (size_t)lhs_count * sizeof(double))
    return (double *)(void *)active->top;
  if (!own_reduced)
    own_reduced = allocate(lhs_count, sizeof *own_reduced);
  return own_reduced;
}

uint64_t price_update(void)
{
  if (!rev_start)
    index_create();
  mate_reduced = room_reduced();
  for (uint32_t i = 0; i < lhs_count; i++) {
    const lr_arc *held = matched_arc(head_lhs_node + i);
    mate[i] = held ? held->head : none;
    mate_reduced[i] = held ? double_above(reduced(held)) : 0;
  }
  for (lhs_node **p = active->bottom; p != active->top; p++)
    mate_reduced[*p - head_lhs_node] = (double)least_reduced(*p);
  scanned = 0;
  long double per_epsilon = 1 / (long double)epsilon;
  /* A search that ends at once, with every active node next to a free one
   * over some arc, lowers nothing: the nodes may still fight over their
   * cheap arcs, so the search runs again until they are reached by those. */
  uint64_t l = search(0, per_epsilon);
  if (!l) {
    search_clear();
    l = search(1, per_epsilon);
  }
  /* Every node below level l is settled, its price lowered, and every
   * other one at l at least: lowered by l. */
  if (l)
    for (uint32_t j = 0; j < rhs_count; j++)
      if (label[j] != settled)
        head_rhs_node[j].price = (double)(head_rhs_node[j].price - (long double)l * epsilon);
  search_clear();
  idle = l ? 0 : idle + 1;
  /* The next update: after some eight steps for each node still active
   * (those left after an update mostly wander in price wars until the
   * next), between a sixteenth of the left-hand side and all of it, no
   * sooner than a step for every two arcs this one looked at (with one
   * for every eight, the updates took 60 % of the time on geometric
   * problems, where they lower little), and twice as far apart after each
   * update in a row that lowered nothing, so that the updates take a
   * bounded share of the time. */
  uint64_t wait = 8 * (uint64_t)total_e;
  wait = wait < lhs_count / 16 ? lhs_count / 16 : wait > lhs_count ? lhs_count : wait;
  wait = wait < scanned / 2 ? scanned / 2 : wait;
  return wait << (idle < 20 ? idle : 20);
}
