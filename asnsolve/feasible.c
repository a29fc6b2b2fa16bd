/* Problems in which no matching covers every left-hand node.  A refine on
 * such a problem never ends (prices fall without bound), so they are caught
 * before solving: a left-hand node without arcs at once, any other by a
 * maximum matching.
 *
 * The matching itself is of no use to the solve, only the answer, so the
 * check before solving does only its quick part: a greedy start and the
 * depth-first phases while they match most of the nodes left.  Mostly that
 * decides: all nodes matched, or a phase found no path, which proves that
 * none exists.  Sparse problems (one to four arcs a node) leave a few nodes
 * whose augmenting paths are long, and there the remaining phases took
 * longer than the whole refinement: their check waits instead until the
 * refines have relabelled 16 times for every node and arc (check_due in
 * relabel), which a feasible problem seldom reaches, and then runs in full.
 * An infeasible one gets there for sure, so the refines stay bounded.
 */
#include "solver.h"

#include <stdlib.h>

const char *no_matching_msg = "No matching covers every node of the smaller side.\n";

void no_matching(void)
{
  fail(asn_no_matching);
}

void require_arcs(void)
{
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (first_in(v) == first_in(v + 1))
      no_matching();
}

enum { none = UINT32_MAX };

/* The index of arc i's head. */
static inline uint32_t head_of(uint32_t i)
{
  return head_lr_arc[i].head;
}

/* The arcs of left-hand node v are start[v] up to start[v + 1], read in
 * place: a compact copy of their heads would add to the solve's peak
 * memory, since the check runs with the solver's arrays made. */
typedef struct {
  uint32_t *start;
  uint32_t *mate_l, *mate_r, *dist, *queue, *path;
  uint32_t *next;         /* each left-hand node's next arc to try */
  uint32_t *look;         /* and to look over for a free head */
  uint32_t limit;         /* the layer of the shortest augmenting paths */
} matching;

static void match(matching *g, uint32_t v, uint32_t w)
{
  g->mate_l[v] = w;
  g->mate_r[w] = v;
}

/* Layers the left-hand nodes by alternating distance from the free ones,
 * up to the first layer that reaches a free right-hand node; tells whether
 * there is one. */
static int layer(matching *g, uint32_t lhs_n)
{
  uint32_t qn = 0;
  for (uint32_t v = 0; v < lhs_n; v++) {
    g->dist[v] = g->mate_l[v] == none ? 0 : none;
    if (g->mate_l[v] == none)
      g->queue[qn++] = v;
  }
  g->limit = none;
  for (uint32_t qi = 0; qi < qn && g->dist[g->queue[qi]] <= g->limit; qi++) {
    uint32_t u = g->queue[qi];
    for (uint32_t i = g->start[u]; i != g->start[u + 1]; i++) {
      uint32_t x = g->mate_r[head_of(i)];
      if (x == none)
        g->limit = g->dist[u];
      else if (g->dist[x] == none) {
        g->dist[x] = g->dist[u] + 1;
        g->queue[qn++] = x;
      }
    }
  }
  return g->limit != none;
}

/* Depth-first search along the layers from the free node root; flips the
 * path it finds.  Nodes found to lead nowhere are taken out of the layers. */
static int augment(matching *g, uint32_t root)
{
  int depth = 0;
  g->path[0] = root;
  while (depth >= 0) {
    uint32_t u = g->path[depth], end = g->start[u + 1];
    for (; g->next[u] != end; g->next[u]++) {
      uint32_t x = g->mate_r[head_of(g->next[u])];
      if (x == none) {
        for (; depth >= 0; depth--)
          match(g, g->path[depth], head_of(g->next[g->path[depth]]));
        return 1;
      }
      if (g->dist[x] == g->dist[u] + 1 && g->dist[x] <= g->limit)
        break;
    }
    if (g->next[u] != end) {
      g->path[++depth] = g->mate_r[head_of(g->next[u])];
    } else {
      g->dist[u] = none;
      if (--depth >= 0)
        g->next[g->path[depth]]++;
    }
  }
  return 0;
}

/* The greedy start: v takes a free head, or else takes the head of a holder
 * that can move on to a free one.  Far fewer nodes are left for the phases
 * below, each of which reads most of the graph. */
static int greedy(matching *g, uint32_t v)
{
  for (uint32_t i = g->start[v]; i != g->start[v + 1]; i++)
    if (g->mate_r[head_of(i)] == none) {
      match(g, v, head_of(i));
      return 1;
    }
  for (uint32_t i = g->start[v]; i != g->start[v + 1]; i++) {
    uint32_t x = g->mate_r[head_of(i)];
    for (uint32_t k = g->start[x]; k != g->start[x + 1]; k++)
      if (g->mate_r[head_of(k)] == none) {
        match(g, x, head_of(k));
        match(g, v, head_of(i));
        return 1;
      }
  }
  return 0;
}

