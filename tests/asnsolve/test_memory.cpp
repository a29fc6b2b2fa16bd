// A solve whose allocation fails frees everything it took: each allocation
// of a solve is failed in turn (the first, the second, ...), through the
// hook of the solver's allocator, until the solve no longer reaches it.
// After each failed solve no block of the solve is left, and the C
// library's own count of the bytes in use is back where it was.  The
// count is exact with the thread cache off (GLIBC_TUNABLES, see
// CMakeLists.txt); under AddressSanitizer, whose allocator glibc does not
// see, the block table and the leak check at exit answer alone.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "solver.h"

namespace {

size_t in_use()
{
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

uint64_t allocations, failing_at;

int fail_one(size_t)
{
  return ++allocations != failing_at;
}

struct Solve {
  const char *what;
  std::function<asn_status(asn_result &)> call;
};

// A problem as arcs, 1-based right-hand nodes after the left-hand ones as
// in the text format; every left-hand node i has an arc to right-hand node
// i, so a complete matching exists.
struct Problem {
  int left, right;
  std::vector<int> tails, heads;
  std::vector<int64_t> costs;

  std::string text() const
  {
    std::string s =
        "p asn " + std::to_string(left + right) + " " + std::to_string(tails.size()) + "\n";
    for (int i = 1; i <= left; i++)
      s += "n " + std::to_string(i) + "\n";
    for (size_t k = 0; k < tails.size(); k++)
      s += "a " + std::to_string(tails[k] + 1) + " " + std::to_string(left + heads[k] + 1) + " " +
           std::to_string(costs[k]) + "\n";
    return s;
  }
};

// arcs(i) arcs at left-hand node i, costs from cost().
Problem generated(int left, int right, const std::function<int(int)> &arcs,
                  const std::function<int64_t()> &cost, unsigned seed)
{
  std::mt19937 rng(seed);
  Problem p{left, right, {}, {}, {}};
  for (int i = 0; i < left; i++)
    for (int k = 0; k < arcs(i); k++) {
      p.tails.push_back(i);
      p.heads.push_back(k == 0 ? i : (int)(rng() % (unsigned)right));
      p.costs.push_back(cost());
    }
  return p;
}

std::mt19937 costs_rng(7);
int64_t uniform()
{
  return (int64_t)(costs_rng() % 2001) - 1000;
}
int64_t two_costs()
{
  return costs_rng() % 2 ? 1 : 100000000;
}
int64_t wide()
{
  return (int64_t)(costs_rng() % 2147483648u);
}

asn_status solve_text(const std::string &text, asn_refinement how, asn_result &r)
{
  int fd = memfd_create("problem", 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  lseek(fd, 0, SEEK_SET);
  asn_status s = asn_solve_text_with(fd, 10.0, 1, how, &r);
  close(fd);
  return s;
}

asn_status solve_arrays(const Problem &p, asn_method how, asn_result &r)
{
  std::vector<int32_t> tails(p.tails.begin(), p.tails.end()), heads(p.heads.begin(), p.heads.end());
  std::vector<int32_t> matching((size_t)p.left);
  asn_problem q = {p.left,
                   p.right,
                   tails.data(),
                   (int64_t)tails.size(),
                   heads.data(),
                   (int64_t)heads.size(),
                   p.costs.data(),
                   (int64_t)p.costs.size(),
                   10.0};
  return asn_solve_with(&q, how, matching.data(), (int64_t)matching.size(), &r);
}

asn_status solve_matrix(int64_t rows, int64_t cols,
                        const std::function<int64_t(int64_t, int64_t)> &cost, asn_result &r)
{
  std::vector<int64_t> costs;
  for (int64_t i = 0; i < rows; i++)
    for (int64_t j = 0; j < cols; j++)
      costs.push_back(cost(i, j));
  std::vector<int32_t> matching((size_t)rows);
  asn_matrix q = {rows, cols, costs.data(), (int64_t)costs.size(), nullptr, 0, 0};
  return asn_solve_matrix(&q, matching.data(), (int64_t)matching.size(), &r);
}

// A problem of the float costs of p as compressed rows, its sides
// transposed or not; or, dense, as a rows x cols matrix of cost(i, j).
asn_status solve_float_rows(const Problem &p, bool transposed, asn_result &r)
{
  int64_t rows = transposed ? p.right : p.left, cols = transposed ? p.left : p.right;
  std::vector<std::vector<std::pair<int32_t, double>>> by_row((size_t)rows);
  for (size_t k = 0; k < p.tails.size(); k++)
    by_row[(size_t)(transposed ? p.heads[k] : p.tails[k])].push_back(
        {transposed ? p.tails[k] : p.heads[k], (double)p.costs[k] / 7});
  std::vector<int64_t> first{0};
  std::vector<int32_t> heads;
  std::vector<double> costs;
  for (auto &row : by_row) {
    for (auto &arc : row) {
      heads.push_back(arc.first);
      costs.push_back(arc.second);
    }
    first.push_back((int64_t)heads.size());
  }
  std::vector<int32_t> matching((size_t)rows);
  asn_float_problem q = {rows,
                         cols,
                         first.data(),
                         (int64_t)first.size(),
                         heads.data(),
                         (int64_t)heads.size(),
                         costs.data(),
                         (int64_t)costs.size(),
                         0};
  return asn_solve_float(&q, matching.data(), (int64_t)matching.size(), &r);
}

asn_status solve_float_matrix(int64_t rows, int64_t cols, asn_result &r)
{
  std::vector<double> costs;
  for (int64_t i = 0; i < rows; i++)
    for (int64_t j = 0; j < cols; j++)
      costs.push_back((double)((i * 37 + j * 101) % 97) / 3);
  std::vector<int32_t> matching((size_t)rows);
  asn_float_problem q = {rows, cols, nullptr, 0, nullptr, 0, costs.data(), (int64_t)costs.size(),
                         1};
  return asn_solve_float(&q, matching.data(), (int64_t)matching.size(), &r);
}

// Long groups (prefilter.c) beside short ones, the sides unequal (the
// shadows of unbalanced.c), the variant's price updates on two costs far
// apart, costs up to 2^31 whose prices outgrow a double (the exact
// re-solve), few costs by the fastest method (the phases of exact.c),
// matrices for the dense method and its fallback to the refinement, and
// float costs (float_paths.c): dense, transposed, and compressed rows,
// square ones from the refinement's prices.
const Problem mixed = generated(
    60, 60, [](int i) { return i % 3 ? 24 : 3; }, uniform, 1);
const Problem wider = generated(
    40, 90, [](int) { return 6; }, uniform, 2);
const Problem two_cost = generated(
    300, 300, [](int) { return 8; }, two_costs, 3);
const Problem wide_costs = generated(
    3000, 3000, [](int i) { return 1 + (i * 7 + i / 5) % 4; }, wide, 4);

const Solve solves[] = {
    {"text, long and short groups",
     [](asn_result &r) { return solve_text(mixed.text(), asn_plain_refinement, r); }},
    {"text, unequal sides",
     [](asn_result &r) { return solve_text(wider.text(), asn_plain_refinement, r); }},
    {"text, price updates",
     [](asn_result &r) { return solve_text(two_cost.text(), asn_price_updates, r); }},
    {"text, prices beyond a double",
     [](asn_result &r) { return solve_text(wide_costs.text(), asn_plain_refinement, r); }},
    {"arrays, refinement", [](asn_result &r) { return solve_arrays(mixed, asn_refine, r); }},
    {"arrays, few costs by the fastest",
     [](asn_result &r) { return solve_arrays(two_cost, asn_fastest, r); }},
    {"matrix",
     [](asn_result &r) {
       return solve_matrix(
           30, 45, [](int64_t i, int64_t j) { return (i * 37 + j * 101) % 97; }, r);
     }},
    {"matrix left to the refinement",
     [](asn_result &r) {
       return solve_matrix(
           40, 40, [](int64_t i, int64_t j) { return 1000 + i * j % 3; }, r);
     }},
    {"float matrix", [](asn_result &r) { return solve_float_matrix(30, 45, r); }},
    {"float matrix transposed", [](asn_result &r) { return solve_float_matrix(45, 30, r); }},
    {"float rows, square", [](asn_result &r) { return solve_float_rows(mixed, false, r); }},
    {"float rows, transposed", [](asn_result &r) { return solve_float_rows(wider, true, r); }},
};

class FailedAllocation : public testing::TestWithParam<Solve> {};

TEST_P(FailedAllocation, LeavesNothingLive)
{
  asn_result r;
  ASSERT_EQ(GetParam().call(r), asn_solved); // the arrays of the call itself, and glibc's first use
  asn_result_free(&r);
  for (failing_at = 1;; failing_at++) {
    SCOPED_TRACE("allocation " + std::to_string(failing_at));
    size_t before = in_use();
    allocations = 0;
    allocation_hook = fail_one;
    asn_status s = GetParam().call(r);
    allocation_hook = nullptr;
    asn_result_free(&r);
    EXPECT_EQ(solve_blocks(), 0u);
    EXPECT_EQ(in_use(), before);
    if (allocations < failing_at) {
      EXPECT_EQ(s, asn_solved);
      break;
    }
    // the reader reports its own failure to allocate as a malformed input, 1008
    EXPECT_TRUE(s == asn_no_memory || (s == asn_bad_input && r.input_error == 1008)) << s;
  }
  EXPECT_GT(failing_at, 3u);
}

INSTANTIATE_TEST_SUITE_P(Solves, FailedAllocation, testing::ValuesIn(solves));

} // namespace
