// The solver's C interface: the status of every kind of bad call, never a
// crash, and the results of good ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "asnsolve.h"

namespace {

// An arc problem that owns its arrays: arc k runs from tails[k] to heads[k] at costs[k]. Costs are
// 64-bit so that the cases can hold values outside the accepted 32-bit range.
struct Arrays {
  int64_t left, right;
  std::vector<int32_t> tails, heads;
  std::vector<int64_t> costs;
  double scale = 10;
};

// Two left nodes, three right ones: least cost 1 + 3 by arcs 1 and 2.
Arrays small()
{
  // Arcs 0 and 2 would cost 8, arcs 0 and 3 cost 14, and arcs 1 and 3 both need right node 1, so
  // arcs 1 and 2 at cost 4 are the single best answer.
  return {2, 3, {0, 0, 1, 1}, {0, 1, 2, 1}, {5, 1, 3, 9}};
}

// By asn_solve, or by asn_solve_with and the method given.
asn_status solve(const Arrays &a, std::vector<int32_t> &matching, asn_result &r,
                 asn_method *how = nullptr)
{
  // Each length is taken from its own vector, so a case that shortens or lengthens one vector
  // produces a call whose lengths disagree. The problem only points into the vectors, which must
  // outlive the call.
  asn_problem p = {a.left,         a.right,
                   a.tails.data(), (int64_t)a.tails.size(),
                   a.heads.data(), (int64_t)a.heads.size(),
                   a.costs.data(), (int64_t)a.costs.size(),
                   a.scale};
  return how ? asn_solve_with(&p, *how, matching.data(), (int64_t)matching.size(), &r)
             : asn_solve(&p, matching.data(), (int64_t)matching.size(), &r);
}

asn_status solve_fastest(const Arrays &a, std::vector<int32_t> &matching, asn_result &r)
{
  asn_method fastest = asn_fastest;
  return solve(a, matching, r, &fastest);
}

// One fault applied to an otherwise good call. The lambdas capture nothing, which is what lets
// them be stored as plain function pointers.
struct BadCall {
  const char *what;
  void (*spoil)(Arrays &, std::vector<int32_t> &);
  asn_status status;
};

// Kept at namespace scope because the captureless lambdas below can name it there.
const double nan = std::numeric_limits<double>::quiet_NaN();

class Statuses : public testing::TestWithParam<BadCall> {};

// Starts from a problem that solves, so the one change made by spoil is what decides the status.
// The status is expected both as the return value and in the result.
TEST_P(Statuses, OfABadCall)
{
  Arrays a = small();
  // One element for each left node; spoil may change its size to make a bad call.
  std::vector<int32_t> matching(2, 7);
  GetParam().spoil(a, matching);
  asn_result r;
  EXPECT_EQ(solve(a, matching, r), GetParam().status) << GetParam().what;
  EXPECT_EQ(r.status, GetParam().status);
}

// Each case breaks one rule of the good call, except the last, which holds the lower cost limit to
// be allowed. For the sides beyond a 32-bit count, right alone still fits in 32 bits; it is the 2
// + 2147483647 nodes together that do not.
INSTANTIATE_TEST_SUITE_P(Cases, Statuses,
                         testing::Values(
                             BadCall{"negative left",
                                     [](Arrays &a, std::vector<int32_t> &) { a.left = -1; },
                                     asn_bad_size},
                             BadCall{"negative right",
                                     [](Arrays &a, std::vector<int32_t> &) { a.right = -3; },
                                     asn_bad_size},
                             BadCall{"sides beyond a 32-bit count",
                                     [](Arrays &a, std::vector<int32_t> &) { a.right = INT32_MAX; },
                                     asn_bad_size},
                             BadCall{"short heads",
                                     [](Arrays &a, std::vector<int32_t> &) { a.heads.pop_back(); },
                                     asn_bad_size},
                             BadCall{
                                 "long tails",
                                 [](Arrays &a, std::vector<int32_t> &) { a.tails.push_back(0); },
                                 asn_bad_size},
                             BadCall{"short costs",
                                     [](Arrays &a, std::vector<int32_t> &) { a.costs.pop_back(); },
                                     asn_bad_size},
                             BadCall{"matching of another size",
                                     [](Arrays &, std::vector<int32_t> &m) { m.push_back(0); },
                                     asn_bad_size},
                             BadCall{"negative tail",
                                     [](Arrays &a, std::vector<int32_t> &) { a.tails[1] = -1; },
                                     asn_bad_node},
                             BadCall{"tail past the left side",
                                     [](Arrays &a, std::vector<int32_t> &) { a.tails[3] = 2; },
                                     asn_bad_node},
                             BadCall{"head past the right side",
                                     [](Arrays &a, std::vector<int32_t> &) { a.heads[0] = 3; },
                                     asn_bad_node},
                             BadCall{"cost above 2^31 - 1",
                                     [](Arrays &a, std::vector<int32_t> &) {
                                       // 2147483648 is 2^31, one more than the largest accepted
                                       // cost.
                                       a.costs[2] = 2147483648LL;
                                     },
                                     asn_bad_cost},
                             BadCall{"cost below -2^31",
                                     [](Arrays &a,
                                        std::vector<int32_t> &) { a.costs[0] = -2147483649LL; },
                                     asn_bad_cost},
                             BadCall{"scale 1",
                                     [](Arrays &a, std::vector<int32_t> &) { a.scale = 1; },
                                     asn_bad_scale},
                             BadCall{
                                 "scale nan",
                                 [](Arrays &a, std::vector<int32_t> &) { a.scale = nan; },
                                 asn_bad_scale},
                             BadCall{
                                 "scale inf",
                                 [](Arrays &a, std::vector<int32_t> &) { a.scale = INFINITY; },
                                 asn_bad_scale},
                             BadCall{"both left nodes only to right node 0",
                                     [](Arrays &a, std::vector<int32_t> &) {
                                       // Each left node still has arcs, so the failure shows only
                                       // in the matching: two nodes compete for right node 0.
                                       a.heads = {0, 0, 0, 0};
                                     },
                                     asn_no_matching},
                             BadCall{"a left node without arcs",
                                     [](Arrays &a, std::vector<int32_t> &) {
                                       // All four arcs now leave left node 0, which leaves node 1
                                       // with none.
                                       a.tails = {0, 0, 0, 0};
                                     },
                                     asn_no_matching},
                             BadCall{
                                 "smallest cost is fine",
                                 [](Arrays &a, std::vector<int32_t> &) { a.costs[3] = INT32_MIN; },
                                 asn_solved}));

TEST(Solve, MatchesTheSmallerSideAtLeastCost)
{
  Arrays a = small();
  std::vector<int32_t> matching(2);
  asn_result r;
  ASSERT_EQ(solve(a, matching, r), asn_solved);
  // The matching holds arc indices, not right nodes: left node 0 takes arc 1 and left node 1 takes
  // arc 2.
  EXPECT_EQ(matching, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(r.cost, 4);
  EXPECT_GT(r.stats.refines, 0u);
  // the same arcs out of their groups' order
  Arrays mixed = {2, 3, {1, 0, 1, 0}, {2, 0, 1, 1}, {3, 5, 9, 1}};
  // The answer must use the caller's arc numbers although the tails are not grouped: 0 to 1 at
  // cost 1 is arc 3, and 1 to 2 at cost 3 is arc 0.
  ASSERT_EQ(solve(mixed, matching, r), asn_solved);
  EXPECT_EQ(matching, (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(r.cost, 4);
  // the sides swapped: three left nodes, two of them matched
  Arrays b = {3, 2, {0, 1, 2, 1}, {0, 0, 1, 1}, {5, 1, 3, 9}};
  std::vector<int32_t> m3(3);
  ASSERT_EQ(solve(b, m3, r), asn_solved);
  // With more left nodes than right ones, a left node that stays free gets -1. Here arcs 1 and 2
  // cover both right nodes for 1 + 3, leaving left node 0 out.
  EXPECT_EQ(m3, (std::vector<int32_t>{-1, 1, 2}));
  EXPECT_EQ(r.cost, 4);
  // parallel arcs: the cheaper one
  Arrays c = {1, 1, {0, 0, 0}, {0, 0, 0}, {4, -2, 3}};
  std::vector<int32_t> m1(1);
  ASSERT_EQ(solve(c, m1, r), asn_solved);
  EXPECT_EQ(m1[0], 1);
  // nothing to match
  Arrays e = {0, 4, {}, {}, {}};
  // An empty left side needs an empty matching, and the call counts as solved at cost 0 even
  // though there are four right nodes.
  std::vector<int32_t> none;
  EXPECT_EQ(solve(e, none, r), asn_solved);
  EXPECT_EQ(r.cost, 0);
}

// The lock: calls from several threads take turns and each gets its own answer.
TEST(Solve, ThreadsTakeTurns)
{
  std::vector<std::thread> threads;
  // Starts at -1, which is no thread's expected cost, so a thread that never solves is noticed.
  // Each thread writes only its own element and the vector is not resized, so the writes need no
  // lock.
  std::vector<int64_t> costs(8, -1);
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t, &costs] {
      // Each thread has a different size as well as different costs, so an answer taken from
      // another thread's problem would have the wrong total.
      int k = 60 + t;
      Arrays a{k, k, {}, {}, {}};
      for (int i = 0; i < k; i++)
        for (int j = 0; j < k; j++) {
          a.tails.push_back(i);
          a.heads.push_back(j);
          // A diagonal arc costs at most 7 and any other at least 1000, so the diagonal is the
          // only best matching and costs t * k: thread 3 expects 3 * 63 = 189.
          a.costs.push_back(i == j ? t : 1000 + (i * 7 + j * 13) % 100);
        }
      std::vector<int32_t> matching(k);
      asn_result r;
      for (int round = 0; round < 5; round++)
        if (solve(a, matching, r) == asn_solved)
          costs[t] = r.cost;
    });
  // The costs may be read only after the joins, which order the threads' writes before the checks.
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < 8; t++)
    EXPECT_EQ(costs[t], (int64_t)t * (60 + t));
}

// The text and the array interfaces at once: each thread gets its own
// statuses, reader errors and costs (a ThreadSanitizer build checks that
// nothing is shared outside the lock).
TEST(Solve, TextAndArraysAtOnce)
{
  // The good text has one complete matching, node 1 to 4 at cost 2 and node 2 to 3 at cost 1, so
  // its cost is 3. The bad one fails in the reader at its node lines.
  const std::string good = "p asn 4 3\nn 1\nn 2\na 1 3 5\na 2 3 1\na 1 4 2\n",
                    bad = "p asn 4 1\nn 1\nn 3\n";
  // Each vector is filled by one thread alone and compared after both joins, so only the solver
  // itself is shared between the threads.
  std::vector<std::string> text_results, array_results;
  std::thread text([&] {
    for (int round = 0; round < 40; round++) {
      const std::string &problem = round % 2 ? bad : good;
      // An in-memory file gives the text interface a descriptor of its own in each round, with no
      // shared file or standard input.
      int fd = memfd_create("problem", 0);
      ASSERT_EQ(write(fd, problem.data(), problem.size()), (ssize_t)problem.size());
      // Writing left the offset at the end of the file; without going back the reader would find
      // no text.
      lseek(fd, 0, SEEK_SET);
      asn_result r;
      asn_solve_text(fd, 10, &r);
      close(fd);
      text_results.push_back(std::to_string(r.status) + " " + std::to_string(r.input_error) + " " +
                             std::to_string(r.banner_due) + " " + std::to_string(r.cost));
      // Freed last, after the fields have been copied into the string.
      asn_result_free(&r);
    }
  });
  std::thread arrays([&] {
    for (int round = 0; round < 40; round++) {
      Arrays a = small();
      std::vector<int32_t> matching(2);
      asn_result r;
      solve(a, matching, r);
      array_results.push_back(std::to_string(r.status) + " " + std::to_string(r.input_error) + " " +
                              std::to_string(r.banner_due) + " " + std::to_string(r.cost));
    }
  });
  text.join();
  arrays.join();
  for (int round = 0; round < 40; round++) {
    // Odd rounds read the bad text: status 1, reader error 1007, no banner due, cost 0. Even
    // rounds solve at cost 3 with the banner due.
    EXPECT_EQ(text_results[(size_t)round], round % 2 ? "1 1007 0 0" : "0 0 1 3");
    // The array calls must never show the text thread's error or banner, only a solved problem at
    // cost 4.
    EXPECT_EQ(array_results[(size_t)round], "0 0 0 4");
  }
}

// A cost matrix, with the flags of its present entries when some are absent.
struct Matrix {
  // Costs lie row by row, so the entry of row i and column j is at i * cols + j. An empty present
  // vector means that the matrix has no absent entries.
  int64_t rows, cols;
  std::vector<int64_t> costs;
  std::vector<uint8_t> present;
  int maximize = 0;
};

asn_status solve_matrix(const Matrix &a, std::vector<int32_t> &matching, asn_result &r)
{
  // Without flags a null pointer and length 0 are passed, which stands for a full matrix; flags of
  // any other wrong length are a bad size.
  asn_matrix p = {a.rows,
                  a.cols,
                  a.costs.data(),
                  (int64_t)a.costs.size(),
                  a.present.empty() ? nullptr : a.present.data(),
                  (int64_t)a.present.size(),
                  a.maximize};
  return asn_solve_matrix(&p, matching.data(), (int64_t)matching.size(), &r);
}

struct BadMatrix {
  const char *what;
  void (*spoil)(Matrix &, std::vector<int32_t> &);
  asn_status status;
};

class MatrixStatuses : public testing::TestWithParam<BadMatrix> {};

TEST_P(MatrixStatuses, OfABadCall)
{
  // The unspoiled matrix has rows 5 1 4 and 3 9 2 and no flags, and solves with columns 1 and 2 at
  // cost 3.
  Matrix a = {2, 3, {5, 1, 4, 3, 9, 2}, {}};
  std::vector<int32_t> matching(2, 7);
  GetParam().spoil(a, matching);
  asn_result r;
  EXPECT_EQ(solve_matrix(a, matching, r), GetParam().status) << GetParam().what;
  EXPECT_EQ(r.status, GetParam().status);
}

// Faults in the sizes come first, then costs out of range, then matrices whose present entries
// allow no matching. Two cases among the costs expect success, to hold the limits from the other
// side.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixStatuses,
    testing::Values(BadMatrix{"negative rows",
                              [](Matrix &a, std::vector<int32_t> &) { a.rows = -2; }, asn_bad_size},
                    BadMatrix{"rows beyond 32 bits",
                              [](Matrix &a, std::vector<int32_t> &) { a.rows = 1LL << 32; },
                              asn_bad_size},
                    BadMatrix{"a size whose product overflows",
                              [](Matrix &a, std::vector<int32_t> &) {
                                // Each side fits in 32 bits, but the product is near 2^62, and at
                                // eight bytes a cost the size in bytes would pass 64 bits.
                                a.rows = INT32_MAX;
                                a.cols = INT32_MAX;
                              },
                              asn_bad_size},
                    BadMatrix{"short costs",
                              [](Matrix &a, std::vector<int32_t> &) { a.costs.pop_back(); },
                              asn_bad_size},
                    BadMatrix{"flags of another size",
                              [](Matrix &a, std::vector<int32_t> &) { a.present.assign(5, 1); },
                              asn_bad_size},
                    BadMatrix{"matching of another size",
                              [](Matrix &, std::vector<int32_t> &m) { m.pop_back(); },
                              asn_bad_size},
                    BadMatrix{"cost above 2^31 - 1",
                              [](Matrix &a, std::vector<int32_t> &) { a.costs[4] = 1LL << 31; },
                              asn_bad_cost},
                    BadMatrix{"-2^31 maximized",
                              [](Matrix &a, std::vector<int32_t> &) {
                                // Maximizing turns the accepted range around: the negative of
                                // -2^31 is 2^31, one above the largest cost.
                                a.costs[0] = INT32_MIN;
                                a.maximize = 1;
                              },
                              asn_bad_cost},
                    BadMatrix{"2^31 maximized is in range",
                              [](Matrix &a, std::vector<int32_t> &) {
                                // The mirror case: 2^31 is too large when minimizing, but its
                                // negative, -2^31, is still in range.
                                a.costs[0] = 1LL << 31;
                                a.maximize = 1;
                              },
                              asn_solved},
                    BadMatrix{"an absent entry's cost is not checked",
                              [](Matrix &a, std::vector<int32_t> &) {
                                // 2^40 is far out of range, but the flag of entry 0 is 0, so the
                                // cost must be ignored and the rest solved.
                                a.costs[0] = 1LL << 40;
                                a.present = {0, 1, 1, 1, 1, 1};
                              },
                              asn_solved},
                    BadMatrix{
                        "both rows only in column 0",
                        [](Matrix &a, std::vector<int32_t> &) { a.present = {1, 0, 0, 1, 0, 0}; },
                        asn_no_matching},
                    BadMatrix{
                        "a row without entries",
                        [](Matrix &a, std::vector<int32_t> &) { a.present = {1, 1, 1, 0, 0, 0}; },
                        asn_no_matching},
                    BadMatrix{"a square one with an empty column",
                              [](Matrix &a, std::vector<int32_t> &) {
                                // Cut down to 2 by 2 with both rows in column 0. Neither row is
                                // empty, so looking at rows alone would not find that column 1 has
                                // no entry.
                                a.cols = 2;
                                a.costs.resize(4);
                                a.present = {1, 0, 1, 0};
                              },
                              asn_no_matching},
                    BadMatrix{"three rows only in two columns",
                              [](Matrix &a, std::vector<int32_t> &m) {
                                // No row is empty, yet three rows share columns 0 and 1, so one
                                // row must stay free.
                                a = {
                                    3, 3, {1, 2, 0, 3, 4, 0, 5, 6, 7}, {1, 1, 0, 1, 1, 0, 1, 1, 0}};
                                // Resized to the new row count; otherwise the call would fail with
                                // asn_bad_size before the matching is looked at.
                                m.resize(3);
                              },
                              asn_no_matching}));

