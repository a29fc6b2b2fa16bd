// Fast reader of "p asn" problem text for the benchmark programs.
//
// The whole input is taken with one read and parsed by hand, so that the
// time of a peer (or of the read floor) is not the time of a stdio loop.
// The sides are normalised the way the solver sees them: the node lines
// list the tail side 1..k, and when k is the bigger side the two sides
// swap, so `lhs` always indexes the smaller side (0-based), `rhs` the other.
// This reader trusts the generator's files: it checks the structure, not
// every rule the solver enforces.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

struct AsnProblem {
  long n = 0, m = 0;        // from the problem line
  long k = 0;               // node lines, i.e. size of the tail side
  long left = 0, right = 0; // smaller and bigger side after the swap
  bool swapped = false;     // the node lines listed the bigger side
  std::vector<int> lhs, rhs;
  std::vector<long long> cost;
};

[[noreturn]] inline void asn_fail(const char *what)
{
  std::fprintf(stderr, "asn reader: %s\n", what);
  std::exit(2);
}

// All of standard input, NUL-terminated; sized by fstat when it is a file.
inline std::vector<char> asn_read_all()
{
  struct stat st;
  size_t cap = (fstat(0, &st) == 0 && S_ISREG(st.st_mode)) ? st.st_size + 2 : 1 << 20;
  std::vector<char> buf(cap);
  size_t len = 0;
  for (;;) {
    if (len + 1 >= buf.size())
      buf.resize(buf.size() * 2);
    ssize_t got = read(0, buf.data() + len, buf.size() - 1 - len);
    if (got < 0)
      asn_fail("read failed");
    if (got == 0)
      break;
    len += got;
  }
  buf.resize(len + 1);
  buf[len] = '\0';
  return buf;
}

// Reads one signed integer after blanks; fails on anything else.
inline long long asn_number(const char *&p)
{
  while (*p == ' ' || *p == '\t')
    ++p;
  bool neg = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  if (*p < '0' || *p > '9')
    asn_fail("number expected");
  long long v = 0;
  while (*p >= '0' && *p <= '9')
    v = v * 10 + (*p++ - '0');
  return neg ? -v : v;
}

inline void asn_next_line(const char *&p)
{
  while (*p && *p != '\n')
    ++p;
  if (*p)
    ++p;
}

// The side sizes are fixed by the node lines seen before the first arc.
inline void asn_fix_sides(AsnProblem &pr)
{
  pr.swapped = pr.k > pr.n - pr.k;
  pr.left = pr.swapped ? pr.n - pr.k : pr.k;
  pr.right = pr.n - pr.left;
}

inline AsnProblem asn_parse(const char *p)
{
  AsnProblem pr;
  bool seen_problem = false, seen_arc = false;
  for (; *p; asn_next_line(p)) {
    switch (*p) {
    case 'c':
    case '\n':
      break;
    case 'p':
      p += 1;
      while (*p == ' ')
        ++p;
      if (p[0] != 'a' || p[1] != 's' || p[2] != 'n')
        asn_fail("not an asn problem");
      p += 3;
      pr.n = asn_number(p);
      pr.m = asn_number(p);
      if (pr.n < 0 || pr.m < 0)
        asn_fail("negative size");
      pr.lhs.reserve(pr.m);
      pr.rhs.reserve(pr.m);
      pr.cost.reserve(pr.m);
      seen_problem = true;
      break;
    case 'n':
      ++p;
      if (!seen_problem || seen_arc || asn_number(p) != ++pr.k)
        asn_fail("bad node line");
      break;
    case 'a': {
      ++p;
      if (!seen_problem)
        asn_fail("arc before problem line");
      if (!seen_arc) {
        seen_arc = true;
        asn_fix_sides(pr);
      }
      long long tail = asn_number(p), head = asn_number(p) - pr.k;
      long long c = asn_number(p);
      long long l = pr.swapped ? head : tail, r = pr.swapped ? tail : head;
      if (l < 1 || l > pr.left || r < 1 || r > pr.right)
        asn_fail("arc end out of range");
      pr.lhs.push_back(int(l - 1));
      pr.rhs.push_back(int(r - 1));
      pr.cost.push_back(c);
      break;
    }
    default:
      asn_fail("unknown line type");
    }
  }
  if (!seen_problem)
    asn_fail("no problem line");
  if (long(pr.cost.size()) != pr.m)
    asn_fail("arc count differs from the problem line");
  if (!seen_arc)
    asn_fix_sides(pr);
  return pr;
}
