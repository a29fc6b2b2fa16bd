/* Printouts for inspecting the solver's state between refines or steps.
 * Node numbers are record positions, 1-based, on each side. */
#include "solver.h"

#include <stdio.h>

static int lhs_number(const lhs_node *v)
{
  return v ? (int)(v - head_lhs_node) + 1 : 0;
}

/* There is no null case here as in lhs_number, so w must point at a right-hand record. */
static int rhs_number(const rhs_node *w)
{
  return (int)(w - head_rhs_node) + 1;
}

/* The last arc is found through first_in of the next record, so i must lie between 1 and the
   number of left-hand nodes. */
void show_lhs_node(int i)
{
  lhs_node *v = head_lhs_node + (i - 1);
  lr_arc *end = first_in(v + 1);
  printf("Lhs node %d ", i);
  if (!matched_arc(v)) {
    printf("unmatched\n");
  } else {
    rhs_node *w = arc_head(matched_arc(v));
    printf("matched thru stored cost %lg to rhs node %d", (double)matched_arc(v)->cost,
           rhs_number(w));
    /* The match is stored on both sides; a disagreement prints the node that w names, or 0 when w
       has no holder. */
    if (holder_of(w) == v)
      printf("\n");
    else
      printf(", matched back to lhs node %d\n", lhs_number(holder_of(w)));
    printf("\tMatching arc is priced ");
    printf(w->flags & priced_in ? "in\n" : "out\n");
  }
  /* no arc is ever priced out */
  printf("\t0 arcs priced out, %d arcs priced in\n", (int)(end - first_in(v)));
  if (first_in(v) == end)
    return;
  printf("\tPriced in arcs:\n");
  /* q becomes minus the least reduced cost among the arcs other than the matched one, so each cmp
     cost below is a distance from that least. With reduced costs 5 (matched), 7 and 9, q is -7 and
     the lines show -2, 0 and 2. If the matched arc is the only one, q stays 0. */
  long double q = 0;
  int first = 1;
  for (lr_arc *a = first_in(v); a != end; a++) {
    if (a == matched_arc(v))
      continue;
    long double x = -reduced(a);
    /* Without first, the initial 0 would win whenever all these reduced costs are positive. */
    if (first || x > q)
      q = x;
    first = 0;
  }
  for (lr_arc *a = first_in(v); a != end; a++)
    printf("\t\t(%d, %d) stored cost %lg, cmp cost %lg\n", i, rhs_number(arc_head(a)),
           (double)a->cost, (double)(q + a->cost - arc_head(a)->price));
}

void show_rhs_node(int j)
{
  rhs_node *w = head_rhs_node + (j - 1);
  printf("Rhs node %d, p %lg ", j, w->price);
  lhs_node *v = holder_of(w);
  if (!v)
    printf("unmatched\n");
  else if (matched_arc(v) && arc_head(matched_arc(v)) == w)
    printf("matched thru stored cost %lg to lhs node %d\n", (double)matched_arc(v)->cost,
           lhs_number(v));
  else
    printf("matched inconsistently to lhs node %d\n", lhs_number(v));
}

void show_lhs(void)
{
  for (int i = 1; i <= (int)(tail_lhs_node - head_lhs_node); i++)
    show_lhs_node(i);
}

void show_rhs(void)
{
  /* n counts the nodes of both sides. */
  for (int j = 1; j <= (int)(n - (uint32_t)(tail_lhs_node - head_lhs_node)); j++)
    show_rhs_node(j);
}

/* Returns 1 if a violation was printed; an unmatched node has nothing to compare against and gives
   0. The c printed is the arc's reduced cost less the matched arc's, not its stored cost: 2
   against 5 shows -3. */
int check_e_o_node(lhs_node *v, double eps)
{
  if (!matched_arc(v))
    return 0;
  long double rm = reduced(matched_arc(v));
  int printed = 0;
  for (lr_arc *a = first_in(v); a != first_in(v + 1); a++) {
    long double d = reduced(a) - rm;
    if (breaks_e_o(d, eps)) {
      printf("Violated epsilon optimality: c(%ld, %ld)=%lg; matched to %ld; eps=%lg\n",
             (long)lhs_number(v), (long)rhs_number(arc_head(a)), (double)d,
             (long)rhs_number(arc_head(matched_arc(v))), eps);
      printed = 1;
    }
  }
  return printed;
}

void check_e_o(double eps)
{
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    check_e_o_node(v, eps);
}
