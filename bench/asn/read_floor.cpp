// The read floor: parses a "p asn" problem from standard input and prints a
// checksum of the arcs, nothing else. No solver that reads the same text can
// finish faster than this program.
#include <cstdio>

#include "asn_text.h"

int main()
{
  std::vector<char> text = asn_read_all();
  AsnProblem pr = asn_parse(text.data());
  // The checksum keeps the parse from being optimised away and lets two
  // runs on one file be compared.
  unsigned long long sum = 0;
  for (long i = 0; i < pr.m; ++i)
    sum = sum * 1000003u + (unsigned long long)(pr.lhs[i] * 31 + pr.rhs[i]) +
          (unsigned long long)pr.cost[i];
  std::printf("n %ld m %ld left %ld right %ld checksum %016llx\n", pr.n, pr.m, pr.left, pr.right,
              sum);
  return 0;
}
