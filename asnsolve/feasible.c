/* Problems in which no matching covers every left-hand node.  A refine on
 * such a problem never ends (prices fall without bound), so they are caught
 * before solving: a left-hand node without arcs at once, any other by one
 * maximum matching, a small cost beside a solve.
 */
#include "asnsolve.h"

#include <stdio.h>
#include <stdlib.h>

void no_matching(void)
{
  printf("No matching covers every node of the smaller side.\n");
  exit(2);
}

void require_arcs(void)
{
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (v->first_in == (v + 1)->priced_out)
      no_matching();
}

enum { none = UINT32_MAX };

typedef struct {
  uint32_t *mate_l, *mate_r, *dist, *queue, *path;
  lr_arc **next;          /* each left-hand node's next arc to try */
} matching;

static uint32_t rhs_index(const lr_arc *a)
{
  return (uint32_t)(a->head - head_rhs_node);
}

/* Layers the left-hand nodes by alternating distance from the free ones;
 * tells whether a free right-hand node is reachable. */
static int layer(matching *g, uint32_t lhs_n)
{
  uint32_t qn = 0;
  for (uint32_t v = 0; v < lhs_n; v++) {
    g->dist[v] = g->mate_l[v] == none ? 0 : none;
    if (g->mate_l[v] == none)
      g->queue[qn++] = v;
  }
  int found = 0;
  for (uint32_t qi = 0; qi < qn; qi++) {
    uint32_t u = g->queue[qi];
    for (lr_arc *a = head_lhs_node[u].first_in; a != head_lhs_node[u + 1].priced_out; a++) {
      uint32_t x = g->mate_r[rhs_index(a)];
      if (x == none)
        found = 1;
      else if (g->dist[x] == none) {
        g->dist[x] = g->dist[u] + 1;
        g->queue[qn++] = x;
      }
    }
  }
  return found;
}

/* Depth-first search along the layers from the free node root; flips the
 * path it finds.  Nodes found to lead nowhere are taken out of the layers. */
static int augment(matching *g, uint32_t root)
{
  int depth = 0;
  g->path[0] = root;
  while (depth >= 0) {
    uint32_t u = g->path[depth];
    lr_arc *end = head_lhs_node[u + 1].priced_out;
    for (; g->next[u] != end; g->next[u]++) {
      uint32_t x = g->mate_r[rhs_index(g->next[u])];
      if (x == none) {
        for (; depth >= 0; depth--) {
          uint32_t p = g->path[depth], w = rhs_index(g->next[p]);
          g->mate_l[p] = w;
          g->mate_r[w] = p;
        }
        return 1;
      }
      if (g->dist[x] == g->dist[u] + 1)
        break;
    }
    if (g->next[u] != end) {
      g->path[++depth] = g->mate_r[rhs_index(g->next[u])];
    } else {
      g->dist[u] = none;
      if (--depth >= 0)
        g->next[g->path[depth]]++;
    }
  }
  return 0;
}

/* Hopcroft and Karp's maximum matching, from a greedy start. */
void check_matching(void)
{
  uint32_t lhs_n = (uint32_t)(tail_lhs_node - head_lhs_node);
  uint32_t rhs_n = (uint32_t)(tail_rhs_node - head_rhs_node);
  matching g;
  g.mate_l = malloc(((size_t)lhs_n + 1) * sizeof(uint32_t));
  g.mate_r = malloc(((size_t)rhs_n + 1) * sizeof(uint32_t));
  g.dist = malloc(((size_t)lhs_n + 1) * sizeof(uint32_t));
  g.queue = malloc(((size_t)lhs_n + 1) * sizeof(uint32_t));
  g.path = malloc(((size_t)lhs_n + 1) * sizeof(uint32_t));
  g.next = malloc(((size_t)lhs_n + 1) * sizeof(lr_arc *));
  if (!g.mate_l || !g.mate_r || !g.dist || !g.queue || !g.path || !g.next)
    out_of_memory();
  for (uint32_t w = 0; w < rhs_n; w++)
    g.mate_r[w] = none;
  uint32_t size = 0;
  for (uint32_t v = 0; v < lhs_n; v++) {
    g.mate_l[v] = none;
    for (lr_arc *a = head_lhs_node[v].first_in; a != head_lhs_node[v + 1].priced_out; a++)
      if (g.mate_r[rhs_index(a)] == none) {
        g.mate_l[v] = rhs_index(a);
        g.mate_r[rhs_index(a)] = v;
        size++;
        break;
      }
  }
  while (size < lhs_n && layer(&g, lhs_n)) {
    for (uint32_t v = 0; v < lhs_n; v++)
      g.next[v] = head_lhs_node[v].first_in;
    for (uint32_t v = 0; v < lhs_n; v++)
      if (g.mate_l[v] == none && g.dist[v] == 0)
        size += (uint32_t)augment(&g, v);
  }
  free(g.mate_l);
  free(g.mate_r);
  free(g.dist);
  free(g.queue);
  free(g.path);
  free(g.next);
  if (size < lhs_n)
    no_matching();
}