// Least cost by trying every injection of the smaller side, over the
// entries that entry(at, present) finds present; none when there is no
// injection.  The matching reported by a solve must be one of them.
template <typename Cost, typename Entry>
Cost least_injection(int64_t rows, int64_t cols, bool maximize, Cost none, Entry entry)
{
  // Permutes the larger side and pairs position k of the smaller side with pick[k]. Only the first
  // small picks matter, so one injection comes up several times: for 4 by 7, each one 3! = 6
  // times. The work grows with the factorial of the larger side, so the callers keep it to 7 at
  // most.
  bool tall = rows > cols;
  int64_t small = tall ? cols : rows, big = tall ? rows : cols;
  std::vector<int> pick(big);
  // Ascending order is the start std::next_permutation needs to pass through every permutation
  // before it returns false.
  for (int k = 0; k < big; k++)
    pick[k] = k;
  Cost best = none;
  do {
    Cost sum = 0;
    bool ok = true;
    for (int k = 0; k < small && ok; k++) {
      // The row comes from pick when there are more rows than columns, otherwise the column does.
      // In a 7 by 4 matrix, k = 2 with pick[2] = 5 reads row 5, column 2, at 5 * 4 + 2 = 22.
      Cost c = entry(tall ? pick[k] * cols + k : k * cols + pick[k], ok);
      // Costs are negated when maximizing, so that one minimum serves both directions; the return
      // value turns the sign back.
      sum += maximize ? -c : c;
    }
    if (ok)
      best = std::min(best, sum);
  } while (std::next_permutation(pick.begin(), pick.end()));
  // When no injection is found this gives none, or -none when maximizing, so callers have to test
  // for both.
  return maximize ? -best : best;
}

