/* Problems whose right-hand side is the larger one.
 *
 * A refine alone can end at a dearer matching there: a right-hand node
 * lowered in one refine and left free in the next keeps its low price and
 * steers later refines away from it.  So such a problem is solved as a
 * balanced one, built implicitly:
 *   - every right-hand node y gets a shadow, a further left-hand node with a
 *     cost-0 arc to y and a cost-0 arc to every slot of a pool;
 *   - the pool holds one right-hand slot per left-hand node.
 * Both sides then have n nodes.  A complete matching of the balanced problem
 * matches the left-hand nodes to L of the right-hand nodes, whose shadows fill
 * the pool, while the other shadows hold their own nodes; all at cost 0 apart
 * from the original arcs, so its least cost is the original one and its
 * left-hand part is a least-cost matching of the original problem.  Being
 * balanced, a complete epsilon-optimal matching of it is least-cost once
 * epsilon is below 1 / n, one over its number of left-hand nodes.
 *
 * The slots are alike to every shadow, and all carry one price, pool_price.
 * Lowering the slots one epsilon at a time would be a long price war among
 * the shadows; instead, when a shadow wants a full pool, the pool's price
 * falls at once to epsilon below the dearest own node of the shadows
 * involved.  Every shadow in the pool then stays epsilon-optimal, and the
 * one whose own node is dearest gives up its slot and goes back to that node.
 * The shadows in the pool are kept in a heap by the price of their own node;
 * prices only fall, so a stored price is an upper bound, refreshed when it
 * comes to the top.
 */
#include "solver.h"

#include <math.h>
#include <stdlib.h>

#include "heap.h"

int unbalanced;

/* The pool's heap: each entry the index of a node y whose shadow holds a
 * slot, keyed by y's price when stored (at least its price now), dearest
 * first. */
static double pool_price;
static heap pool;
static uint32_t pool_n;
static rhs_node **shadow_bottom, **shadow_top; /* shadows waiting for a step */

void shadow_create(void)
{
  pool_n = (uint32_t)(tail_lhs_node - head_lhs_node);
  pool = (heap){solve_malloc(((size_t)pool_n + 1) * sizeof *pool.at), 0, NULL, 0};
  shadow_bottom =
      solve_malloc(((size_t)(tail_rhs_node - head_rhs_node) + 1) * sizeof *shadow_bottom);
  if (!pool.at || !shadow_bottom)
    out_of_memory();
  pool_price = 0.0;
  shadow_top = shadow_bottom;
  unbalanced = 1;
}

/* The start of a refine: every shadow is active and every slot free. */
void shadow_release(void)
{
  pool.n = 0;
  for (rhs_node *y = tail_rhs_node; y-- != head_rhs_node;) {
    y->flags &= ~shadowed;
    *shadow_top++ = y;
    total_e++;
  }
}

/* A left-hand node has taken w from its shadow. */
void shadow_displace(rhs_node *w)
{
  w->flags &= ~shadowed;
  *shadow_top++ = w;
}

static uint32_t rhs_index(const rhs_node *y)
{
  return (uint32_t)(y - head_rhs_node);
}

/* The shadow in the pool whose own node is dearest, at the top. */
static rhs_node *pool_top(void)
{
  for (;;) {
    rhs_node *y = head_rhs_node + pool.at[0].item;
    int64_t now = key_greatest_first(y->price);
    if (pool.at[0].key == now)
      return y;
    pool.at[0].key = now;
    heap_down(&pool, 0);
  }
}

/* The shadow of y takes its own node, the second value being the pool's. */
static void take_own(rhs_node *y)
{
  long double b = -(long double)y->price;
  long double s =
      pool_n ? -(long double)pool_price : b + ((long double)po_cost_thresh + 1) * epsilon;
  lhs_node *u = holder_of(y);
  if (u) {
    *active->top++ = u;
    set_matched(u, NULL);
    set_holder(y, NULL);
  }
  count_push(u != NULL);
  y->flags |= shadowed;
  relabel(y, (s - b) + epsilon);
}

/* One step of the next waiting shadow. */
void shadow_push(void)
{
  rhs_node *y = *--shadow_top;
  if (pool_n == 0 || !(pool_price > y->price)) {
    take_own(y);
  } else if (pool.n < pool_n) {
    heap_push(&pool, rhs_index(y), key_greatest_first(y->price));
    count_push(0);
  } else {
    rhs_node *c = pool_top();
    double dearest = c->price > y->price ? c->price : y->price;
    long double lowered = (long double)dearest - epsilon;
    if (lowered < pool_price)
      pool_price = (double)lowered;
    relabelings++;
    if (c->price >= y->price) {
      pool.at[0] = (heap_entry){key_greatest_first(y->price), rhs_index(y)};
      heap_down(&pool, 0);
      *shadow_top++ = c;
      count_push(1);
    } else {
      take_own(y);
    }
  }
}

/* The shadows' part of the certificate (stall.c): each shadow's reduced cost
 * above its least one, between its own node and a slot of the pool; *size
 * gathers the magnitudes of the reduced costs compared. */
long double shadow_slack(long double *size)
{
  long double sum = 0;
  for (rhs_node *y = head_rhs_node; y != tail_rhs_node; y++) {
    long double own = -(long double)y->price, slot = -(long double)pool_price;
    if (pool_n == 0)
      slot = own;
    long double held = y->flags & shadowed ? own : slot;
    sum += held - (own < slot ? own : slot);
    *size += fabsl(own) + fabsl(slot);
  }
  return sum;
}
