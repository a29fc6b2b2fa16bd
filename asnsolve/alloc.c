/* The allocations of a solve, all owned here.
 *
 * Every block the solver takes during a solve is listed in one table, in
 * the order taken, so that the entry point that started the solve frees
 * whatever is left (solve_free_all), however the solve ended: a failure
 * deep inside unwinds straight to the entry point, past every frame that
 * held a block.  A pass that is done with its scratch early, to keep the
 * peak memory down, frees one block (solve_free) or every block taken
 * since a mark (solve_release).  A solve holds a few dozen blocks at most,
 * so a short table searched from its end serves.
 */
#include "solver.h"

#include <stdlib.h>

int (*allocation_hook)(size_t bytes);

enum { room = 256 };

static struct {
  void *block;
  uint64_t serial; /* the mark of its allocation */
} taken[room];
static uint32_t taken_n;
static uint64_t serial;

static int allowed(size_t bytes)
{
  return !allocation_hook || allocation_hook(bytes);
}

/* Lists p, or frees it when the table is full: null then, as on no memory. */
static void *listed(void *p)
{
  if (!p)
    return NULL;
  if (taken_n == room) {
    free(p);
    return NULL;
  }
  taken[taken_n].block = p;
  taken[taken_n++].serial = serial++;
  return p;
}

void *solve_malloc(size_t bytes)
{
  return allowed(bytes) ? listed(malloc(bytes ? bytes : 1)) : NULL;
}

void *solve_calloc(size_t count, size_t size)
{
  return allowed(count * size) ? listed(calloc(count ? count : 1, size ? size : 1)) : NULL;
}

void *solve_aligned(size_t alignment, size_t bytes)
{
  void *p;
  if (!allowed(bytes) || posix_memalign(&p, alignment, bytes ? bytes : 1) != 0)
    return NULL;
  return listed(p);
}

static uint32_t place_of(const void *p)
{
  uint32_t i = taken_n;
  while (i-- > 0)
    if (taken[i].block == p)
      return i;
  abort(); /* not a block of the solve: a fault of the solver */
}

void *solve_realloc(void *p, size_t bytes)
{
  if (!p)
    return solve_malloc(bytes);
  uint32_t i = place_of(p);
  void *q = allowed(bytes) ? realloc(p, bytes ? bytes : 1) : NULL;
  if (q)
    taken[i].block = q;
  return q;
}

void *result_malloc(size_t bytes)
{
  return allowed(bytes) ? malloc(bytes ? bytes : 1) : NULL;
}

/* The table keeps allocation order, which solve_release relies on. */
void solve_free(void *p)
{
  if (!p)
    return;
  uint32_t i = place_of(p);
  free(p);
  taken_n--;
  memmove(taken + i, taken + i + 1, (taken_n - i) * sizeof *taken);
}

uint64_t solve_mark(void)
{
  return serial;
}

void solve_release(uint64_t mark)
{
  while (taken_n > 0 && taken[taken_n - 1].serial >= mark)
    free(taken[--taken_n].block);
}

void solve_free_all(void)
{
  solve_release(0);
}

uint32_t solve_blocks(void)
{
  return taken_n;
}
