/* A maximum matching of a bipartite graph by Hopcroft and Karp's layered
 * phases, from the matching given: each phase layers the left-hand nodes
 * by alternating paths from the free ones, up to the first layer with an
 * arc to a free right-hand node, then grows vertex-disjoint shortest
 * augmenting paths along the layers, depth first.
 */
#include "solver.h"

/* The arc of position k as mate_arc holds it. */
static uint32_t arc_at(const bipartite *t, uint32_t k)
{
  return t->arc ? t->arc[k] : k;
}

static uint32_t head_at(const bipartite *t, uint32_t k)
{
  return t->head[(size_t)k * t->stride];
}

/* Returns the last layer, the first with an arc to a free right-hand node,
 * or no_mate when there is none. */
static uint32_t layer(bipartite *t, uint32_t lhs_n)
{
  uint32_t qn = 0, last = no_mate;
  for (uint32_t x = 0; x < lhs_n; x++) {
    t->level[x] = t->mate_arc[x] == no_mate ? 0 : no_mate;
    if (t->mate_arc[x] == no_mate)
      t->queue[qn++] = x;
  }
  for (uint32_t qi = 0; qi < qn && t->level[t->queue[qi]] <= last; qi++) {
    uint32_t x = t->queue[qi], lx = t->level[x];
    for (uint32_t k = t->start[x]; k < t->start[x + 1]; k++) {
      uint32_t y = t->mate[head_at(t, k)];
      if (y == no_mate)
        last = lx;
      else if (t->level[y] == no_mate) {
        t->level[y] = lx + 1;
        t->queue[qn++] = y;
      }
    }
  }
  return last;
}

/* Grows paths from root along the layers; on reaching a free right-hand
 * node from the last layer, matches along the path.  A node found to lead
 * nowhere leaves the layers. */
static uint32_t grow(bipartite *t, uint32_t root, uint32_t last)
{
  uint32_t depth = 0;
  t->path[0] = root;
  while (depth != no_mate) {
    uint32_t y = t->path[depth], ly = t->level[y], holder = no_mate;
    uint32_t *k = &t->next[y];
    for (; *k < t->start[y + 1]; ++*k) {
      holder = t->mate[head_at(t, *k)];
      if (holder == no_mate ? ly == last : ly < last && t->level[holder] == ly + 1)
        break;
    }
    if (*k == t->start[y + 1]) {
      t->level[y] = no_mate;
      depth--;
    } else if (holder != no_mate) {
      t->path[++depth] = holder;
    } else {
      for (uint32_t d = 0; d <= depth; d++) {
        uint32_t x = t->path[d], at = t->next[x];
        t->mate_arc[x] = arc_at(t, at);
        t->mate[head_at(t, at)] = x;
        t->level[x] = no_mate;
      }
      return 1;
    }
  }
  return 0;
}

uint32_t max_matching(bipartite *t, uint32_t lhs_n)
{
  uint32_t grown = 0;
  for (uint32_t last; (last = layer(t, lhs_n)) != no_mate;) {
    memcpy(t->next, t->start, lhs_n * sizeof *t->next);
    for (uint32_t x = 0; x < lhs_n; x++)
      if (t->mate_arc[x] == no_mate)
        grown += grow(t, x, last);
  }
  return grown;
}
