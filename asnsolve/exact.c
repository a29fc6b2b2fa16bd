/* Least cost by shortest augmenting paths, in exact integers: the solver for
 * the problems whose double prices stalled or cannot certify (stall.c).
 *
 * The left-hand nodes are matched one after another, each along a shortest
 * path of alternating arcs to a free right-hand node (Dijkstra's method over
 * reduced costs).  Duals u (left) and v (right) keep every arc of a matched
 * node at reduced cost cost - u - v >= 0, tight on its matching arc; the node
 * being matched starts at u = 0, and only its own arcs, the first of every
 * path, may be negative, so the search still settles right-hand nodes in
 * order of distance.  From duals 0, every dual and distance stays within a
 * small multiple of n times the largest absolute cost: 64 bits hold them.
 *
 * exact_phases solves the same way with many paths a search: each search
 * runs from all free left-hand nodes at once and moves the duals so that
 * the shortest paths all become tight, then a maximum matching within the
 * tight arcs (Hopcroft and Karp's layered phases) takes every path it can.
 * Its duals start at 0 on the right and at each left-hand node's least
 * cost, so that the first matching is all the nodes' cheapest arcs can
 * give.  When costs take few distinct values, shortest distances take few
 * values and a handful of searches ends the solve.
 *
 * The matching is left in the records (matched of both sides); the refine
 * counters are not touched.
 */
#include "solver.h"

#include <math.h>

#include "heap.h"
#include <stdlib.h>
#include <string.h>

enum { unseen = UINT32_MAX, settled = UINT32_MAX - 1 }; /* values of at */
enum { no_arc = UINT32_MAX };                           /* value of via */

/* What the search keeps of a right-hand node, in one record, as an arc's
 * relaxation reads all of it.  24 bytes: on sparse problems this record is
 * the solve's largest array (the arc's tail is found from via, arc_tail). */
typedef struct {
  int64_t v, dist;
  uint32_t via; /* the arc that reached the node, or no_arc */
  uint32_t at;  /* its place in the heap, unseen or settled */
} rhs_search;

/* A node given a dist is in the heap (its entries hold the dists, so that
 * sifting reads no record) until it is settled, then among the done, which
 * fill the heap's array from its far end.  The array grows as the searches
 * need: after a warm start they reach few nodes. */
typedef struct {
  int64_t *u;
  rhs_search *r;
  heap h; /* right-hand nodes by dist, then the done */
  uint32_t done_n, room;
} search;

/* The k-th right-hand node settled by the search. */
static uint32_t *done_node(search *g, uint32_t k)
{
  return &g->h.at[g->room - 1 - k].item;
}

/* Doubles the heap's array, the done moving to its new far end; the two
 * never hold more than every right-hand node. */
static void heap_grow(search *g)
{
  uint32_t rhs_n = (uint32_t)(tail_rhs_node - head_rhs_node);
  uint32_t room = g->room > rhs_n / 2 ? rhs_n : 2 * g->room;
  heap_entry *at = solve_realloc(g->h.at, ((size_t)room + 1) * sizeof *at);
  if (!at)
    out_of_memory();
  memmove(at + room - g->done_n, at + g->room - g->done_n, g->done_n * sizeof *at);
  g->h.at = at;
  g->room = room;
}

static uint32_t heap_pop(search *g)
{
  uint32_t top = g->h.at[0].item;
  heap_remove(&g->h, 0);
  g->r[top].at = settled;
  return top;
}

static uint32_t lhs_index(const lhs_node *x)
{
  return (uint32_t)(x - head_lhs_node);
}

/* The left-hand node whose group holds arc a: the last whose group starts
 * at or before it (a node without arcs starts where the next one does). */
