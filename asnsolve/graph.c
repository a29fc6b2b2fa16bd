/* The graph arrays, laid out from the arcs in the order they were given.
 *
 * While the arcs are gathered, each arc record holds its head and cost at
 * the arc's place in the input.  While they come grouped by left-hand node,
 * that place is final; from the first that does not, tails holds each arc's
 * left-hand node, and the layout turns each tail into the record's final
 * position and moves every record straight there.
 */
#include "solver.h"

#include <stdlib.h>

lhs_node *head_lhs_node, *tail_lhs_node;
rhs_node *head_rhs_node, *tail_rhs_node;
lr_arc *head_lr_arc, *tail_lr_arc;
best_list *best_lists;
int lists_by_position;

static uint32_t *tails;   /* per arc: its left-hand node (0-based), then its position */
static uint32_t *counter; /* arcs per left-hand node */
static uint32_t lhs_count;
static uint32_t last_lhs; /* of the last arc added */
static int grouped;       /* no arc so far has a smaller lhs than the one before */

/* count records of size bytes on whole cache lines, so that no record of
 * a size dividing the line straddles two. */
static void *lines(size_t count, size_t size)
{
  return solve_aligned(64, (count * size + 63) / 64 * 64);
}

int graph_allocate(uint32_t lhs_n, uint32_t rhs_n)
{
  lhs_count = lhs_n;
  last_lhs = 0;
  grouped = 1;
  head_lr_arc = huge_alloc(((size_t)m + 1) * sizeof(lr_arc));
  tails = solve_malloc(((size_t)m + 1) * sizeof(uint32_t));
  head_lhs_node = lines((size_t)lhs_n + 1, sizeof(lhs_node));
  head_rhs_node = solve_malloc(((size_t)rhs_n + 1) * sizeof(rhs_node));
  counter = solve_calloc((size_t)lhs_n + 1, sizeof(uint32_t));
  /* Room for a list at every position; only the entries used are ever
   * touched. */
  best_lists = lines((size_t)lhs_n + 1, sizeof(best_list));
  if (!head_lr_arc || !tails || !head_lhs_node || !head_rhs_node || !counter || !best_lists)
    return 0;
  tail_lr_arc = head_lr_arc + m;
  tail_lhs_node = head_lhs_node + lhs_n;
  tail_rhs_node = head_rhs_node + rhs_n;
  return 1;
}

/* The tails of the first i arcs, which came grouped: the counts so far
 * give each its node. */
static void ungroup(uint32_t i)
{
  grouped = 0;
  uint32_t lhs = 0, rank = 0;
  for (uint32_t j = 0; j < i; j++) {
    while (rank == counter[lhs]) {
      lhs++;
      rank = 0;
    }
    tails[j] = lhs;
    rank++;
  }
}

void graph_add(uint32_t i, uint32_t lhs, uint32_t rhs, int32_t cost)
{
  if (grouped && lhs < last_lhs)
    ungroup(i);
  head_lr_arc[i].head = rhs;
  head_lr_arc[i].cost = cost;
  counter[lhs]++;
  /* Arcs that come grouped lie where they belong: tails stays untouched. */
  if (grouped)
    last_lhs = lhs;
  else
    tails[i] = lhs;
}

/* The node records, from the counts of arcs per left-hand node, which
 * become the groups' first positions. */
static void lay_out_nodes(void)
{
  uint32_t few = 0;
  for (uint32_t i = 0; i < lhs_count; i++)
    few += counter[i] <= NUM_BEST;
  /* at most 4 bytes a node unused */
  lists_by_position = few <= lhs_count / 16;
  uint32_t cursor = 0, lists = 0;
  for (uint32_t i = 0; i < lhs_count; i++) {
    lhs_node *v = head_lhs_node + i;
    v->best = counter[i] <= NUM_BEST ? few_arcs : lists_by_position ? i : lists++;
    v->first = cursor;
    set_matched(v, NULL);
    uint32_t c = counter[i];
    counter[i] = cursor;
    cursor += c;
  }
  tail_lhs_node->best = 0;
  tail_lhs_node->first = cursor;
  set_matched(tail_lhs_node, NULL);
  for (rhs_node *w = head_rhs_node; w != tail_rhs_node; w++) {
    w->flags = priced_in;
    w->holder = 0;
    w->price = 0.0;
  }
}

void graph_lay_out(void)
{
  lay_out_nodes();
  if (!grouped) {
    lr_arc *a = head_lr_arc;
    for (uint32_t i = 0; i < m; i++)
      tails[i] = counter[tails[i]]++;
    for (uint32_t i = 0; i < m; i++)
      while (tails[i] != i) {
        uint32_t to = tails[i];
        lr_arc moved = a[to];
        a[to] = a[i];
        a[i] = moved;
        tails[i] = tails[to];
        tails[to] = to;
      }
  }
  solve_free(counter);
  solve_free(tails);
  counter = NULL;
  tails = NULL;
}

/* The arcs of a cost matrix, row i the left-hand node i: its entries other
 * than skip, in column order. */
void graph_lay_out_matrix(const int64_t *cost, uint32_t cols, int64_t skip)
{
  for (uint32_t i = 0; i < lhs_count; i++) {
    const int64_t *row = cost + (size_t)i * cols;
    for (uint32_t j = 0; j < cols; j++)
      counter[i] += row[j] != skip;
  }
  lay_out_nodes();
  lr_arc *a = head_lr_arc;
  for (uint32_t i = 0; i < lhs_count; i++) {
    const int64_t *row = cost + (size_t)i * cols;
    for (uint32_t j = 0; j < cols; j++)
      if (row[j] != skip) {
        a->head = j;
        a->cost = (int32_t)row[j];
        a++;
      }
  }
  solve_free(counter);
  counter = NULL;
}

void graph_free_lists(void)
{
  solve_free(best_lists);
  best_lists = NULL;
}
