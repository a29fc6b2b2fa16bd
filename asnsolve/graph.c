/* The graph arrays, laid out from the arcs in the order they were given.
 *
 * While the arcs come grouped by left-hand node, each is written as its
 * final record.  From the first that does not, each arc record holds an
 * entry: its ends, its cost and its place within its left-hand node's
 * group; no separate arc list is kept.  The layout then moves every record
 * straight to its final position.
 */
#include "asnsolve.h"

#include <stdlib.h>

lhs_node *head_lhs_node, *tail_lhs_node;
rhs_node *head_rhs_node, *tail_rhs_node;
lr_arc *head_lr_arc, *tail_lr_arc;

typedef struct {
  uint32_t lhs, rhs;      /* 0-based */
  int32_t cost;
  uint32_t rank;          /* then: the record's final position */
} arc_entry;

typedef union {
  lr_arc arc;
  arc_entry entry;
} arc_slot;

_Static_assert(sizeof(arc_entry) == sizeof(lr_arc), "an arc entry must fit an arc record");

static arc_slot *slots;
static uint32_t *counter;       /* arcs per left-hand node */
static uint32_t lhs_count;
static uint32_t last_lhs;       /* of the last arc added */
static int grouped;             /* no arc added so far has a smaller lhs than the one before:
                                 * they are final records, not entries */

int graph_allocate(uint32_t lhs_n, uint32_t rhs_n)
{
  graph_free();
  lhs_count = lhs_n;
  last_lhs = 0;
  grouped = 1;
  slots = huge_alloc(((size_t)m + 1) * sizeof(arc_slot));
  head_lhs_node = malloc(((size_t)lhs_n + 1) * sizeof(lhs_node));
  head_rhs_node = malloc(((size_t)rhs_n + 1) * sizeof(rhs_node));
  counter = calloc((size_t)lhs_n + 1, sizeof(uint32_t));
  if (!slots || !head_lhs_node || !head_rhs_node || !counter)
    return 0;
  head_lr_arc = &slots[0].arc;
  tail_lr_arc = head_lr_arc + m;
  tail_lhs_node = head_lhs_node + lhs_n;
  tail_rhs_node = head_rhs_node + rhs_n;
  return 1;
}

/* The first i arcs, written as their final records while they came
 * grouped, back to entries: the counts so far give each its node and
 * rank. */
static void ungroup(uint32_t i)
{
  grouped = 0;
  uint32_t lhs = 0, rank = 0;
  for (uint32_t j = 0; j < i; j++) {
    while (rank == counter[lhs]) {
      lhs++;
      rank = 0;
    }
    lr_arc a = slots[j].arc;
    slots[j].entry = (arc_entry){lhs, (uint32_t)(a.head - head_rhs_node), (int32_t)a.cost, rank++};
  }
}

void graph_add(uint32_t i, uint32_t lhs, uint32_t rhs, int32_t cost)
{
  /* Arcs that come grouped lie where they belong: written once, as they
   * will stay. */
  if (grouped && lhs >= last_lhs) {
    slots[i].arc.head = head_rhs_node + rhs;
    slots[i].arc.cost = (double)cost;
    counter[lhs]++;
    last_lhs = lhs;
    return;
  }
  if (grouped)
    ungroup(i);
  arc_entry *e = &slots[i].entry;
  e->lhs = lhs;
  e->rhs = rhs;
  e->cost = cost;
  e->rank = counter[lhs]++;
}

/* The node records, from the counts of arcs per left-hand node, which
 * become the groups' first positions. */
static void lay_out_nodes(void)
{
  uint32_t cursor = 0;
  for (uint32_t i = 0; i < lhs_count; i++) {
    lhs_node *v = head_lhs_node + i;
    v->flags = counter[i] <= NUM_BEST ? few_arcs : 0;
    v->priced_out = v->first_in = head_lr_arc + cursor;
    v->matched = NULL;
    uint32_t c = counter[i];
    counter[i] = cursor;
    cursor += c;
  }
  tail_lhs_node->flags = 0;
  tail_lhs_node->priced_out = tail_lhs_node->first_in = head_lr_arc + cursor;
  tail_lhs_node->matched = NULL;
  for (rhs_node *w = head_rhs_node; w != tail_rhs_node; w++) {
    w->flags = priced_in;
    w->matched = NULL;
    w->price = 0.0;
  }
}

void graph_lay_out(void)
{
  lay_out_nodes();
  if (!grouped) {
    arc_slot *s = slots;
    for (uint32_t i = 0; i < m; i++)
      s[i].entry.rank += counter[s[i].entry.lhs];
    for (uint32_t i = 0; i < m; i++)
      while (s[i].entry.rank != i) {
        arc_entry e = s[s[i].entry.rank].entry;
        s[s[i].entry.rank].entry = s[i].entry;
        s[i].entry = e;
      }
    for (uint32_t i = 0; i < m; i++) {
      arc_entry e = s[i].entry;
      s[i].arc.head = head_rhs_node + e.rhs;
      s[i].arc.cost = (double)e.cost;
    }
  }
  free(counter);
  counter = NULL;
}

/* Arcs already grouped (lhs never falls) lie where they are given: each is
 * written once, with no entries and no moves. */
void graph_lay_out_grouped(const int32_t *lhs, const int32_t *rhs, const int64_t *cost)
{
  for (uint32_t i = 0; i < m; i++)
    counter[lhs[i]]++;
  lay_out_nodes();
  for (uint32_t i = 0; i < m; i++) {
    head_lr_arc[i].head = head_rhs_node + rhs[i];
    head_lr_arc[i].cost = (double)cost[i];
  }
  free(counter);
  counter = NULL;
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
        a->head = head_rhs_node + j;
        a->cost = (double)row[j];
        a++;
      }
  }
  free(counter);
  counter = NULL;
}

void graph_free(void)
{
  free(slots);
  free(head_lhs_node);
  free(head_rhs_node);
  free(counter);
  slots = NULL;
  counter = NULL;
  head_lr_arc = tail_lr_arc = NULL;
  head_lhs_node = tail_lhs_node = NULL;
  head_rhs_node = tail_rhs_node = NULL;
}
