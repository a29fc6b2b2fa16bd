/* The solve around the refines: the set-up before the epsilon loop, the loop
 * and the results after it, the choice of method, and the entry points of
 * the C interface.
 *
 * A failure deep inside the solver (a malformed line, no memory, no complete
 * matching) calls fail(), which unwinds to the entry point in progress; the
 * entry point records the status and frees everything the solve allocated.
 * The solver's state is global, so one lock makes the entry points take
 * turns, and nothing global is touched before it is taken.
 */
#include "solver.h"

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

const char *desc[5];

static pthread_mutex_t solver_lock = PTHREAD_MUTEX_INITIALIZER;

/* The variant line of each refinement (asn_refinement's values). */
static char variant[2][128];

void describe_self(void)
{
  static char quick[40];
  snprintf(quick, sizeof quick, "Quick minima; NUM_BEST = %d", NUM_BEST);
  desc[0] = "Precise costs";
  desc[1] = "Stack ordering";
  desc[2] = quick;
  for (int v = asn_plain_refinement; v <= asn_price_updates; v++) {
    desc[3] = v == asn_price_updates ? "Global price updates" : NULL;
    desc[4] = NULL;
    char *line = variant[v];
    int len = snprintf(line, sizeof variant[v], "=====");
    for (int i = 0; desc[i]; i++)
      len +=
          snprintf(line + len, sizeof variant[v] - (size_t)len, i == 0 ? " %s" : "; %s", desc[i]);
    snprintf(line + len, sizeof variant[v] - (size_t)len, " =====");
  }
}

const char *asn_variant_line_of(asn_refinement how)
{
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, describe_self);
  return variant[how == asn_price_updates];
}

const char *asn_variant_line(void)
{
  return asn_variant_line_of(asn_plain_refinement);
}

/* Where the refinement's own arrays begin among the solve's blocks. */
static uint64_t refinement_mark;

/* Everything between reading a problem and its epsilon loop. */
void prepare(double scale)
{
  scale_factor = scale;
  po_cost_thresh = (double)(2.0L * n * ((long double)scale_factor + 1));
  counters_reset();
  refinement_mark = solve_mark();
  active = st_create((int)n);
  unbalanced = 0;
  if (tail_lhs_node - head_lhs_node < tail_rhs_node - head_rhs_node)
    shadow_create();
  best_create();
  if (price_updates)
    price_update_create();
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (!has_few_arcs(v))
      best_build(v);
  rebuilds = 0;
}

static uint32_t solve_ticks;

/* The refinement's own arrays, once its refines are over: room for the
 * exact solve's and the result's, which would otherwise set the peak. */
static void refine_free(void)
{
  solve_release(refinement_mark);
  active = NULL;
  graph_free_lists();
}

void solve_loop(void)
{
  /* The balanced form of an unbalanced problem has 2n nodes (unbalanced.c). */
  min_epsilon = unbalanced ? (double)(2.0L / (2.0L * n + 1)) : (double)(2.0L / (uint32_t)(n + 1));
  cost_step = 1;
  if (price_updates && !unbalanced) {
    cost_step = arc_cost_step();
    min_epsilon = (double)(2.0L * cost_step / (uint32_t)(n + 1));
  }
  uint32_t t0 = (uint32_t)myclock();
  /* Costs all 0 would run no refine and match nothing. */
  if (!(epsilon > min_epsilon)) {
    epsilon = min_epsilon;
    refine();
  }
  while (epsilon > min_epsilon && !stalled) {
    update_epsilon();
    refine();
  }
  int exact = stalled || !prices_certify();
  refine_free();
  if (exact)
    exact_solve();
  solve_ticks = (uint32_t)myclock() - t0;
}

long double compute_cost(void)
{
  long double sum = 0;
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (matched_arc(v))
      sum += matched_arc(v)->cost;
  return sum;
}

void release_all(void)
{
  solve_free_all();
  active = NULL;
}

/* The refinement of the graph as loaded, from epsilon the largest cost. */
void solve_graph(uint32_t largest, double scale)
{
  epsilon = (double)largest;
  /* before the solve's own arrays are made, which would add to the
   * check's at the peak */
  require_arcs();
  check_matching();
  prepare(scale);
  solve_loop();
}

static int scale_valid(double scale)
{
  /* A factor of 1 or less would never bring epsilon down (or divide by 0). */
  return scale > 1 && isfinite(scale);
}

static void record(asn_result *r)
{
  r->cost = (int64_t)compute_cost();
  r->left = (uint32_t)(tail_lhs_node - head_lhs_node);
  asn_stats *st = &r->stats;
  st->refines = refines;
  st->relabelings = relabelings;
  st->double_pushes = double_pushes;
  st->pushes = pushes;
  st->rebuilds = rebuilds;
  st->scans = scans;
  st->non_scans = non_scans;
  st->solve_ticks = solve_ticks;
  st->refine_ticks = refine_time;
}