int64_t brute_force(const Matrix &a)
{
  return least_injection<int64_t>(a.rows, a.cols, a.maximize, INT64_MAX, [&](int64_t at, bool &ok) {
    // The cost of an absent entry is still returned, but clearing ok makes the caller drop the
    // whole sum.
    ok = a.present.empty() || a.present[at];
    return a.costs[at];
  });
}

// The matching as a valid injection of the smaller side over present
// entries, and its cost.
int64_t matched_cost(const Matrix &a, const std::vector<int32_t> &matching)
{
  // Expects matching[i] to be the column of row i, unlike the arc interface, where it is an arc
  // index.
  std::vector<bool> used(a.cols);
  int64_t sum = 0, count = 0;
  for (int64_t i = 0; i < a.rows; i++) {
    int32_t j = matching[i];
    if (j < 0)
      continue;
    EXPECT_LT(j, a.cols);
    EXPECT_FALSE(used[j]);
    used[j] = true;
    EXPECT_TRUE(a.present.empty() || a.present[i * a.cols + j]);
    sum += a.costs[i * a.cols + j];
    count++;
  }
  // Without this a matching that leaves out rows could pass, as the checks above look only at rows
  // that have a column.
  EXPECT_EQ(count, std::min(a.rows, a.cols));
  return sum;
}

