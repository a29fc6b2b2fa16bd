/* libFuzzer target for the solver's reader and solver, through its C
 * interface.
 *
 * An input that starts with "c" or "p" is a problem text for the reader:
 * whatever it holds, the solve must end with a status, and a solved one with
 * a matching of the smaller side whose costs add up to the reported cost.
 * Any other input encodes a small problem as arrays (sizes, then arcs, some
 * of them deliberately out of range): the solve must give the status the
 * arrays call for and, when solved, the least cost that an exact solver
 * (dynamic programming over the subsets of the larger side) finds; the same
 * problem as text must give the same status and cost.
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "asnsolve.h"

#define check(cond)                                                                                \
  ((cond) ? (void)0 : (fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__), abort()))

enum { max_side = 10, max_arcs = 64 };

static asn_status solve_text(const char *text, size_t len, asn_result *r)
{
  int fd = memfd_create("problem", 0);
  check(fd >= 0);
  check(write(fd, text, len) == (ssize_t)len);
  check(lseek(fd, 0, SEEK_SET) == 0);
  asn_status s = asn_solve_text(fd, 10.0, r);
  close(fd);
  return s;
}

/* The flow lines of a solved text: the right-hand nodes distinct, the costs
 * adding up. */
static void check_flow(const asn_result *r)
{
  int64_t sum = 0;
  char *seen = calloc((size_t)r->n + 1, 1);
  check(seen);
  for (uint32_t i = 0; i < r->left; i++) {
    uint32_t j = r->flow_node[i];
    check(j > r->left && j <= r->n && !seen[j]);
    seen[j] = 1;
    sum += r->flow_cost[i];
  }
  free(seen);
  check(sum == r->cost);
}

/* Whether the first problem line asks for more nodes or arcs than a small
 * problem has: the reader would rightly allocate them all. */
static int too_large(const uint8_t *data, size_t size)
{
  char line[128];
  for (size_t at = 0; at < size;) {
    const uint8_t *nl = memchr(data + at, '\n', size - at);
    size_t len = nl ? (size_t)(nl - (data + at)) : size - at;
    if (data[at] == 'p') {
      long long nodes = 0, arcs = 0;
      size_t k = len < sizeof line - 1 ? len : sizeof line - 1;
      memcpy(line, data + at, k);
      line[k] = '\0';
      int got = sscanf(line, "%*c%*3s%lld%lld", &nodes, &arcs);
      return (got >= 1 && (nodes > 100000 || nodes < -100000)) ||
             (got == 2 && (arcs > 100000 || arcs < -100000));
    }
    at += len + 1;
  }
  return 0;
}

static void fuzz_text(const uint8_t *data, size_t size)
{
  if (too_large(data, size))
    return;
  asn_result r;
  asn_status s = solve_text((const char *)data, size, &r);
  check(s == asn_solved || s == asn_bad_input || s == asn_no_matching || s == asn_no_memory);
  check(asn_report(&r, NULL, 0) > 0 || s == asn_bad_input);
  if (s == asn_solved)
    check_flow(&r);
  asn_result_free(&r);
}

/* The least cost of a matching of the whole smaller side, or INT64_MAX
 * when there is none. */
static int64_t least_cost(int small, int large, int64_t cost[max_side][max_side])
{
  static int64_t best[1 << max_side];
  const int64_t unreachable = INT64_MAX;
  for (int mask = 0; mask < 1 << large; mask++)
    best[mask] = unreachable;
  best[0] = 0;
  /* best[mask]: the least cost of matching the first popcount(mask) nodes
   * of the smaller side into mask */
  for (int mask = 0; mask < 1 << large; mask++) {
    int i = __builtin_popcount((unsigned)mask);
    if (best[mask] == unreachable || i >= small)
      continue;
    for (int j = 0; j < large; j++)
      if (!(mask & 1 << j) && cost[i][j] != unreachable &&
          best[mask] + cost[i][j] < best[mask | 1 << j])
        best[mask | 1 << j] = best[mask] + cost[i][j];
  }
  int64_t least = unreachable;
  for (int mask = 0; mask < 1 << large; mask++)
    if (__builtin_popcount((unsigned)mask) == small && best[mask] < least)
      least = best[mask];
  return least;
}