/* The steps of one solve after the graph is read; stage and sizes go into
 * r as they are reached, for the report of a failure. */
static void solve_read(asn_result *r, uint32_t largest, double scale, int scale_given)
{
  r->n = n;
  r->m = m;
  r->stage = asn_read;
  if (!scale_valid(scale))
    fail(asn_bad_scale);
  /* the variant refines equal sides only (refine) */
  if (!scale_given && price_updates &&
      tail_lhs_node - head_lhs_node == tail_rhs_node - head_rhs_node)
    scale = r->scale = variant_scale(largest);
  r->stage = asn_solving;
  solve_graph(largest, scale);
  record(r);
}

/* The start of every entry point, with the lock taken. */
static void start(asn_result *r, double scale)
{
  pthread_mutex_lock(&solver_lock);
  memset(r, 0, sizeof *r);
  r->scale = scale;
  r->stage = asn_reading;
  input_error = banner_due = 0;
}

/* The end of every entry point, with the status that fail() or the solve's
 * end gave. */
static asn_status finish(asn_result *r, int status)
{
  unwind_to = NULL;
  r->status = (asn_status)status;
  r->input_error = input_error;
  r->banner_due = banner_due;
  release_all();
  if (r->status != asn_solved)
    asn_result_free(r);
  pthread_mutex_unlock(&solver_lock);
  return r->status;
}

asn_status asn_solve_text_with(int fd, double scale, int scale_given, asn_refinement how,
                               asn_result *r)
{
  start(r, scale);
  price_updates = how == asn_price_updates;
  jmp_buf here;
  int status = setjmp(here);
  if (status == 0) {
    unwind_to = &here;
    uint32_t largest = parse_fd(fd);
    solve_read(r, largest, scale, scale_given);
    flow_collect(r);
  }
  return finish(r, status);
}

asn_status asn_solve_text(int fd, double scale, asn_result *r)
{
  return asn_solve_text_with(fd, scale, 1, asn_plain_refinement, r);
}

/* The fastest method's solve of a problem of few distinct costs. */
static void solve_by_phases(asn_result *r)
{
  r->n = n;
  r->m = m;
  r->stage = asn_solving;
  require_arcs();
  exact_phases();
  r->cost = (int64_t)compute_cost();
  r->left = (uint32_t)(tail_lhs_node - head_lhs_node);
}

asn_status asn_solve_with(const asn_problem *p, asn_method how, int32_t *matching,
                          int64_t matching_size, asn_result *r)
{
  start(r, p->scale);
  price_updates = 0;
  jmp_buf here;
  int status = setjmp(here);
  if (status == 0) {
    unwind_to = &here;
    if (matching_size != p->left || (matching_size > 0 && !matching))
      fail(asn_bad_size);
    uint32_t largest = load_arrays(p);
    double costs[few_costs + 1];
    if (how == asn_fastest && distinct_costs(few_costs, costs) <= few_costs)
      solve_by_phases(r);
    else
      solve_read(r, largest, p->scale, 1);
    matching_of_arrays(p, matching);
  }
  return finish(r, status);
}

asn_status asn_solve(const asn_problem *p, int32_t *matching, int64_t matching_size, asn_result *r)
{
  return asn_solve_with(p, asn_refine, matching, matching_size, r);
}

asn_status asn_solve_matrix(const asn_matrix *p, int32_t *matching, int64_t matching_size,
                            asn_result *r)
{
  start(r, 0);
  price_updates = 0;
  jmp_buf here;
  int status = setjmp(here);
  if (status == 0) {
    unwind_to = &here;
    if (matching_size != p->rows || (matching_size > 0 && !matching))
      fail(asn_bad_size);
    r->stage = asn_solving;
    if (!dense_solve(p, matching, &r->cost)) {
      solve_graph(dense_load(), 10.0);
      r->cost = dense_matching_of_graph(p, matching);
    }
  }
  return finish(r, status);
}

asn_status asn_solve_float(const asn_float_problem *p, int32_t *matching, int64_t matching_size,
                           asn_result *r)
{
  start(r, 0);
  /* the start of sparse square problems is the plain refinement's */
  price_updates = 0;
  jmp_buf here;
  int status = setjmp(here);
  if (status == 0) {
    unwind_to = &here;
    if (matching_size != p->rows || (matching_size > 0 && !matching))
      fail(asn_bad_size);
    r->stage = asn_solving;
    uint32_t largest = float_paths_prepare(p);
    if (largest)
      solve_graph(largest, 10.0);
    float_paths_solve(p, matching);
  }
  return finish(r, status);
}
