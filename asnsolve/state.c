/* The solver's shared state: the problem's size, the epsilon of the
 * refines and their settings, the stack of active nodes, the counters of
 * the report, and the way out of a solve that fails.  Every pass uses
 * these; this file uses none of the passes.
 */
#include "solver.h"

#include <sys/times.h>

uint32_t n, m;
double epsilon, min_epsilon, scale_factor, po_cost_thresh;
double cost_step = 1;
stack *active;
uint32_t total_e;
uint32_t refines, relabelings, pushes, double_pushes, rebuilds, scans, non_scans, refine_time;
int stalled;
const char *nomem_msg = "Insufficient memory.\n";

jmp_buf *unwind_to;

void fail(asn_status s)
{
  /* The solver's functions fail only inside an entry point. */
  if (!unwind_to)
    abort();
  longjmp(*unwind_to, (int)s);
}

void out_of_memory(void)
{
  fail(asn_no_memory);
}

void counters_reset(void)
{
  refines = relabelings = pushes = double_pushes = rebuilds = scans = non_scans = refine_time = 0;
  total_e = 0;
  stalled = 0;
}

stack *st_create(int count)
{
  stack *s = solve_malloc(sizeof *s);
  if (!s)
    out_of_memory();
  s->bottom = solve_malloc(((size_t)count + 1) * sizeof *s->bottom);
  if (!s->bottom)
    out_of_memory();
  s->top = s->bottom;
  s->end = s->bottom + count + 1;
  return s;
}

lhs_node *st_pop(stack *s)
{
  return *--s->top;
}

void st_reset(stack *s)
{
  s->top = s->bottom;
}

int myclock(void)
{
  struct tms t;
  times(&t);
  return (int)t.tms_utime;
}

void update_epsilon(void)
{
  long double q = (long double)epsilon / scale_factor;
  epsilon = q < min_epsilon ? min_epsilon : (double)q;
}

void price_stalled(void)
{
  stalled = 1;
  total_e = 0;
  st_reset(active);
}