static int64_t cost_of(const uint8_t *p, int wide)
{
  if (!wide)
    return (int8_t)p[0];
  int64_t c =
      (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
  /* now and then a cost just past the 32-bit range */
  return p[4] == 0xff ? (c < 0 ? c - INT32_MAX - 1 : c + INT32_MAX + 1) : c;
}

/* A matching of the smaller side (small nodes) by arcs of the arrays, of
 * cost least. */
static void check_arcs(const int32_t *matching, int left, const int32_t *tails,
                       const int32_t *heads, const int64_t *costs, int m, int small, int64_t least)
{
  int64_t sum = 0;
  int matched = 0, used[max_side] = {0};
  for (int i = 0; i < left; i++) {
    if (matching[i] == -1)
      continue;
    check(matching[i] >= 0 && matching[i] < m && tails[matching[i]] == i);
    check(!used[heads[matching[i]]]++);
    sum += costs[matching[i]];
    matched++;
  }
  check(matched == small && sum == least);
}

static void fuzz_arrays(const uint8_t *data, size_t size)
{
  if (size < 2)
    return;
  int left = data[0] % (max_side + 1), right = data[1] % (max_side + 1);
  int wide = data[0] & 0x80;
  data += 2;
  size -= 2;
  size_t step = wide ? 7 : 3;
  int32_t tails[max_arcs], heads[max_arcs];
  int64_t costs[max_arcs];
  int m = 0, bad_node = 0, bad_cost = 0;
  for (; m < max_arcs && size >= step; m++, data += step, size -= step) {
    /* ids a little past their side too */
    tails[m] = (int32_t)(data[0] % (left + 2)) - (data[0] >= 250);
    heads[m] = (int32_t)(data[1] % (right + 2)) - (data[1] >= 250);
    costs[m] = cost_of(data + 2, wide);
    bad_node |= tails[m] < 0 || tails[m] >= left || heads[m] < 0 || heads[m] >= right;
    bad_cost |= costs[m] < INT32_MIN || costs[m] > INT32_MAX;
  }
  asn_problem p = {left, right, tails, m, heads, m, costs, m, 10.0};
  int32_t matching[max_side + 1];
  asn_result r;
  asn_status s = asn_solve(&p, matching, left, &r);
  if (bad_node) {
    check(s == asn_bad_node);
    return;
  }
  if (bad_cost) {
    check(s == asn_bad_cost);
    return;
  }
  /* the exact answer, over the smaller side */
  int swap = left > right, small = swap ? right : left, large = swap ? left : right;
  int64_t cost[max_side][max_side];
  for (int i = 0; i < max_side; i++)
    for (int j = 0; j < max_side; j++)
      cost[i][j] = INT64_MAX;
  for (int a = 0; a < m; a++) {
    int i = swap ? heads[a] : tails[a], j = swap ? tails[a] : heads[a];
    if (costs[a] < cost[i][j])
      cost[i][j] = costs[a];
  }
  int64_t least = least_cost(small, large, cost);
  check(s == (least == INT64_MAX ? asn_no_matching : asn_solved));
  if (s == asn_solved) {
    check(r.cost == least);
    check_arcs(matching, left, tails, heads, costs, m, small, least);
  }
  /* the solver's fastest method for it */
  check(asn_solve_with(&p, asn_fastest, matching, left, &r) == s);
  if (s == asn_solved) {
    check(r.cost == least);
    check_arcs(matching, left, tails, heads, costs, m, small, least);
  }
  /* as a matrix of the cheapest arc between each pair, rows the left side */
  int64_t entries[max_side * max_side];
  uint8_t present[max_side * max_side] = {0};
  for (int a = 0; a < m; a++) {
    int at = tails[a] * right + heads[a];
    if (!present[at] || costs[a] < entries[at])
      entries[at] = costs[a];
    present[at] = 1;
  }
  asn_matrix x = {left, right, entries, (int64_t)left * right, present, (int64_t)left * right, 0};
  check(asn_solve_matrix(&x, matching, left, &r) == s);
  if (s == asn_solved) {
    check(r.cost == least);
    int64_t sum = 0;
    int matched = 0, used[max_side] = {0};
    for (int i = 0; i < left; i++)
      if (matching[i] != -1) {
        check(matching[i] >= 0 && matching[i] < right && present[i * right + matching[i]]);
        check(!used[matching[i]]++);
        sum += entries[i * right + matching[i]];
        matched++;
      }
    check(matched == small && sum == least);
  }
  /* the same problem as text */
  char text[64 * (max_arcs + max_side + 2)];
  int len = snprintf(text, sizeof text, "p asn %d %d\n", left + right, m);
  for (int i = 1; i <= left; i++)
    len += snprintf(text + len, sizeof text - (size_t)len, "n %d\n", i);
  for (int a = 0; a < m; a++)
    len += snprintf(text + len, sizeof text - (size_t)len, "a %d %d %lld\n", tails[a] + 1,
                    left + heads[a] + 1, (long long)costs[a]);
  asn_result t;
  check(solve_text(text, (size_t)len, &t) == s);
  if (s == asn_solved) {
    check(t.cost == least);
    check_flow(&t);
  }
  asn_result_free(&t);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 0 && (data[0] == 'p' || data[0] == 'c'))
    fuzz_text(data, size);
  else
    fuzz_arrays(data, size);
  return 0;
}
