/* The cost-scaling core: a refine pass turns the current prices into an
 * epsilon-optimal complete matching by double pushes from a stack of active
 * left-hand nodes.  Prices only fall, so reduced costs only rise: that keeps
 * each node's next_best a lower bound for its arcs outside best[].
 */
#include "solver.h"

#include <assert.h>

/* A step on the cached list ends in a rebuild often enough that the heads
 * of a short group are worth fetching while the list is checked. */
static inline void best_prefetch(const lhs_node *v)
{
  const lr_arc *a = first_in(v), *end = first_in(v + 1);
  for (int j = 0; j < 8 && a != end; j++, a++)
    __builtin_prefetch(arc_head(a));
}

void double_push(lhs_node *v)
{
  lr_arc *cand;
  rhs_node *w;
  long double b, s;
  if (has_few_arcs(v)) {
    scans++;
    lr_arc *a = first_in(v), *end = first_in(v + 1);
    cand = a;
    b = reduced(a);
    s = b + ((long double)po_cost_thresh + 1) * epsilon;
    for (a++; a != end; a++) {
      long double r = reduced(a);
      if (b > r) {
        s = b;
        b = r;
        cand = a;
      } else if (s > r) {
        s = r;
      }
    }
    w = arc_head(cand);
  } else {
    best_prefetch(v);
    const best_list *l = best_of(v);
    rhs_node *h[NUM_BEST];
    for (int j = 0; j < NUM_BEST; j++)
      h[j] = head_rhs_node + l->head[j];
    long double r0 = (long double)l->cost[0] - h[0]->price;
    long double r1 = (long double)l->cost[1] - h[1]->price;
    long double r2 = (long double)l->cost[2] - h[2]->price;
    /* before the compares below tell which holder is popped next */
    for (int j = 0; j < NUM_BEST; j++)
      prefetch_holder(h[j]);
    int c;
    if (r0 > r1) {
      b = r1;
      s = r0;
      c = 1;
    } else {
      b = r0;
      s = r1;
      c = 0;
    }
    if (b > r2) {
      s = b;
      b = r2;
      c = 2;
    } else if (s > r2) {
      s = r2;
    }
    if (s > l->next_best) {
      best_build(v);
      c = 0;
      b = best_reduced(v, 0);
      s = best_reduced(v, 1);
      w = best_head(v, 0);
    } else {
      non_scans++;
      w = h[c];
    }
    cand = first_in(v) + l->at[c];
  }

  lhs_node *u = holder_of(w);
  int taken = u || (w->flags & shadowed);
  if (u) {
    *active->top++ = u;
    set_matched(u, NULL);
  } else if (taken) {
    shadow_displace(w);
  }
  count_push(taken);
  set_matched(v, cand);
  set_holder(w, v);
  relabel(w, (s - b) + epsilon);
}

static void plain_refine(void)
{
  total_e = 0;
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++) {
    lr_arc *a = matched_arc(v);
    if (a && (arc_head(a)->flags & priced_in)) {
      set_holder(arc_head(a), NULL);
      set_matched(v, NULL);
    }
    if (!matched_arc(v)) {
      *active->top++ = v;
      total_e++;
    }
  }
  if (unbalanced)
    shadow_release();
  while (total_e) {
    if (active->top != active->bottom)
      double_push(st_pop(active));
    else
      shadow_push();
  }
}

void refine(void)
{
  refine_time -= (uint32_t)myclock();
  refines++;
  /* the opt-in variant, on problems with equal sides (tight_refine.c) */
  if (price_updates && !unbalanced)
    tight_refine();
  else
    plain_refine();
  refine_time += (uint32_t)myclock();
  assert(refine_ended_sound());
}
