/* asnsolve's solver: what its files share, never part of the interface.
 *
 * The graph is three arrays built once per problem: left-hand nodes (the
 * smaller side) with their arcs grouped behind them in left-hand order, and
 * right-hand nodes, which carry the prices.  Reduced cost of an arc: its
 * cost minus the price of its head.  Every global has one owner file, named
 * below.
 */
#ifndef ASNSOLVE_SOLVER_H
#define ASNSOLVE_SOLVER_H

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "asnsolve.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NUM_BEST 3

/* The best of an lhs_node with at most NUM_BEST arcs, which has no list:
 * its arcs are always scanned in full. */
enum { few_arcs = UINT32_MAX };
/* rhs_node flags */
enum {
  priced_in = 1u << 0, /* the arc matching this node is priced in */
  shadowed = 1u << 1
}; /* held by its own shadow (unbalanced problems) */

typedef struct lhs_node lhs_node;
typedef struct rhs_node rhs_node;
typedef struct lr_arc lr_arc;
typedef struct stack stack;

/* 8 bytes: an arc is read by every scan, and on sparse problems the arcs
 * are most of the memory. */
struct lr_arc {
  uint32_t head; /* its right-hand node's index (arc_head) */
  int32_t cost;
};

struct rhs_node {
  uint32_t flags;
  uint32_t holder; /* 1 + its holder's index, or 0 (holder_of) */
  double price;
};

/* A node's arcs run from its first arc (first_in) up to the next record's.
 * No arc is ever priced out, so the record keeps no start of a priced-out
 * part, and its arcs are indices: 12 bytes a node, where on problems of
 * one to four arcs a node every byte of a node's record is some 0.4 of a
 * byte an arc.  A node with more than NUM_BEST arcs has a best list, entry
 * best of best_lists, outside the record: on those problems most nodes
 * need none. */
struct lhs_node {
  uint32_t first;   /* its first arc's index (first_in) */
  uint32_t best;    /* or few_arcs (has_few_arcs) */
  uint32_t matched; /* 1 + its matching arc's index, or 0 while active (matched_arc) */
};

/* The best list of a node: the positions in its group of its three arcs of
 * least reduced cost, the least value of its other arcs, next_best, and
 * copies of the three arcs' heads (as indices) and costs, so that a step on
 * the list reads no arc record: one dependent cache miss less per step.
 * One cache line an entry. */
typedef struct best_list {
  double cost[NUM_BEST];
  double next_best;
  uint32_t head[NUM_BEST];
  uint32_t at[NUM_BEST];
} __attribute__((aligned(64))) best_list;

struct stack {
  lhs_node **bottom;
  lhs_node **top;
  lhs_node **end; /* one past its room */
};

/* The largest float at or below x.  Rounding to nearest goes up about half
 * the time: the step one float down is taken without a branch, which would
 * mispredict as often.  A rounded-up f is never +0 (x would be negative and
 * round to -0), so one step towards -inf is bits - 1 above +0 and bits + 1
 * from -0 down. */
static inline float float_below(double x)
{
  float f = (float)x;
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  uint32_t up = (double)f > x;
  uint32_t step = (uint32_t)((int32_t)bits >> 31) | 1u; /* 1 above zero, ~0 below */
  bits -= up * step;
  memcpy(&f, &bits, sizeof f);
  return f;
}

/* alloc.c: every block of a solve, which the entry point frees at its end
 * (solve_free_all), however the solve ended.  The allocators return null
 * when the memory is not there; solve_free frees one block early,
 * solve_release every block taken since solve_mark.  result_malloc is for
 * a block that outlives the solve (the result's lines).  allocation_hook,
 * when set (by the tests), is asked before every allocation, the result's
 * too, and fails it by returning 0. */
extern int (*allocation_hook)(size_t bytes);
void *solve_malloc(size_t bytes);
void *solve_calloc(size_t count, size_t size);
void *solve_aligned(size_t alignment, size_t bytes);
void *solve_realloc(void *p, size_t bytes);
void *result_malloc(size_t bytes);
void solve_free(void *p);
uint64_t solve_mark(void);
void solve_release(uint64_t mark);
void solve_free_all(void);
uint32_t solve_blocks(void);

