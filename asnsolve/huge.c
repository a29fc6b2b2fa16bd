/* Allocation of the solver's large arrays on huge pages where the system
 * offers them on request.
 *
 * The refinement reads its arcs all over an array of tens of megabytes: on
 * pages of 4 KiB nearly every such read also misses the TLB, and the first
 * touch of every page is a page fault of its own.  An array of at least one
 * huge page starts on a huge page, and the whole huge pages it covers are
 * marked for them (madvise); its rest, and a smaller array, lie on ordinary
 * pages, so that no page is held beyond the array's own bytes.  Arrays are
 * aligned to cache lines at least, and belong to the solve (alloc.c).
 */
#include "solver.h"

#include <stdlib.h>
#include <sys/mman.h>

enum { huge_page = 2 << 20, line = 64 };

void *huge_alloc(size_t bytes)
{
  void *p = solve_aligned(bytes < huge_page ? line : huge_page, bytes);
  if (!p)
    return NULL;
#ifdef MADV_HUGEPAGE
  /* only advice: without huge pages the array works all the same */
  if (bytes >= huge_page)
    madvise(p, bytes / huge_page * huge_page, MADV_HUGEPAGE);
#endif
  return p;
}