Matrix random_matrix(int64_t rows, int64_t cols, unsigned seed, int64_t range, bool holes)
{
  Matrix a = {rows, cols, {}, {}};
  // Seeding for each matrix makes it depend on the arguments alone, so a failure can be repeated
  // from the printed shape and seed.
  srand(seed);
  for (int64_t k = 0; k < rows * cols; k++) {
    // Shifted down by a third so that both signs occur: a range of 1000 gives -333 to 666, a range
    // of 5 gives -1 to 3.
    a.costs.push_back(rand() % range - range / 3);
    if (holes)
      a.present.push_back(rand() % 3 != 0);
  }
  return a;
}

TEST(SolveMatrix, LeastCostOfSmallOnesByTryingAll)
{
  int64_t shapes[][2] = {{1, 1}, {3, 3}, {6, 6}, {4, 7}, {7, 4}, {1, 6}, {5, 2}};
  for (auto &shape : shapes)
    for (unsigned seed = 1; seed <= 12; seed++)
      for (int variant = 0; variant < 4; variant++) {
        // Odd variants draw from only five values, which makes many ties; variants 2 and 3 also
        // leave out about a third of the entries.
        Matrix a = random_matrix(shape[0], shape[1], seed, variant % 2 ? 5 : 1000, variant >= 2);
        a.maximize = seed % 2;
        std::vector<int32_t> matching(a.rows);
        asn_result r;
        int64_t best = brute_force(a);
        // brute_force returns INT64_MAX when nothing fits, and its negative when maximizing. Small
        // matrices with holes do reach this, and the solver must then report asn_no_matching.
        bool feasible = best != INT64_MAX && best != -INT64_MAX;
        ASSERT_EQ(solve_matrix(a, matching, r), feasible ? asn_solved : asn_no_matching)
            << shape[0] << "x" << shape[1] << " seed " << seed << " variant " << variant;
        if (feasible) {
          EXPECT_EQ(r.cost, best);
          // The cost is recomputed from the matching, so a right total with a wrong matching still
          // fails. The matching itself is not compared, since ties allow several.
          EXPECT_EQ(matched_cost(a, matching), best);
        }
      }
}