/* state.c: what the passes share.  A failure ends the solve, never the
 * process, through fail(): parse_error (the reader), out_of_memory and the
 * feasibility checks call it, and it unwinds to unwind_to, set by the entry
 * point in progress, which releases everything.  Outside an entry point
 * (the tests) a failure aborts.  cost_step is the step of the costs that
 * the final epsilon and the price certificate rely on: 1, or in the variant
 * arc_cost_step().  stalled: a relabel could not lower a price any more,
 * which ends the refinement (price_stalled). */
extern jmp_buf *unwind_to;
void fail(asn_status s) __attribute__((noreturn));
void out_of_memory(void) __attribute__((noreturn));
extern const char *nomem_msg;
extern uint32_t n, m;
extern double epsilon, min_epsilon, scale_factor, po_cost_thresh, cost_step;
extern stack *active;
extern uint32_t total_e;
extern uint32_t refines, relabelings, pushes, double_pushes, rebuilds, scans, non_scans,
    refine_time;
extern int stalled;
void counters_reset(void);
void update_epsilon(void);
stack *st_create(int count);
lhs_node *st_pop(stack *s);
void st_reset(stack *s);
int myclock(void);
void price_stalled(void);

/* driver.c: the solve around the refines and the choice of method. */
extern const char *desc[];
void describe_self(void);
void prepare(double scale);
void solve_loop(void);
void solve_graph(uint32_t largest, double scale);
long double compute_cost(void);
void release_all(void);

/* parse.c: the reader.  parse_error ends the solve with asn_bad_input. */
extern const char *banner;
extern const char *err_messages[];
extern int input_error, banner_due;
uint32_t parse_fd(int fd);
void parse_error(int code) __attribute__((noreturn));

/* graph.c: the graph arrays, laid out from the arcs given.  best_lists has
 * an entry for each node with more than NUM_BEST arcs; where such nodes
 * are nearly all, lists_by_position, the entry of every node is its own
 * position, so that a node's list can be fetched without reading its
 * record first. */
extern lhs_node *head_lhs_node, *tail_lhs_node;
extern rhs_node *head_rhs_node, *tail_rhs_node;
extern lr_arc *head_lr_arc, *tail_lr_arc;
extern best_list *best_lists;
extern int lists_by_position;

/* The first arc of v's group, which ends at the first of v + 1's. */
static inline lr_arc *first_in(const lhs_node *v)
{
  return head_lr_arc + v->first;
}

/* The arc matching v, or null; set_matched makes a (or null) its arc. */
static inline lr_arc *matched_arc(const lhs_node *v)
{
  return v->matched ? head_lr_arc + (v->matched - 1) : NULL;
}

static inline void set_matched(lhs_node *v, const lr_arc *a)
{
  v->matched = a ? (uint32_t)(a - head_lr_arc) + 1 : 0;
}

static inline int has_few_arcs(const lhs_node *v)
{
  return v->best == few_arcs;
}

/* The left-hand node that holds w, or null; set_holder makes v (or null)
 * its holder. */
static inline lhs_node *holder_of(const rhs_node *w)
{
  return w->holder ? head_lhs_node + (w->holder - 1) : NULL;
}

static inline void set_holder(rhs_node *w, const lhs_node *v)
{
  w->holder = v ? (uint32_t)(v - head_lhs_node) + 1 : 0;
}

static inline rhs_node *arc_head(const lr_arc *a)
{
  return head_rhs_node + a->head;
}

/* Formed in extended precision, as every reduced cost of the solver. */
static inline long double reduced(const lr_arc *a)
{
  return (long double)a->cost - arc_head(a)->price;
}

/* The least reduced cost of v's arcs, by a scan of them all. */
static inline long double least_reduced(const lhs_node *v)
{
  long double least = reduced(first_in(v));
  for (const lr_arc *a = first_in(v) + 1; a != first_in(v + 1); a++)
    least = reduced(a) < least ? reduced(a) : least;
  return least;
}

/* The arcs are gathered by graph_add, arc i (0-based) at a time, after
 * graph_allocate; graph_lay_out then groups them by left-hand node, keeping
 * their order inside a group; arcs given grouped already are never moved.
 * graph_allocate tells whether the memory was there; graph_free_lists
 * frees the best lists, once the refines are over. */
int graph_allocate(uint32_t lhs_n, uint32_t rhs_n);
void graph_add(uint32_t i, uint32_t lhs, uint32_t rhs, int32_t cost);
void graph_lay_out(void);
void graph_lay_out_matrix(const int64_t *cost, uint32_t cols, int64_t skip);
void graph_free_lists(void);