static lhs_node *arc_tail(const lr_arc *a)
{
  lhs_node *lo = head_lhs_node, *hi = tail_lhs_node;
  while (hi - lo > 1) {
    lhs_node *mid = lo + (hi - lo) / 2;
    if (first_in(mid) <= a)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

/* Whether arc a of left-hand node i has reduced cost 0 under the duals. */
static int tight(const search *g, uint32_t i, const lr_arc *a)
{
  return (int64_t)a->cost - g->u[i] - g->r[a->head].v == 0;
}

/* Relaxes the arcs of x, reached at distance d. */
static void scan(search *g, lhs_node *x, int64_t d)
{
  int64_t ux = g->u[lhs_index(x)];
  lr_arc *end = first_in(x + 1);
  for (lr_arc *a = first_in(x); a != end; a++)
    __builtin_prefetch(g->r + a->head);
  for (lr_arc *a = first_in(x); a != end; a++) {
    uint32_t j = a->head;
    rhs_search *w = g->r + j;
    int64_t r = d + (int64_t)a->cost - ux - w->v;
    if (w->at == settled || (w->via != no_arc && w->dist <= r))
      continue;
    w->dist = r;
    w->via = (uint32_t)(a - head_lr_arc);
    if (w->at == unseen) {
      if (g->h.n + g->done_n == g->room)
        heap_grow(g);
      heap_push(&g->h, j, r);
    } else {
      heap_lower(&g->h, w->at, r);
    }
  }
}

/* Searches from the free left-hand nodes roots[0, count) to the nearest
 * free right-hand node, which it returns, and moves the duals so that every
 * shortest path to it is tight. */
static uint32_t search_from(search *g, lhs_node *const *roots, uint32_t count)
{
  int64_t d = 0;
  uint32_t sink;
  for (uint32_t k = 0; k < count; k++)
    scan(g, roots[k], 0);
  for (;;) {
    if (!g->h.n)
      no_matching();
    sink = heap_pop(g);
    *done_node(g, g->done_n++) = sink;
    d = g->r[sink].dist;
    lhs_node *x = holder_of(&head_rhs_node[sink]);
    if (!x)
      break;
    __builtin_prefetch(first_in(x));
    scan(g, x, d);
  }
  /* The settled right-hand nodes and their holders move by d less their
   * distance, which keeps every reduced cost of a matched node at 0 or
   * above and its matching arc's at 0. */
  for (uint32_t k = 0; k < count; k++)
    g->u[lhs_index(roots[k])] += d;
  for (uint32_t k = 0; k < g->done_n; k++) {
    uint32_t j = *done_node(g, k);
    g->r[j].v -= d - g->r[j].dist;
    lhs_node *holder = holder_of(&head_rhs_node[j]);
    if (holder)
      g->u[lhs_index(holder)] += d - g->r[j].dist;
  }
  return sink;
}

static void search_clear(search *g, uint32_t j)
{
  g->r[j].via = no_arc;
  g->r[j].at = unseen;
}

/* Clears what a search left for the next one: the nodes it gave a dist,
 * settled or still in the heap. */
static void search_reset(search *g)
{
  for (uint32_t k = 0; k < g->done_n; k++)
    search_clear(g, *done_node(g, k));
  for (uint32_t k = 0; k < g->h.n; k++)
    search_clear(g, g->h.at[k].item);
  g->done_n = g->h.n = 0;
}

/* Matches the free node root along a shortest path. */
static void augment(search *g, lhs_node *root)
{
  for (uint32_t j = search_from(g, &root, 1);;) {
    lr_arc *a = head_lr_arc + g->r[j].via;
    lhs_node *y = arc_tail(a);
    lr_arc *before = matched_arc(y);
    set_matched(y, a);
    set_holder(&head_rhs_node[j], y);
    if (y == root)
      break;
    j = before->head;
  }
  search_reset(g);
}

static void search_create(search *g)
{
  size_t lhs_n = (size_t)(tail_lhs_node - head_lhs_node),
         rhs_n = (size_t)(tail_rhs_node - head_rhs_node);
  *g = (search){0};
  g->u = scratch(lhs_n, sizeof *g->u);
  g->r = scratch(rhs_n, sizeof *g->r);
  g->room = rhs_n < 1024 ? (uint32_t)rhs_n : 1024;
  g->h.at = scratch(g->room, sizeof *g->h.at);
  g->h.place = &g->r->at;
  g->h.stride = sizeof *g->r / sizeof g->r->at;
  for (size_t j = 0; j < rhs_n; j++) {
    search_clear(g, (uint32_t)j);
    set_holder(&head_rhs_node[j], NULL);
  }
  for (lhs_node *x = head_lhs_node; x != tail_lhs_node; x++)
    set_matched(x, NULL);
}

/* The tight arcs, gathered after every move of the duals, and a maximum
 * matching within them (matching.c).  Their heads and indices are a compact
 * copy, since every phase reads them all and the arc records' heads lie all
 * over memory; the matching arcs are arc indices, which stay valid from one
 * gathering to the next. */
static void gather_tight(const search *g, bipartite *t)
{
  uint32_t k = 0;
  for (lhs_node *x = head_lhs_node; x != tail_lhs_node; x++) {
    uint32_t i = lhs_index(x);
    t->start[i] = k;
    for (lr_arc *a = first_in(x); a != first_in(x + 1); a++) {
      if (tight(g, i, a)) {
        t->head[k] = a->head;
        t->arc[k++] = (uint32_t)(a - head_lr_arc);
      }
    }
  }
  t->start[tail_lhs_node - head_lhs_node] = k;
}

static void tight_matching(bipartite *t, uint32_t lhs_n)
{
  max_matching(t, lhs_n);
  /* The searches read the matching from the records. */
  for (uint32_t x = 0; x < lhs_n; x++) {
    lr_arc *a = t->mate_arc[x] == no_mate ? NULL : head_lr_arc + t->mate_arc[x];
    set_matched(head_lhs_node + x, a);
    if (a)
      set_holder(arc_head(a), head_lhs_node + x);
  }
}

/* The arrays of the tight arcs and their matching, none matched yet. */
static void tight_create(bipartite *t, uint32_t lhs_n, uint32_t rhs_n)
{
  t->start = scratch(lhs_n + 1, sizeof *t->start);
  t->head = scratch(m, sizeof *t->head);
  t->arc = scratch(m, sizeof *t->arc);
  t->stride = 1;
  t->mate_arc = scratch(lhs_n, sizeof *t->mate_arc);
  t->mate = scratch(rhs_n, sizeof *t->mate);
  t->level = scratch(lhs_n, sizeof *t->level);
  t->queue = scratch(lhs_n, sizeof *t->queue);
  t->next = scratch(lhs_n, sizeof *t->next);
  t->path = scratch(lhs_n, sizeof *t->path);
  memset(t->mate_arc, 0xff, lhs_n * sizeof *t->mate_arc);
  memset(t->mate, 0xff, rhs_n * sizeof *t->mate);
}

/* Every left-hand node's dual at its least reduced cost under the duals of
 * the right-hand nodes: every arc then has a reduced cost of 0 or more. */
static void least_duals(search *g)
{
  for (lhs_node *x = head_lhs_node; x != tail_lhs_node; x++) {
    int64_t least = INT64_MAX;
    for (lr_arc *a = first_in(x); a != first_in(x + 1); a++) {
      int64_t r = (int64_t)a->cost - g->r[a->head].v;
      least = r < least ? r : least;
    }
    g->u[lhs_index(x)] = least;
  }
}

void exact_phases(void)
{
  uint32_t lhs_n = (uint32_t)(tail_lhs_node - head_lhs_node),
           rhs_n = (uint32_t)(tail_rhs_node - head_rhs_node);
  /* the searches' arrays go as soon as the matching is found */
  uint64_t mark = solve_mark();
  search paths;
  bipartite tight_arcs;
  search_create(&paths);
  tight_create(&tight_arcs, lhs_n, rhs_n);
  lhs_node **roots = scratch(lhs_n, sizeof *roots);
  least_duals(&paths);
  for (;;) {
    gather_tight(&paths, &tight_arcs);
    tight_matching(&tight_arcs, lhs_n);
    uint32_t count = 0;
    for (lhs_node *x = head_lhs_node; x != tail_lhs_node; x++)
      if (!matched_arc(x))
        roots[count++] = x;
    if (!count)
      break;
    search_from(&paths, roots, count);
    search_reset(&paths);
  }
  solve_release(mark);
}

void exact_solve(void)
{
  size_t lhs_n = (size_t)(tail_lhs_node - head_lhs_node),
         rhs_n = (size_t)(tail_rhs_node - head_rhs_node);
  uint64_t mark = solve_mark();
  search paths;
  search_create(&paths);
  search *g = &paths;
  /* The refinement's prices, nearly optimal, start the duals of the
   * right-hand nodes of a balanced problem: any start is sound while no node
   * is matched, and a good one keeps the paths short.  Starting from duals v0
   * is starting from 0 on costs c - v0, so the bound above holds with the
   * largest of those.  The duals are taken relative to the highest price,
   * and those further below than the bound allows are raised to that floor
   * (the heads of nodes with a single arc fall the furthest: any dual does
   * for them).  With more right-hand nodes the duals must start equal:
   * then only matched nodes have moved, all downwards, and the free ones
   * keep the highest dual, without which a matching could do better by
   * moving to a free node. */
  long double largest = 0, top = -INFINITY;
  for (lr_arc *a = head_lr_arc; a != tail_lr_arc; a++)
    if (cost_magnitude(a->cost) > largest)
      largest = cost_magnitude(a->cost);
  for (size_t j = 0; j < rhs_n; j++)
    top = head_rhs_node[j].price > top ? head_rhs_node[j].price : top;
  long double lowest = largest + 1 - 0x1p61L / (n ? n : 1);
  int warm = lhs_n == rhs_n && lowest <= -1;
  for (size_t j = 0; j < rhs_n; j++) {
    long double p = head_rhs_node[j].price - top;
    g->r[j].v = warm ? (int64_t)(p < lowest ? lowest : p) : 0;
  }
  /* Under prices that nearly fit, most nodes' least arcs form a matching
   * already: each node in turn takes its first arc at least reduced cost to
   * a free head, and paths are searched for the rest only.  (A maximum
   * matching within those arcs took longer than the paths it saved.) */
  if (warm) {
    least_duals(g);
    for (lhs_node *x = head_lhs_node; x != tail_lhs_node; x++)
      for (lr_arc *a = first_in(x); a != first_in(x + 1); a++)
        if (!holder_of(arc_head(a)) && tight(g, lhs_index(x), a)) {
          set_matched(x, a);
          set_holder(arc_head(a), x);
          break;
        }
  }
  for (lhs_node *x = head_lhs_node; x != tail_lhs_node; x++)
    if (!matched_arc(x))
      augment(g, x);
  solve_release(mark);
}

uint32_t distinct_costs(uint32_t most, double *seen)
{
  uint32_t count = 0;
  for (const lr_arc *a = head_lr_arc; a != tail_lr_arc && count <= most; a++) {
    uint32_t k = 0;
    while (k < count && seen[k] != a->cost)
      k++;
    if (k == count)
      seen[count++] = a->cost;
  }
  return count;
}