// Larger ones against the refinement of the same arcs: uniform costs, and
// costs i * j, all close multiples, which the matrix solve hands to the
// refinement itself.
TEST(SolveMatrix, SameCostAsTheArcSolve)
{
  // Too large for trying every injection, so the arc interface supplies the expected cost.
  int64_t shapes[][2] = {{60, 60}, {45, 80}, {80, 45}};
  for (auto &shape : shapes)
    for (int kind = 0; kind < 3; kind++)
      for (int maximize = 0; maximize < 2; maximize++) {
        // Kind 0 keeps the uniform costs, kind 1 replaces them with products below, and kind 2 has
        // absent entries.
        Matrix a = random_matrix(shape[0], shape[1], 7 + kind, 1000000, kind == 2);
        if (kind == 1)
          for (int64_t k = 0; k < a.rows * a.cols; k++)
            a.costs[k] = (k / a.cols + 1) * (k % a.cols + 1);
        a.maximize = maximize;
        Arrays arcs{a.rows, a.cols, {}, {}, {}};
        for (int64_t k = 0; k < a.rows * a.cols; k++)
          if (a.present.empty() || a.present[k]) {
            // Only present entries become arcs. Their costs are negated when maximizing, because
            // the arc interface minimizes; the comparison below negates the total back.
            arcs.tails.push_back((int32_t)(k / a.cols));
            arcs.heads.push_back((int32_t)(k % a.cols));
            arcs.costs.push_back(maximize ? -a.costs[k] : a.costs[k]);
          }
        std::vector<int32_t> matching(a.rows), by_arcs(a.rows);
        asn_result r, ra;
        ASSERT_EQ(solve(arcs, by_arcs, ra), asn_solved);
        ASSERT_EQ(solve_matrix(a, matching, r), asn_solved)
            << shape[0] << "x" << shape[1] << " kind " << kind;
        EXPECT_EQ(r.cost, maximize ? -ra.cost : ra.cost)
            << shape[0] << "x" << shape[1] << " kind " << kind;
        EXPECT_EQ(matched_cost(a, matching), r.cost);
      }
}

// Random arcs of the given costs, degree a left node; the first arc of
// each left node of the smaller side on a planted matching when planted.
Arrays random_arcs(int64_t left, int64_t right, int degree, std::vector<int64_t> costs,
                   unsigned seed, bool planted)
{
  Arrays a{left, right, {}, {}, {}};
  // Seeded here, so the heads and costs repeat for the same arguments.
  srand(seed);
  for (int64_t i = 0; i < left; i++)
    for (int d = 0; d < degree; d++) {
      a.tails.push_back((int32_t)i);
      bool plant = planted && d == 0 && (left <= right ? true : i < right);
      a.heads.push_back((int32_t)(plant ? (left <= right ? (i * 7) % right : i) : rand() % right));
      // Drawn only from the given set, which bounds the number of distinct costs in the problem.
      a.costs.push_back(costs[rand() % costs.size()]);
    }
  return a;
}