/* load.c: a problem given as arrays */
uint32_t load_arrays(const asn_problem *p);
void matching_of_arrays(const asn_problem *p, int32_t *matching);
uint32_t load_matrix(const int64_t *cost, uint32_t rows, uint32_t cols, int64_t skip);

/* refine.c: one refine pass per epsilon, of the plain refinement or the
 * variant's (tight_refine) */
void refine(void);
void double_push(lhs_node *v);

/* Epsilon-optimality as the checks test it, with the factor 1.01: an arc of
 * a matched node whose reduced cost less the matching arc's is d breaks it
 * when d is below -1.01 eps. */
static inline int breaks_e_o(long double d, double eps)
{
  return d < -1.01 * (long double)eps;
}

/* invariants.c: whether the refine that just returned left what it
 * promises (for assert() in debug builds). */
int refine_ended_sound(void);

/* huge.c: a large array of the solve, on huge pages where the system gives
 * them; null when the memory is not there. */
void *huge_alloc(size_t bytes);

/* Scratch arrays of the solver's passes: count + 1 zeroed entries, or the
 * solve ends as out of memory. */
static inline void *scratch(size_t count, size_t size)
{
  void *p = solve_calloc(count + 1, size);
  if (!p)
    out_of_memory();
  return p;
}

/* The absolute value of a 32-bit cost, that of INT32_MIN included: what the
 * readers report as the largest cost. */
static inline uint32_t cost_magnitude(int64_t cost)
{
  return cost < 0 ? 0u - (uint32_t)cost : (uint32_t)cost;
}

/* The push counters, part of the output: a push onto a free right-hand node
 * ends an active node, one that takes the node from its holder is a double
 * push and counts two pushes. */
static inline void count_push(int takes_from_holder)
{
  if (takes_from_holder) {
    pushes += 2;
    double_pushes++;
  } else {
    total_e--;
    pushes++;
  }
}

/* stall.c: whether the prices prove the matching least-cost, when they
 * may have grown too large for a double to hold a step of epsilon */
int prices_certify(void);

/* feasible.c: the part of the feasibility check left for later, run at
 * relabeling check_due (0: none due). */
extern uint32_t check_due;
void check_matching_due(void);

/* Lowers w's price by drop.  Should the nearest double be the old price, the
 * refinement could trade w between two nodes for ever: it stops there. */
static inline void relabel(rhs_node *w, long double drop)
{
  double p = (double)(w->price - drop);
  if (!(p < w->price))
    price_stalled();
  w->price = p;
  if (++relabelings == check_due)
    check_matching_due();
}

/* best.c: the best-arc cache of a node with more than NUM_BEST arcs.
 * Groups up to short_group arcs are scanned in full at every build. */
enum { short_group = 16 };
void best_build(lhs_node *v);
void best_build_all(lhs_node *v);

static inline best_list *best_of(const lhs_node *v)
{
  return best_lists + v->best;
}

/* Entry i of v's list: its arc, its head and its reduced cost from the
 * copies. */
static inline lr_arc *best_arc(const lhs_node *v, int i)
{
  return first_in(v) + best_of(v)->at[i];
}

static inline rhs_node *best_head(const lhs_node *v, int i)
{
  return head_rhs_node + best_of(v)->head[i];
}

static inline long double best_reduced(const lhs_node *v, int i)
{
  const best_list *l = best_of(v);
  return (long double)l->cost[i] - head_rhs_node[l->head[i]].price;
}

static inline double next_best(const lhs_node *v)
{
  return best_of(v)->next_best;
}

/* Starts fetching the holder of w, its record and, where lists sit at the
 * nodes' positions, its list: one of the holders of a node's best heads is
 * the node popped next. */
static inline void prefetch_holder(const rhs_node *w)
{
  uint32_t i = w->holder ? w->holder - 1 : 0; /* a free w: any address in the arrays */
  __builtin_prefetch(head_lhs_node + i);
  /* (an address read from the record would cost a wait, and GCC drops a
   * prefetch whose address it reads conditionally) */
  if (lists_by_position)
    __builtin_prefetch(best_lists + i);
}

