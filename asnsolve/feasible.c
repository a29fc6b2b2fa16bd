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

/* The index of arc i's head. */
static inline uint32_t head_of(uint32_t i)
{
  return head_lr_arc[i].head;
}

/* The arcs of left-hand node v are start[v] up to start[v + 1] of the arc
 * records, read in place: a compact copy of their heads would add to the
 * solve's peak memory, since the check runs with the solver's arrays made.
 * The matching (mate_arc, mate) and the scratch are m's; level serves the
 * searches below as the phase a node was last searched in.  look holds each
 * left-hand node's next arc to look over for a free head. */
typedef struct {
  bipartite m;
  uint32_t *look;
} matching;

static void match(matching *g, uint32_t v, uint32_t i)
{
  g->m.mate_arc[v] = i;
  g->m.mate[head_of(i)] = v;
}

/* The greedy start: v takes a free head, or else takes the head of a holder
 * that can move on to a free one.  Far fewer nodes are left for the phases
 * below, each of which reads most of the graph. */
static int greedy(matching *g, uint32_t v)
{
  const uint32_t *start = g->m.start, *mate = g->m.mate;
  for (uint32_t i = start[v]; i != start[v + 1]; i++)
    if (mate[head_of(i)] == no_mate) {
      match(g, v, i);
      return 1;
    }
  for (uint32_t i = start[v]; i != start[v + 1]; i++) {
    uint32_t x = mate[head_of(i)];
    for (uint32_t k = start[x]; k != start[x + 1]; k++)
      if (mate[head_of(k)] == no_mate) {
        match(g, x, k);
        match(g, v, i);
        return 1;
      }
  }
  return 0;
}

/* A depth-first search from the free node root, as in Pothen and Fan's
 * phases: each node's arcs are looked over for a free head first (look: a
 * free head stays taken, so the look goes on where it stopped), then the
 * holders of its heads are searched, each at most once a phase.  Flips the
 * path it finds. */
static int search(matching *g, uint32_t root, uint32_t phase)
{
  const uint32_t *start = g->m.start, *mate = g->m.mate;
  uint32_t *next = g->m.next, *path = g->m.path, *seen = g->m.level;
  int depth = 0;
  path[0] = root;
  seen[root] = phase;
  next[root] = start[root];
  while (depth >= 0) {
    uint32_t u = path[depth], end = start[u + 1];
    for (; g->look[u] != end; g->look[u]++)
      if (mate[head_of(g->look[u])] == no_mate) {
        match(g, u, g->look[u]);
        while (--depth >= 0)
          match(g, path[depth], next[path[depth]]);
        return 1;
      }
    for (; next[u] != end; next[u]++)
      if (seen[mate[head_of(next[u])]] != phase)
        break;
    if (next[u] != end) {
      uint32_t x = mate[head_of(next[u])];
      seen[x] = phase;
      next[x] = start[x];
      path[++depth] = x;
    } else if (--depth >= 0) {
      next[path[depth]]++;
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
  g.m.start = scratch(lhs_n, sizeof(uint32_t));
  g.m.head = &head_lr_arc->head;
  g.m.stride = sizeof(lr_arc) / sizeof(uint32_t);
  g.m.arc = NULL;
  g.m.mate_arc = scratch(lhs_n, sizeof(uint32_t));
  g.m.mate = scratch(rhs_n, sizeof(uint32_t));
  g.m.level = scratch(lhs_n, sizeof(uint32_t));
  g.m.queue = scratch(lhs_n, sizeof(uint32_t));
  g.m.path = scratch(lhs_n, sizeof(uint32_t));
  g.m.next = scratch(lhs_n, sizeof(uint32_t));
  g.look = scratch(lhs_n, sizeof(uint32_t));
  for (uint32_t v = 0; v <= lhs_n; v++)
    g.m.start[v] = g.look[v] = head_lhs_node[v].first;
  for (uint32_t w = 0; w < rhs_n; w++)
    g.m.mate[w] = no_mate;
  uint32_t size = 0;
  for (uint32_t v = 0; v < lhs_n; v++) {
    g.m.mate_arc[v] = no_mate;
    size += greedy(&g, v);
  }
  /* A phase that finds no path has searched everywhere: none is left.  A
   * quick check stops once a phase matches less than half the nodes left. */
  uint32_t found = 1, productive = 1;
  for (uint32_t phase = 1; phase <= search_phases && size < lhs_n && found && productive; phase++) {
    found = 0;
    for (uint32_t v = 0; v < lhs_n; v++)
      if (g.m.mate_arc[v] == no_mate)
        found += (uint32_t)search(&g, v, phase);
    productive = !quick || 2 * found >= lhs_n - size;
    size += found;
  }
  if (!quick && found && size < lhs_n)
    size += max_matching(&g.m, lhs_n);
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