// The fastest method's many-paths searches on few distinct costs against
// the refinement on the same arcs: both sides' shapes, parallel arcs,
// costs of any sign, and no complete matching.
TEST(SolveFastest, FewCostsAsTheRefinement)
{
  struct Shape {
    int64_t left, right;
    int degree;
    bool planted;
  } shapes[] = {{300, 300, 6, true},
                {200, 350, 3, true},
                {350, 200, 3, true},
                {400, 400, 2, false},
                {50, 50, 40, true}};
  // At most eight distinct costs in a set, including a negative one and a single value, where
  // every complete matching ties.
  std::vector<std::vector<int64_t>> cost_sets = {
      {1, 1000}, {-5, 0, 7}, {3}, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (auto &shape : shapes)
    for (size_t c = 0; c < cost_sets.size(); c++)
      for (unsigned seed = 1; seed <= 3; seed++) {
        Arrays a =
            random_arcs(shape.left, shape.right, shape.degree, cost_sets[c], seed, shape.planted);
        std::vector<int32_t> fast(a.left), plain(a.left);
        asn_result rf, rp;
        // The plain solve settles the expected status as well as the cost, so shapes that turn out
        // to have no complete matching are still a valid comparison.
        asn_status expected = solve(a, plain, rp);
        ASSERT_EQ(solve_fastest(a, fast, rf), expected)
            << a.left << "x" << a.right << " costs " << c << " seed " << seed;
        if (expected != asn_solved)
          continue;
        EXPECT_EQ(rf.cost, rp.cost)
            << a.left << "x" << a.right << " costs " << c << " seed " << seed;
        // Shows that the searches gave the answer. Had the fastest method fallen back to the
        // refinement, the comparison would only set the refinement against itself.
        EXPECT_EQ(rf.stats.refines, 0u);
        std::vector<bool> used_left(a.left), used_right(a.right);
        int64_t sum = 0, count = 0;
        for (int64_t i = 0; i < a.left; i++) {
          // With ties the two methods may choose different arcs, so this matching is checked by
          // itself: each arc leaves its own left node, no right node is used twice, and the costs
          // add up to the reported total.
          int32_t arc = fast[i];
          if (arc < 0)
            continue;
          ASSERT_EQ(a.tails[arc], i);
          EXPECT_FALSE(used_right[a.heads[arc]]);
          used_right[a.heads[arc]] = true;
          sum += a.costs[arc];
          count++;
        }
        EXPECT_EQ(count, std::min(a.left, a.right));
        EXPECT_EQ(sum, rf.cost);
      }
}

TEST(SolveFastest, ManyCostsByTheRefinementAndStatuses)
{
  // Nine distinct costs, one more than the largest set above, and here the fastest method is
  // expected to go through the refinement.
  Arrays a = random_arcs(100, 100, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, true);
  std::vector<int32_t> matching(100);
  asn_result r;
  ASSERT_EQ(solve_fastest(a, matching, r), asn_solved);
  EXPECT_GT(r.stats.refines, 0u);
  // a left node without arcs, checked before the searches; an arc out of range
  Arrays b = small();
  // Two distinct costs keep this among the few-cost problems, so the missing arcs of left node 1
  // are met on that path.
  b.costs = {1, 1, 2, 2};
  b.tails = {0, 0, 0, 0};
  std::vector<int32_t> two(2);
  EXPECT_EQ(solve_fastest(b, two, r), asn_no_matching);
  b = small();
  // The right nodes are 0 to 2, so 3 is the first index out of range.
  b.heads[1] = 3;
  EXPECT_EQ(solve_fastest(b, two, r), asn_bad_node);
}

// Solves a text and returns its whole report, leaving the result in r so that the caller can also
// check the status and error code.
std::string report_of(const std::string &text, double scale, asn_result &r)
{
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  // The solver reads the descriptor, not the stream, so the buffered text must be written out and
  // the offset set back to the start; rewind does both.
  rewind(f);
  asn_solve_text(fileno(f), scale, &r);
  fclose(f);
  // A first call with no buffer gives the length without the terminating null. The second call
  // gets one byte more for it, which falls on the string's own terminator.
  std::string out(asn_report(&r, nullptr, 0), '\0');
  asn_report(&r, &out[0], out.size() + 1);
  return out;
}

const std::string banner(74, '=');

TEST(SolveText, ReportsOfFailures)
{
  asn_result r;
  // The arc's head is 5 in a graph of 4 nodes. The problem line was accepted before that, so the
  // banner stands ahead of the error.
  EXPECT_EQ(
      report_of("p asn 4 1\nn 1\nn 2\na 1 5 3\n", 10, r),
      banner +
          "\nError while parsing the input: Error reading an arc descriptor from the input. \n");
  EXPECT_EQ(r.status, asn_bad_input);
  EXPECT_EQ(r.input_error, 1004);
  // 4294967298 is 2^32 + 2, which would pass as 2 if cut to 32 bits. The problem line itself is
  // refused, and this report has no banner.
  EXPECT_EQ(report_of("p asn 4294967298 0\n", 10, r),
            "Error while parsing the input: Not a correct assignment problem line. \n");
  EXPECT_EQ(r.input_error, 1002);
  // The text reads well and only the scale is refused, so the report ends after the banner, with
  // no message; the status carries the reason.
  EXPECT_EQ(report_of("p asn 2 1\nn 1\na 1 2 7\n", 0.5, r), banner + "\n");
  EXPECT_EQ(r.status, asn_bad_scale);
  // Both left-hand nodes reach only node 3. This is found after reading, so the line with the
  // sizes and the scale comes before the message.
  EXPECT_EQ(
      report_of("p asn 4 2\nn 1\nn 2\na 1 3 5\na 2 3 1\n", 10, r),
      banner +
          "\n|>  n = 4,  m = 2,  sc_f = 10\nNo matching covers every node of the smaller side.\n");
  EXPECT_EQ(r.status, asn_no_matching);
}

TEST(SolveText, ReportSizedLikeSnprintf)
{
  asn_result r;
  std::string whole = report_of("p asn 2 1\nn 1\na 1 2 7\n", 2.5, r);
  ASSERT_EQ(r.status, asn_solved);
  EXPECT_NE(whole.find("|>  n = 2,  m = 1,  sc_f = 2.5\n|>   cost                 7,"),
            std::string::npos);
  char small[20];
  // The return value is the full length even when the buffer is too small, while the buffer gets
  // the first 19 characters and a null.
  EXPECT_EQ(asn_report(&r, small, sizeof small), whole.size());
  EXPECT_EQ(std::string(small), whole.substr(0, sizeof small - 1));
  asn_result_free(&r);
}

TEST(WriteFlow, FailureLeavesNoFileAndNamesIt)
{
  asn_result r;
  // The report is not used; the call is made for the solved result it leaves in r.
  report_of("p asn 2 1\nn 1\na 1 2 7\n", 10, r);
  ASSERT_EQ(r.status, asn_solved);
  // The folder is missing, so the file can't be opened. The failure also replaces the solved
  // status in r, and the report made afterwards names the path.
  EXPECT_EQ(asn_write_flow(&r, "no-such-folder/output.flow"), asn_flow_unwritten);
  EXPECT_EQ(r.status, asn_flow_unwritten);
  std::string text(asn_report(&r, nullptr, 0), '\0');
  asn_report(&r, &text[0], text.size() + 1);
  EXPECT_NE(text.find(banner + "\nCan't write the result file \"no-such-folder/output.flow\".\n"),
            std::string::npos);
  asn_result_free(&r);
}

} // namespace

