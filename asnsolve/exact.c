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
 * The matching is left in the records (matched of both sides); the refine
 * counters are not touched.
 */
#include "asnsolve.h"

#include <stdlib.h>

enum { unseen = UINT32_MAX, settled = UINT32_MAX - 1 };   /* values of at */
enum { no_arc = UINT32_MAX };                             /* value of via */

/* What the search keeps of a right-hand node, in one record, as an arc's
 * relaxation reads all of it. */
typedef struct {
  int64_t v, dist;
  uint32_t via;            /* the arc that reached the node, or no_arc */
  uint32_t via_node;       /* the left-hand node it leaves */
  uint32_t at;             /* its place in the heap, unseen or settled */
} rhs_search;

/* A heap entry holds its node's dist, so that sifting reads no record. */
typedef struct {
  int64_t dist;
  uint32_t j;
} heap_entry;

typedef struct {
  int64_t *u;
  rhs_search *r;
  heap_entry *heap;        /* right-hand nodes by dist */
  uint32_t heap_n;
  uint32_t *touched, touched_n;   /* right-hand nodes given a dist */
  uint32_t *done, done_n;         /* right-hand nodes settled, in order */
} search;

static void heap_place(search *g, uint32_t i, heap_entry e)
{
  g->heap[i] = e;
  g->r[e.j].at = i;
}

static void heap_up(search *g, uint32_t i)
{
  heap_entry e = g->heap[i];
  for (; i > 0 && g->heap[(i - 1) / 2].dist > e.dist; i = (i - 1) / 2)
    heap_place(g, i, g->heap[(i - 1) / 2]);
  heap_place(g, i, e);
}

static uint32_t heap_pop(search *g)
{
  uint32_t top = g->heap[0].j, i = 0;
  heap_entry e = g->heap[--g->heap_n];
  for (;;) {
    uint32_t c = 2 * i + 1;
    if (c >= g->heap_n)
      break;
    if (c + 1 < g->heap_n && g->heap[c + 1].dist < g->heap[c].dist)
      c++;
    if (!(g->heap[c].dist < e.dist))
      break;
    heap_place(g, i, g->heap[c]);
    i = c;
  }
  if (g->heap_n)
    heap_place(g, i, e);
  g->r[top].at = settled;
  return top;
}

static uint32_t lhs_index(const lhs_node *x)
{
  return (uint32_t)(x - head_lhs_node);
}

/* Relaxes the arcs of x, reached at distance d. */
static void scan(search *g, lhs_node *x, int64_t d)
{
  int64_t ux = g->u[lhs_index(x)];
  lr_arc *end = (x + 1)->priced_out;
  for (lr_arc *a = x->first_in; a != end; a++)
    __builtin_prefetch(g->r + (a->head - head_rhs_node));
  for (lr_arc *a = x->first_in; a != end; a++) {
    uint32_t j = (uint32_t)(a->head - head_rhs_node);
    rhs_search *w = g->r + j;
    int64_t r = d + (int64_t)a->cost - ux - w->v;
    if (w->at == settled || (w->via != no_arc && w->dist <= r))
      continue;
    if (w->via == no_arc)
      g->touched[g->touched_n++] = j;
    w->dist = r;
    w->via = (uint32_t)(a - head_lr_arc);
    w->via_node = lhs_index(x);
    if (w->at == unseen) {
      w->at = g->heap_n;
      g->heap[g->heap_n++].j = j;
    }
    g->heap[w->at].dist = r;
    heap_up(g, w->at);
  }
}

/* Matches the free node root along a shortest path. */
static void augment(search *g, lhs_node *root)
{
  lhs_node *x = root;
  int64_t d = 0;
  uint32_t sink;
  g->done_n = 0;
  for (;;) {
    scan(g, x, d);
    if (!g->heap_n)
      no_matching();
    sink = heap_pop(g);
    g->done[g->done_n++] = sink;
    d = g->r[sink].dist;
    x = head_rhs_node[sink].matched;
    if (!x)
      break;
    __builtin_prefetch(x->first_in);
  }
  /* The settled right-hand nodes and their holders move by d less their
   * distance, which keeps every reduced cost of a matched node at 0 or
   * above and its matching arc's at 0. */
  g->u[lhs_index(root)] += d;
  for (uint32_t k = 0; k < g->done_n; k++) {
    uint32_t j = g->done[k];
    g->r[j].v -= d - g->r[j].dist;
    lhs_node *holder = head_rhs_node[j].matched;
    if (holder)
      g->u[lhs_index(holder)] += d - g->r[j].dist;
  }
  for (uint32_t j = sink;;) {
    lr_arc *via = head_lr_arc + g->r[j].via;
    lhs_node *y = head_lhs_node + g->r[j].via_node;
    lr_arc *before = y->matched;
    y->matched = via;
    head_rhs_node[j].matched = y;
    if (y == root)
      break;
    j = (uint32_t)(before->head - head_rhs_node);
  }
  for (uint32_t k = 0; k < g->touched_n; k++) {
    uint32_t j = g->touched[k];
    g->r[j].via = no_arc;
    g->r[j].at = unseen;
  }
  g->touched_n = g->heap_n = 0;
}

void exact_solve(void)
{
  size_t lhs_n = (size_t)(tail_lhs_node - head_lhs_node), rhs_n = (size_t)(tail_rhs_node - head_rhs_node);
  search g = {0};
  g.u = scratch(lhs_n, sizeof *g.u);
  g.r = scratch(rhs_n, sizeof *g.r);
  g.heap = scratch(rhs_n, sizeof *g.heap);
  g.touched = scratch(rhs_n, sizeof *g.touched);
  g.done = scratch(rhs_n, sizeof *g.done);
  /* The refinement's prices, nearly optimal, start the duals of the
   * right-hand nodes of a balanced problem: any start is sound while no node
   * is matched, and a good one keeps the paths short.  Starting from duals v0
   * is starting from 0 on costs c - v0, so the bound above holds with the
   * largest of those.  With more right-hand nodes the duals must start equal:
   * then only matched nodes have moved, all downwards, and the free ones
   * keep the highest dual, without which a matching could do better by
   * moving to a free node. */
  long double largest = 0, shift = 0;
  for (lr_arc *a = head_lr_arc; a != tail_lr_arc; a++)
    if ((a->cost < 0 ? -a->cost : a->cost) > largest)
      largest = a->cost < 0 ? -a->cost : a->cost;
  for (size_t j = 0; j < rhs_n; j++) {
    double p = head_rhs_node[j].price;
    if ((p < 0 ? -p : p) > shift)
      shift = p < 0 ? -p : p;
  }
  int warm = lhs_n == rhs_n && (long double)n * (largest + shift + 1) < 0x1p61L;
  for (size_t j = 0; j < rhs_n; j++) {
    g.r[j].at = unseen;
    g.r[j].via = no_arc;
    g.r[j].v = warm ? (int64_t)head_rhs_node[j].price : 0;
    head_rhs_node[j].matched = NULL;
  }
  for (lhs_node *x = head_lhs_node; x != tail_lhs_node; x++)
    x->matched = NULL;
  for (lhs_node *x = head_lhs_node; x != tail_lhs_node; x++)
    augment(&g, x);
  free(g.u);
  free(g.r);
  free(g.heap);
  free(g.touched);
  free(g.done);
}
