#include "asnsolve.h"

#include <stdio.h>

int main(int argc, char **argv)
{
  init(argc, argv);
  printf("|>  n = %u,  m = %u,  sc_f = %lg\n", n, m, scale_factor);
  /* The balanced form of an unbalanced problem has 2n nodes (unbalanced.c). */
  min_epsilon = unbalanced ? (double)(2.0L / (2.0L * n + 1)) : (double)(2.0L / (uint32_t)(n + 1));
  require_arcs();
  check_matching();
  unsigned t0 = (unsigned)myclock();
  /* Costs all 0 would run no refine and match nothing. */
  if (!(epsilon > min_epsilon)) {
    epsilon = min_epsilon;
    refine();
  }
  while (epsilon > min_epsilon && !stalled) {
    update_epsilon();
    refine();
  }
  if (stalled || !prices_certify())
    exact_solve();
  display_results((unsigned)myclock() - t0);
  return 0;
}