// A float problem as a dense matrix, and the same as compressed rows of its
// entries below +inf.
struct FloatMatrix {
  // Costs lie row by row. There are no flags for absent entries: +inf marks one when minimizing
  // and -inf when maximizing.
  int64_t rows, cols;
  std::vector<double> costs;
  int maximize = 0;
};

struct Rows {
  // Row i owns the entries from first[i] up to but not including first[i + 1], so first has one
  // element more than there are rows, starts at 0 and never falls.
  std::vector<int64_t> first;
  std::vector<int32_t> heads;
  std::vector<double> costs;
};

Rows compressed(const FloatMatrix &a)
{
  Rows c{{0}, {}, {}};
  for (int64_t i = 0; i < a.rows; i++) {
    for (int64_t j = 0; j < a.cols; j++)
      if (a.costs[i * a.cols + j] != (a.maximize ? -INFINITY : INFINITY)) {
        c.heads.push_back((int32_t)j);
        c.costs.push_back(a.costs[i * a.cols + j]);
      }
    // Added after each row, also after an empty one, which then gets the same start and end. A
    // full 2 by 3 matrix gives 0, 3, 6.
    c.first.push_back((int64_t)c.heads.size());
  }
  return c;
}

asn_status solve_float(const FloatMatrix &a, const Rows *c, std::vector<int32_t> &matching,
                       asn_result &r)
{
  // A null c selects the dense form: the row starts and heads become null with length 0, and the
  // costs come from the matrix. The sizes and the direction are taken from a in both forms, so a
  // and c must describe the same problem.
  asn_float_problem p = {a.rows,
                         a.cols,
                         c ? c->first.data() : nullptr,
                         c ? (int64_t)c->first.size() : 0,
                         c ? c->heads.data() : nullptr,
                         c ? (int64_t)c->heads.size() : 0,
                         c ? c->costs.data() : a.costs.data(),
                         c ? (int64_t)c->costs.size() : (int64_t)a.costs.size(),
                         a.maximize};
  return asn_solve_float(&p, matching.data(), (int64_t)matching.size(), &r);
}

struct BadFloat {
  const char *what;
  // Changes both forms of the problem in the same way where the fault exists in both, so that one
  // expected status serves for each.
  void (*spoil)(FloatMatrix &, Rows &, std::vector<int32_t> &);
  asn_status status;
  bool compressed_only = false; /* a fault of the compressed rows' own arrays */
};

class FloatStatuses : public testing::TestWithParam<BadFloat> {};

TEST_P(FloatStatuses, OfABadCallDenseAndCompressed)
{
  for (bool dense : {true, false}) {
    // Each entry is finite, so entry k of the compressed costs is entry k of the matrix, and a
    // case can spoil both with one index.
    FloatMatrix a = {2, 3, {5.5, 1, 4, 3, 9, 2.25}};
    Rows c = compressed(a);
    std::vector<int32_t> matching(2, 7);
    GetParam().spoil(a, c, matching);
    // The dense form has no row starts or heads, so a fault in them can't show there.
    if (dense && GetParam().compressed_only)
      continue;
    asn_result r;
    EXPECT_EQ(solve_float(a, dense ? nullptr : &c, matching, r), GetParam().status)
        << GetParam().what << (dense ? " (dense)" : " (compressed)");
  }
}

