// The solver's C interface: the status of every kind of bad call, never a
// crash, and the results of good ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "asnsolve.h"

namespace {

struct Arrays {
  int64_t left, right;
  std::vector<int32_t> tails, heads;
  std::vector<int64_t> costs;
  double scale = 10;
};

// Two left nodes, three right ones: least cost 1 + 3 by arcs 1 and 2.
Arrays small()
{
  return {2, 3, {0, 0, 1, 1}, {0, 1, 2, 1}, {5, 1, 3, 9}};
}

asn_status solve(const Arrays &a, std::vector<int32_t> &matching, asn_result &r)
{
  asn_problem p = {a.left,
                   a.right,
                   a.tails.data(),
                   (int64_t)a.tails.size(),
                   a.heads.data(),
                   (int64_t)a.heads.size(),
                   a.costs.data(),
                   (int64_t)a.costs.size(),
                   a.scale};
  return asn_solve(&p, matching.data(), (int64_t)matching.size(), &r);
}

struct BadCall {
  const char *what;
  void (*spoil)(Arrays &, std::vector<int32_t> &);
  asn_status status;
};

const double nan = std::numeric_limits<double>::quiet_NaN();

class Statuses : public testing::TestWithParam<BadCall> {};

TEST_P(Statuses, OfABadCall)
{
  Arrays a = small();
  std::vector<int32_t> matching(2, 7);
  GetParam().spoil(a, matching);
  asn_result r;
  EXPECT_EQ(solve(a, matching, r), GetParam().status) << GetParam().what;
  EXPECT_EQ(r.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Cases, Statuses, testing::Values(
    BadCall{"negative left", [](Arrays &a, std::vector<int32_t> &) { a.left = -1; }, asn_bad_size},
    BadCall{"negative right", [](Arrays &a, std::vector<int32_t> &) { a.right = -3; }, asn_bad_size},
    BadCall{"sides beyond a 32-bit count", [](Arrays &a, std::vector<int32_t> &) { a.right = INT32_MAX; }, asn_bad_size},
    BadCall{"short heads", [](Arrays &a, std::vector<int32_t> &) { a.heads.pop_back(); }, asn_bad_size},
    BadCall{"long tails", [](Arrays &a, std::vector<int32_t> &) { a.tails.push_back(0); }, asn_bad_size},
    BadCall{"short costs", [](Arrays &a, std::vector<int32_t> &) { a.costs.pop_back(); }, asn_bad_size},
    BadCall{"matching of another size", [](Arrays &, std::vector<int32_t> &m) { m.push_back(0); }, asn_bad_size},
    BadCall{"negative tail", [](Arrays &a, std::vector<int32_t> &) { a.tails[1] = -1; }, asn_bad_node},
    BadCall{"tail past the left side", [](Arrays &a, std::vector<int32_t> &) { a.tails[3] = 2; }, asn_bad_node},
    BadCall{"head past the right side", [](Arrays &a, std::vector<int32_t> &) { a.heads[0] = 3; }, asn_bad_node},
    BadCall{"cost above 2^31 - 1", [](Arrays &a, std::vector<int32_t> &) { a.costs[2] = 2147483648LL; }, asn_bad_cost},
    BadCall{"cost below -2^31", [](Arrays &a, std::vector<int32_t> &) { a.costs[0] = -2147483649LL; }, asn_bad_cost},
    BadCall{"scale 1", [](Arrays &a, std::vector<int32_t> &) { a.scale = 1; }, asn_bad_scale},
    BadCall{"scale nan", [](Arrays &a, std::vector<int32_t> &) { a.scale = nan; }, asn_bad_scale},
    BadCall{"scale inf", [](Arrays &a, std::vector<int32_t> &) { a.scale = INFINITY; }, asn_bad_scale},
    BadCall{"both left nodes only to right node 0",
            [](Arrays &a, std::vector<int32_t> &) { a.heads = {0, 0, 0, 0}; }, asn_no_matching},
    BadCall{"a left node without arcs",
            [](Arrays &a, std::vector<int32_t> &) { a.tails = {0, 0, 0, 0}; }, asn_no_matching},
    BadCall{"smallest cost is fine", [](Arrays &a, std::vector<int32_t> &) { a.costs[3] = INT32_MIN; }, asn_solved}));

TEST(Solve, MatchesTheSmallerSideAtLeastCost)
{
  Arrays a = small();
  std::vector<int32_t> matching(2);
  asn_result r;
  ASSERT_EQ(solve(a, matching, r), asn_solved);
  EXPECT_EQ(matching, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(r.cost, 4);
  EXPECT_GT(r.stats.refines, 0u);
  // the same arcs out of their groups' order
  Arrays mixed = {2, 3, {1, 0, 1, 0}, {2, 0, 1, 1}, {3, 5, 9, 1}};
  ASSERT_EQ(solve(mixed, matching, r), asn_solved);
  EXPECT_EQ(matching, (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(r.cost, 4);
  // the sides swapped: three left nodes, two of them matched
  Arrays b = {3, 2, {0, 1, 2, 1}, {0, 0, 1, 1}, {5, 1, 3, 9}};
  std::vector<int32_t> m3(3);
  ASSERT_EQ(solve(b, m3, r), asn_solved);
  EXPECT_EQ(m3, (std::vector<int32_t>{-1, 1, 2}));
  EXPECT_EQ(r.cost, 4);
  // parallel arcs: the cheaper one
  Arrays c = {1, 1, {0, 0, 0}, {0, 0, 0}, {4, -2, 3}};
  std::vector<int32_t> m1(1);
  ASSERT_EQ(solve(c, m1, r), asn_solved);
  EXPECT_EQ(m1[0], 1);
  // nothing to match
  Arrays e = {0, 4, {}, {}, {}};
  std::vector<int32_t> none;
  EXPECT_EQ(solve(e, none, r), asn_solved);
  EXPECT_EQ(r.cost, 0);
}

// The lock: calls from several threads take turns and each gets its own answer.
TEST(Solve, ThreadsTakeTurns)
{
  std::vector<std::thread> threads;
  std::vector<int64_t> costs(8, -1);
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t, &costs] {
      int k = 60 + t;
      Arrays a{k, k, {}, {}, {}};
      for (int i = 0; i < k; i++)
        for (int j = 0; j < k; j++) {
          a.tails.push_back(i);
          a.heads.push_back(j);
          a.costs.push_back(i == j ? t : 1000 + (i * 7 + j * 13) % 100);
        }
      std::vector<int32_t> matching(k);
      asn_result r;
      for (int round = 0; round < 5; round++)
        if (solve(a, matching, r) == asn_solved)
          costs[t] = r.cost;
    });
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < 8; t++)
    EXPECT_EQ(costs[t], (int64_t)t * (60 + t));
}

std::string report_of(const std::string &text, double scale, asn_result &r)
{
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  asn_solve_text(fileno(f), scale, &r);
  fclose(f);
  std::string out(asn_report(&r, nullptr, 0), '\0');
  asn_report(&r, &out[0], out.size() + 1);
  return out;
}

const std::string banner(74, '=');

TEST(SolveText, ReportsOfFailures)
{
  asn_result r;
  EXPECT_EQ(report_of("p asn 4 1\nn 1\nn 2\na 1 5 3\n", 10, r),
            banner + "\nError while parsing the input: Error reading an arc descriptor from the input. \n");
  EXPECT_EQ(r.status, asn_bad_input);
  EXPECT_EQ(r.input_error, 1004);
  EXPECT_EQ(report_of("p asn 4294967298 0\n", 10, r),
            "Error while parsing the input: Not a correct assignment problem line. \n");
  EXPECT_EQ(r.input_error, 1002);
  EXPECT_EQ(report_of("p asn 2 1\nn 1\na 1 2 7\n", 0.5, r), banner + "\n");
  EXPECT_EQ(r.status, asn_bad_scale);
  EXPECT_EQ(report_of("p asn 4 2\nn 1\nn 2\na 1 3 5\na 2 3 1\n", 10, r),
            banner + "\n|>  n = 4,  m = 2,  sc_f = 10\nNo matching covers every node of the smaller side.\n");
  EXPECT_EQ(r.status, asn_no_matching);
}

TEST(SolveText, ReportSizedLikeSnprintf)
{
  asn_result r;
  std::string whole = report_of("p asn 2 1\nn 1\na 1 2 7\n", 2.5, r);
  ASSERT_EQ(r.status, asn_solved);
  EXPECT_NE(whole.find("|>  n = 2,  m = 1,  sc_f = 2.5\n|>   cost                 7,"), std::string::npos);
  char small[20];
  EXPECT_EQ(asn_report(&r, small, sizeof small), whole.size());
  EXPECT_EQ(std::string(small), whole.substr(0, sizeof small - 1));
  asn_result_free(&r);
}

TEST(WriteFlow, FailureLeavesNoFileAndNamesIt)
{
  asn_result r;
  report_of("p asn 2 1\nn 1\na 1 2 7\n", 10, r);
  ASSERT_EQ(r.status, asn_solved);
  EXPECT_EQ(asn_write_flow(&r, "no-such-folder/output.flow"), asn_flow_unwritten);
  EXPECT_EQ(r.status, asn_flow_unwritten);
  std::string text(asn_report(&r, nullptr, 0), '\0');
  asn_report(&r, &text[0], text.size() + 1);
  EXPECT_NE(text.find(banner + "\nCan't write the result file \"no-such-folder/output.flow\".\n"), std::string::npos);
  asn_result_free(&r);
}

}  // namespace
