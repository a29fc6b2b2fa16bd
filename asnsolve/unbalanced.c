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
 * the pool, and the other shadows hold their own nodes; at cost 0 apart from
 * the original arcs, so its least cost is the original one and its left-hand
 * part is a least-cost matching of the original problem.  Being balanced, a
 * complete epsilon-optimal matching of it is least-cost once epsilon is below
 * 1 / n, one over its number of left-hand nodes.
 *
 * The slots are alike to every shadow, so a shadow's full scan needs only its
 * own node and the two dearest slots: the pool is a heap by price.
 */
#include "asnsolve.h"

#include <stdlib.h>

int unbalanced;

typedef struct {
  double price;
  rhs_node *holder;       /* the right-hand node whose shadow holds the slot */
} pool_slot;

static pool_slot *pool;   /* a heap, highest price first */
static uint32_t pool_n;
static rhs_node **shadow_bottom, **shadow_top;   /* shadows waiting for a step */

void shadow_create(void)
{
  pool_n = (uint32_t)(tail_lhs_node - head_lhs_node);
  pool = malloc(((size_t)pool_n + 1) * sizeof *pool);
  shadow_bottom = malloc(((size_t)(tail_rhs_node - head_rhs_node) + 1) * sizeof *shadow_bottom);
  if (!pool || !shadow_bottom)
    out_of_memory();
  for (uint32_t i = 0; i < pool_n; i++)
    pool[i].price = 0.0;
  shadow_top = shadow_bottom;
  unbalanced = 1;
}

/* The start of a refine: every shadow is active and every slot free. */
void shadow_release(void)
{
  for (uint32_t i = 0; i < pool_n; i++)
    pool[i].holder = NULL;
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

static void pool_sift_down(void)
{
  pool_slot x = pool[0];
  uint32_t i = 0;
  for (;;) {
    uint32_t c = 2 * i + 1;
    if (c >= pool_n)
      break;
    if (c + 1 < pool_n && pool[c + 1].price > pool[c].price)
      c++;
    if (!(pool[c].price > x.price))
      break;
    pool[i] = pool[c];
    i = c;
  }
  pool[i] = x;
}

/* One double push of the next waiting shadow: the full scan of its arcs, own
 * node first, then the slots from the dearest. */
void shadow_push(void)
{
  rhs_node *y = *--shadow_top;
  long double b = -(long double)y->price;
  long double s = b + ((long double)po_cost_thresh + 1) * epsilon;
  int to_pool = 0;
  if (pool_n > 0) {
    long double r = -(long double)pool[0].price;
    if (b > r) {
      s = b;
      b = r;
      to_pool = 1;
    } else if (s > r) {
      s = r;
    }
  }
  if (pool_n > 1) {
    /* no cheaper than the top slot: it can only be the second value */
    uint32_t c = pool_n > 2 && pool[2].price > pool[1].price ? 2 : 1;
    long double r = -(long double)pool[c].price;
    if (s > r)
      s = r;
  }

  long double drop = (s - b) + epsilon;
  if (to_pool) {
    if (pool[0].holder) {
      *shadow_top++ = pool[0].holder;
      pushes += 2;
      double_pushes++;
    } else {
      total_e--;
      pushes++;
    }
    pool[0].holder = y;
    pool[0].price = (double)(pool[0].price - drop);
    pool_sift_down();
  } else {
    lhs_node *u = y->matched;
    if (u) {
      *active->top++ = u;
      u->matched = NULL;
      y->matched = NULL;
      pushes += 2;
      double_pushes++;
    } else {
      total_e--;
      pushes++;
    }
    y->flags |= shadowed;
    y->price = (double)(y->price - drop);
  }
  relabelings++;
}