// The unspoiled row starts are 0, 3, 6. Setting the first to 1 leaves entry 0 in no row, and
// setting the second to 7 puts the end of row 0 past the end of row 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatStatuses,
    testing::Values(
        BadFloat{"negative rows",
                 [](FloatMatrix &a, Rows &, std::vector<int32_t> &) { a.rows = -2; }, asn_bad_size},
        BadFloat{"short costs",
                 [](FloatMatrix &a, Rows &c, std::vector<int32_t> &) {
                   a.costs.pop_back();
                   c.costs.pop_back();
                 },
                 asn_bad_size},
        BadFloat{"matching of another size",
                 [](FloatMatrix &, Rows &, std::vector<int32_t> &m) { m.pop_back(); },
                 asn_bad_size},
        BadFloat{"a head outside the columns",
                 [](FloatMatrix &, Rows &c, std::vector<int32_t> &) { c.heads[0] = 99; },
                 asn_bad_node, true},
        BadFloat{"rows not from arc 0",
                 [](FloatMatrix &, Rows &c, std::vector<int32_t> &) { c.first[0] = 1; },
                 asn_bad_size, true},
        BadFloat{"rows out of order",
                 [](FloatMatrix &, Rows &c, std::vector<int32_t> &) { c.first[1] = 7; },
                 asn_bad_size, true},
        BadFloat{
            "nan",
            [](FloatMatrix &a, Rows &c, std::vector<int32_t> &) { a.costs[4] = c.costs[4] = NAN; },
            asn_bad_cost},
        BadFloat{"-inf",
                 [](FloatMatrix &a, Rows &c, std::vector<int32_t> &) {
                   // When minimizing, only +inf stands for an absent entry; -inf is refused as a
                   // cost.
                   a.costs[1] = c.costs[1] = -INFINITY;
                 },
                 asn_bad_cost},
        BadFloat{"+inf maximized",
                 [](FloatMatrix &a, Rows &c, std::vector<int32_t> &) {
                   // Maximizing swaps the two infinities, so +inf is now the refused one.
                   a.costs[1] = c.costs[1] = INFINITY;
                   a.maximize = 1;
                 },
                 asn_bad_cost},
        BadFloat{"+inf is no arc",
                 [](FloatMatrix &a, Rows &c, std::vector<int32_t> &) {
                   // The compressed rows keep the entry and give it cost +inf, so an infinite cost
                   // must count as absent there too, not only in the matrix. The other entries
                   // still cover both rows.
                   a.costs[1] = c.costs[1] = INFINITY;
                 },
                 asn_solved},
        BadFloat{"both rows only in column 0",
                 [](FloatMatrix &a, Rows &c, std::vector<int32_t> &) {
                   // Entries 1, 2, 4 and 5 are columns 1 and 2 of the two rows, so only column 0
                   // is left to share.
                   for (int k : {1, 2, 4, 5})
                     a.costs[k] = INFINITY;
                   // Built again so that the absent entries drop out of the compressed rows
                   // instead of staying as +inf.
                   c = compressed(a);
                 },
                 asn_no_matching}));

// Absent entries are +inf (-inf maximized), whose sums no injection beats.
double float_brute_force(const FloatMatrix &a)
{
  // The callback leaves ok alone, as one absent entry makes the whole sum +inf once the sign is
  // turned, and that is never below the starting value. The result is then infinite, which the
  // test reads as no matching.
  return least_injection<double>(a.rows, a.cols, a.maximize, INFINITY,
                                 [&](int64_t at, bool &) { return a.costs[at]; });
}

TEST(SolveFloat, LeastCostOfSmallOnesByTryingAllDenseAndCompressed)
{
  int64_t shapes[][2] = {{1, 1}, {3, 3}, {6, 6}, {4, 7}, {7, 4}, {1, 6}, {5, 2}};
  // Seeded once for the whole test, so each problem depends on the draws before it; changing the
  // shapes or the number of seeds changes the later problems.
  srand(3);
  for (auto &shape : shapes)
    for (int seed = 0; seed < 24; seed++) {
      FloatMatrix a = {shape[0], shape[1], {}, seed % 2};
      for (int64_t k = 0; k < a.rows * a.cols; k++) {
        // Either sign, with a size from 0.001 to just under 10^6, so one matrix can mix costs nine
        // orders of magnitude apart.
        double x = (rand() % 2 ? 1 : -1) * std::pow(10.0, rand() % 9000 / 1000.0 - 3);
        bool hole = seed % 3 == 0 && rand() % 3 == 0;
        // Every third seed has holes, marked by the infinity that suits the direction. Seeds 1, 5,
        // 9 and so on set the remaining costs to 1, so that all matchings tie.
        a.costs.push_back(hole ? (a.maximize ? -INFINITY : INFINITY) : seed % 4 == 1 ? 1.0 : x);
      }
      double best = float_brute_force(a);
      Rows c = compressed(a);
      // The null pointer runs the dense form first, then the same problem goes through the
      // compressed rows against the same expected value.
      for (const Rows *rows : {(const Rows *)nullptr, (const Rows *)&c}) {
        std::vector<int32_t> matching(a.rows);
        asn_result r;
        asn_status s = solve_float(a, rows, matching, r);
        ASSERT_EQ(s, std::isfinite(best) ? asn_solved : asn_no_matching)
            << shape[0] << "x" << shape[1] << " seed " << seed;
        if (s != asn_solved)
          continue;
        double sum = 0;
        std::vector<bool> used(a.cols);
        for (int64_t i = 0; i < a.rows; i++)
          if (matching[i] >= 0) {
            EXPECT_FALSE(used[matching[i]]);
            used[matching[i]] = true;
            // Added up from the matrix in both forms, as the matching gives columns and not
            // positions in the compressed arrays.
            sum += a.costs[i * a.cols + matching[i]];
          }
        // Sums taken in another order may round differently, so the tolerance grows with the size
        // of the best cost; the added 1 keeps it above zero when that cost is near 0.
        EXPECT_NEAR(sum, best, 1e-9 * (std::fabs(best) + 1))
            << shape[0] << "x" << shape[1] << " seed " << seed;
      }
    }
}