/* A depth-first search from the free node root, as in Pothen and Fan's
 * phases: each node's arcs are looked over for a free head first (look: a
 * free head stays taken, so the look goes on where it stopped), then the
 * holders of its heads are searched, each at most once a phase (dist holds
 * the phase a node was last searched in).  Flips the path it finds. */
static int search(matching *g, uint32_t root, uint32_t phase)
{
  int depth = 0;
  g->path[0] = root;
  g->dist[root] = phase;
  g->next[root] = g->start[root];
  while (depth >= 0) {
    uint32_t u = g->path[depth], end = g->start[u + 1];
    for (; g->look[u] != end; g->look[u]++)
      if (g->mate_r[head_of(g->look[u])] == none) {
        match(g, u, head_of(g->look[u]));
        while (--depth >= 0)
          match(g, g->path[depth], head_of(g->next[g->path[depth]]));
        return 1;
      }
    for (; g->next[u] != end; g->next[u]++)
      if (g->dist[g->mate_r[head_of(g->next[u])]] != phase)
        break;
    if (g->next[u] != end) {
      uint32_t x = g->mate_r[head_of(g->next[u])];
      g->dist[x] = phase;
      g->next[x] = g->start[x];
      g->path[++depth] = x;
    } else if (--depth >= 0) {
      g->next[g->path[depth]]++;
    }
  }
  return 0;
}

/* Depth-first phases, each reading the graph at most once, mostly leave
 * no node free after a few; Hopcroft and Karp's phases, which bound the
 * work, take over from there. */
enum { search_phases = 8 };

/* How far a check got. */
enum { complete, undecided, incomplete };

/* A maximum matching from a greedy start, or with quick set only as much
 * of it as the greedy start and the productive phases give. */
static int match_all(int quick)
{
  uint32_t lhs_n = (uint32_t)(tail_lhs_node - head_lhs_node);
  uint32_t rhs_n = (uint32_t)(tail_rhs_node - head_rhs_node);
  if (lhs_n == 0)
    return complete;
  uint64_t mark = solve_mark();
  matching g;
  g.start = scratch(lhs_n, sizeof(uint32_t));
  g.mate_l = scratch(lhs_n, sizeof(uint32_t));
  g.mate_r = scratch(rhs_n, sizeof(uint32_t));
  g.dist = scratch(lhs_n, sizeof(uint32_t));
  g.queue = scratch(lhs_n, sizeof(uint32_t));
  g.path = scratch(lhs_n, sizeof(uint32_t));
  g.next = scratch(lhs_n, sizeof(uint32_t));
  g.look = scratch(lhs_n, sizeof(uint32_t));
  for (uint32_t v = 0; v <= lhs_n; v++)
    g.start[v] = g.look[v] = head_lhs_node[v].first;
  for (uint32_t w = 0; w < rhs_n; w++)
    g.mate_r[w] = none;
  uint32_t size = 0;
  for (uint32_t v = 0; v < lhs_n; v++) {
    g.mate_l[v] = none;
    size += greedy(&g, v);
  }
  /* A phase that finds no path has searched everywhere: none is left.  A
   * quick check stops once a phase matches less than half the nodes left. */
  uint32_t found = 1, productive = 1;
  for (uint32_t phase = 1; phase <= search_phases && size < lhs_n && found && productive; phase++) {
    found = 0;
    for (uint32_t v = 0; v < lhs_n; v++)
      if (g.mate_l[v] == none)
        found += (uint32_t)search(&g, v, phase);
    productive = !quick || 2 * found >= lhs_n - size;
    size += found;
  }
  while (!quick && found && size < lhs_n && layer(&g, lhs_n)) {
    for (uint32_t v = 0; v < lhs_n; v++)
      g.next[v] = g.start[v];
    for (uint32_t v = 0; v < lhs_n; v++)
      if (g.mate_l[v] == none && g.dist[v] == 0)
        size += (uint32_t)augment(&g, v);
  }
  solve_release(mark);
  return size == lhs_n ? complete : found ? undecided : incomplete;
}

uint32_t check_due;

void check_matching(void)
{
  check_due = 0;
  int got = match_all(1);
  if (got == incomplete)
    no_matching();
  if (got == undecided) {
    uint64_t due = 16 * ((uint64_t)n + m);
    check_due = due < UINT32_MAX ? (uint32_t)due : UINT32_MAX;
  }
}

void check_matching_due(void)
{
  if (!check_due)
    return;
  check_due = 0;
  if (match_all(0) != complete)
    no_matching();
}
