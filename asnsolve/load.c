/* A problem given as arrays becomes the graph arrays, with the reader's
 * rules: the smaller side is the left-hand one (the given left one when both
 * are equal), costs are signed 32-bit integers, and the sizes fit the counts
 * of a problem line. */
#include "solver.h"

#include <stdlib.h>

static int swapped_sides(const asn_problem *p)
{
  return p->left > p->right;
}

/* Returns the largest absolute cost, as parse does. */
uint32_t load_arrays(const asn_problem *p)
{
  int64_t arcs = p->costs_size;
  if (p->left < 0 || p->right < 0 || p->left + p->right > INT32_MAX || arcs < 0 ||
      arcs > INT32_MAX || p->tails_size != arcs || p->heads_size != arcs ||
      (arcs > 0 && (!p->tails || !p->heads || !p->costs)))
    fail(asn_bad_size);
  int swap = swapped_sides(p);
  const int32_t *lhs = swap ? p->heads : p->tails, *rhs = swap ? p->tails : p->heads;
  int bad_node = 0, bad_cost = 0;
  uint32_t largest = 0;
  for (int64_t i = 0; i < arcs; i++) {
    bad_node |=
        p->tails[i] < 0 || p->tails[i] >= p->left || p->heads[i] < 0 || p->heads[i] >= p->right;
    int64_t c = p->costs[i];
    bad_cost |= c < INT32_MIN || c > INT32_MAX;
    uint32_t mag = cost_magnitude(c);
    largest = mag > largest ? mag : largest;
  }
  if (bad_node)
    fail(asn_bad_node);
  if (bad_cost)
    fail(asn_bad_cost);
  n = (uint32_t)(p->left + p->right);
  m = (uint32_t)arcs;
  uint32_t lhs_n = (uint32_t)(swap ? p->right : p->left);
  if (!graph_allocate(lhs_n, n - lhs_n))
    fail(asn_no_memory);
  for (uint32_t i = 0; i < m; i++)
    graph_add(i, (uint32_t)lhs[i], (uint32_t)rhs[i], (int32_t)p->costs[i]);
  graph_lay_out();
  return largest;
}

/* The graph's groups keep the given order of their arcs, so the matching
 * arc of a left-hand node that lies r places into its group is the node's
 * arc number r in the given order. */
void matching_of_arrays(const asn_problem *p, int32_t *matching)
{
  uint32_t lhs_n = (uint32_t)(tail_lhs_node - head_lhs_node);
  uint32_t *wanted = solve_malloc(((size_t)lhs_n + 1) * sizeof *wanted);
  if (!wanted)
    fail(asn_no_memory);
  for (uint32_t v = 0; v < lhs_n; v++)
    wanted[v] = (uint32_t)(matched_arc(head_lhs_node + v) - first_in(head_lhs_node + v)) + 1;
  for (int64_t i = 0; i < p->left; i++)
    matching[i] = -1;
  const int32_t *lhs = swapped_sides(p) ? p->heads : p->tails;
  for (uint32_t i = 0; i < m; i++)
    if (--wanted[lhs[i]] == 0)
      matching[p->tails[i]] = (int32_t)i;
  solve_free(wanted);
}

/* A cost matrix of rows x cols entries (rows the smaller side, costs in
 * range), an entry equal to skip no arc.  Returns the largest absolute cost. */
uint32_t load_matrix(const int64_t *cost, uint32_t rows, uint32_t cols, int64_t skip)
{
  size_t entries = (size_t)rows * cols, arcs = 0;
  uint32_t largest = 0;
  for (size_t k = 0; k < entries; k++)
    if (cost[k] != skip) {
      arcs++;
      uint32_t mag = cost_magnitude(cost[k]);
      largest = mag > largest ? mag : largest;
    }
  if (arcs > INT32_MAX || (uint64_t)rows + cols > INT32_MAX)
    fail(asn_bad_size);
  n = rows + cols;
  m = (uint32_t)arcs;
  if (!graph_allocate(rows, cols))
    fail(asn_no_memory);
  graph_lay_out_matrix(cost, cols, skip);
  return largest;
}
