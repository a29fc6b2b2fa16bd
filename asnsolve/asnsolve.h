/* asnsolve: least-cost assignment by cost scaling.
 *
 * The graph is three arrays built once by the reader: left-hand nodes (the
 * smaller side) with their arcs grouped behind them in left-hand order, and
 * right-hand nodes, which carry the prices.  Reduced cost of an arc: its cost
 * minus the price of its head.  Every global has one owner file, named below.
 */
#ifndef ASNSOLVE_H
#define ASNSOLVE_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NUM_BEST 3

/* lhs_node flags */
enum { few_arcs = 1u << 0 };        /* at most NUM_BEST arcs: always scanned in full */
/* rhs_node flags */
enum { priced_in = 1u << 0,         /* the arc matching this node is priced in */
       shadowed = 1u << 1 };        /* held by its own shadow (unbalanced problems) */

typedef struct lhs_node lhs_node;
typedef struct rhs_node rhs_node;
typedef struct lr_arc lr_arc;
typedef struct stack stack;

struct lr_arc {
  rhs_node *head;
  double cost;
};

struct rhs_node {
  uint32_t flags;
  lhs_node *matched;                /* the holder, or null */
  double price;
};

/* best[] and next_best are valid only without few_arcs.  A node's priced-in
 * arcs run from first_in up to the next record's priced_out.  best_head and
 * best_cost copy the heads and costs of best[], so that a step on the cached
 * list reads no arc record: one dependent cache miss less per step. */
struct lhs_node {
  uint32_t flags;
  lr_arc *best[NUM_BEST];
  double next_best;
  lr_arc *priced_out;
  lr_arc *first_in;
  lr_arc *matched;                  /* null while the node is active */
  rhs_node *best_head[NUM_BEST];
  double best_cost[NUM_BEST];
};

struct stack {
  lhs_node **bottom;
  lhs_node **top;
};

/* Formed in extended precision, as every reduced cost of the solver. */
static inline long double reduced(const lr_arc *a)
{
  return (long double)a->cost - a->head->price;
}

/* The largest float at or below x. */
static inline float float_below(double x)
{
  float f = (float)x;
  if ((double)f > x) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    bits = f > 0 ? bits - 1 : f < 0 ? bits + 1 : 0x80000001u;
    memcpy(&f, &bits, sizeof f);
  }
  return f;
}

/* parse.c: the reader and the graph */
extern uint32_t n, m;
extern lhs_node *head_lhs_node, *tail_lhs_node;
extern rhs_node *head_rhs_node, *tail_rhs_node;
extern lr_arc *head_lr_arc, *tail_lr_arc;
extern const char *banner;
extern const char *err_messages[];
uint32_t parse(void);
void parse_error(int code) __attribute__((noreturn));

/* refine.c: one refine pass per epsilon */
extern double epsilon, min_epsilon, scale_factor, po_cost_thresh;
extern stack *active;
extern uint32_t total_e;
extern uint32_t refines, relabelings, pushes, double_pushes, rebuilds, scans, non_scans, refine_time;
extern const char *nomem_msg;
void refine(void);
void double_push(lhs_node *v);
void update_epsilon(void);
stack *st_create(int count);
lhs_node *st_pop(stack *s);
void st_reset(stack *s);
int myclock(void);
void out_of_memory(void) __attribute__((noreturn));

/* best.c: the best-arc cache of a node with more than NUM_BEST arcs.
 * Groups up to short_group arcs are scanned in full at every build. */
enum { short_group = 16 };
void best_build(lhs_node *v);
void best_build_all(lhs_node *v);

/* prefilter.c: the arcs of a long group that a build must scan.  best_create
 * makes its scratch arrays, once the graph is read; prefilter lists the
 * positions of those arcs in v's group, in arc order, and returns their
 * count, or 0 when every arc must be scanned. */
void best_create(void);
uint32_t prefilter(const lhs_node *v, const uint32_t **positions);

/* unbalanced.c: problems whose right-hand side is the larger one */
extern int unbalanced;
void shadow_create(void);
void shadow_release(void);
void shadow_push(void);
void shadow_displace(rhs_node *w);

/* price_update.c: the opt-in variant with global price updates, chosen by
 * price_updates (for problems with equal sides).  price_update lowers every
 * price at once and returns the number of steps until the next one, which
 * price_update_interval gives at the start of a refine (0: none). */
extern int price_updates;
void price_update_create(void);
uint64_t price_update(void);
uint64_t price_update_interval(void);

/* feasible.c: problems without a complete matching */
void require_arcs(void);
void check_matching(void);

/* driver.c: the program around the solver */
extern const char *desc[];
void init(int argc, char **argv);
int parse_cmdline(int argc, char **argv);
void show_usage(const char *name) __attribute__((noreturn));
void describe_self(void);
long double compute_cost(void);
void display_results(unsigned t);

/* diagnostics.c: printouts for inspecting the state */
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