/* prefilter.c: the arcs of a long group that a build must scan.  best_create
 * makes its scratch arrays, once the graph is read; prefilter lists the positions of those arcs in
 * v's group, in arc order, and returns their count, or 0 when every arc must be scanned. */
void best_create(void);
uint32_t prefilter(const lhs_node *v, const uint32_t **positions);

/* unbalanced.c: problems whose right-hand side is the larger one */
extern int unbalanced;
void shadow_create(void);
void shadow_release(void);
void shadow_push(void);
void shadow_displace(rhs_node *w);
long double shadow_slack(long double *size);

/* price_update.c: the opt-in variant with global price updates, chosen by
 * price_updates (for problems with equal sides).  price_update lowers every
 * price at once and returns the number of steps until the next one, which
 * price_update_interval gives at the start of a refine (0: none). */
extern int price_updates;
void price_update_create(void);
uint64_t price_update(void);
uint64_t price_update_interval(void);

/* tight_refine.c: the variant's refine pass.  arc_cost_step is its
 * cost_step; variant_scale is the variant's scale factor on equal sides
 * when none is given. */
void tight_refine(void);
double arc_cost_step(void);
double variant_scale(uint32_t largest);

/* feasible.c: problems without a complete matching.  check_matching
 * decides before the refines, or leaves the rest to check_matching_due. */
extern const char *no_matching_msg;
void require_arcs(void);
void check_matching(void);
void no_matching(void) __attribute__((noreturn));

/* matching.c: a maximum matching of a bipartite graph, grown from the one
 * given by Hopcroft and Karp's phases.  The arcs of left-hand node x are
 * positions start[x] up to start[x + 1]; the head of position k is
 * head[k * stride] (a right-hand node's index), its arc arc[k] (or k itself
 * when arc is null).  mate_arc holds each left-hand node's matching arc,
 * mate each right-hand node's holder, no_mate for none; level, queue, next
 * and path (lhs_n entries each) are the phases' scratch: the layers, the
 * nodes in layer order, each node's next position to try and the path
 * being grown.  max_matching returns how many more nodes it matched. */
enum { no_mate = UINT32_MAX };
typedef struct bipartite {
  uint32_t *start, *head, *arc;
  uint32_t stride;
  uint32_t *mate_arc, *mate;
  uint32_t *level, *queue, *next, *path;
} bipartite;
uint32_t max_matching(bipartite *t, uint32_t lhs_n);

/* exact.c: least cost by shortest augmenting paths in exact integers:
 * exact_solve one path a search from the refinement's prices, exact_phases
 * many a search from scratch (every left-hand node must have an arc). */
void exact_solve(void);
void exact_phases(void);

/* The number of distinct costs of the arcs, or most + 1 once known to be
 * more than most; seen (most + 1 entries) receives them in order of first
 * appearance. */
uint32_t distinct_costs(uint32_t most, double *seen);

/* dense.c: least cost on a cost matrix by shortest augmenting paths.
 * dense_solve fills matching as asn_solve_matrix does and *cost with its
 * cost; it returns 0 instead where its start foretells long paths, leaving
 * the matrix to the refinement: dense_load puts the matrix as solved into
 * the graph and returns its largest absolute cost, and once the graph is
 * solved, dense_matching_of_graph fills matching and returns the cost. */
int dense_solve(const asn_matrix *p, int32_t *matching, int64_t *cost);
uint32_t dense_load(void);
int64_t dense_matching_of_graph(const asn_matrix *p, int32_t *matching);

/* float_paths.c: least cost on float costs by shortest augmenting paths
 * in doubles.  float_paths_prepare checks p and readies the solve; for a
 * sparse square problem it lays out the costs rounded to integers as the
 * graph and returns their largest, for the refinement to solve before
 * float_paths_solve starts from its prices (0 for the others, which start
 * without).  float_paths_solve fills matching as asn_solve_float does. */
uint32_t float_paths_prepare(const asn_float_problem *p);
void float_paths_solve(const asn_float_problem *p, int32_t *matching);

/* report.c: the report lines and the result file */
void flow_collect(asn_result *r);

/* diagnostics.c (a library of its own): printouts for inspecting the state */
void show_lhs_node(int i);
void show_rhs_node(int j);
void show_lhs(void);
void show_rhs(void);
int check_e_o_node(lhs_node *v, double eps);
void check_e_o(double eps);

#ifdef __cplusplus
}
#endif

#endif
