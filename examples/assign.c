/* Least-cost assignment of three workers to three jobs with the C library:
 *   cc assign.c $(pkg-config --cflags --libs asnsolve) */
#include <asnsolve.h>
#include <stdio.h>

int main(void)
{
  /* worker tails[i] does job heads[i] at costs[i] */
  const int32_t tails[] = {0, 0, 0, 1, 1, 1, 2, 2, 2};
  const int32_t heads[] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  const int64_t costs[] = {4, 1, 3, 2, 0, 5, 3, 2, 2};
  asn_problem p = {3, 3, tails, 9, heads, 9, costs, 9, 10.0};
  int32_t matching[3];
  asn_result r;
  if (asn_solve(&p, matching, 3, &r) != asn_solved) {
    fprintf(stderr, "not solved: status %d\n", (int)r.status);
    return 1;
  }
  for (int i = 0; i < 3; i++)
    printf("worker %d: job %d\n", i, (int)heads[matching[i]]);
  printf("cost %lld\n", (long long)r.cost);
  return 0;
}
