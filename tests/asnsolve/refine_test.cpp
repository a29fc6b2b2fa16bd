// The refinement rules the output cannot show, and the diagnostic printers,
// on graphs read by the solver's own reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "asnsolve.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Reads a problem text as standard input and resets the solver's state.
void load(const std::string &text)
{
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  int saved = dup(0);
  dup2(fileno(f), 0);
  CaptureStdout();
  epsilon = parse();
  GetCapturedStdout();
  dup2(saved, 0);
  close(saved);
  fclose(f);
  refines = relabelings = pushes = double_pushes = rebuilds = scans = non_scans = 0;
  scale_factor = 10.0;
  po_cost_thresh = 2.0 * n * (scale_factor + 1);
  active = st_create((int)n);
  best_create();
  total_e = 0;
}

// One left-hand node with an arc of each cost to its own right-hand node.
void load_star(const std::vector<int> &costs)
{
  std::string text = "p asn " + std::to_string(costs.size() + 1) + " " + std::to_string(costs.size()) + "\nn 1\n";
  for (size_t i = 0; i < costs.size(); i++)
    text += "a 1 " + std::to_string(i + 2) + " " + std::to_string(costs[i]) + "\n";
  load(text);
}

int arc_index(const lr_arc *a)
{
  return (int)(a - head_lr_arc);
}

std::string printed(void (*print)())
{
  CaptureStdout();
  print();
  fflush(stdout);
  return GetCapturedStdout();
}

struct BuildCase {
  std::vector<int> costs;
  std::vector<int> best;
  double next_best;
};

class BestBuild : public testing::TestWithParam<BuildCase> {};

TEST_P(BestBuild, KeepsTheThreeLeastInOrderAndTheFourth)
{
  const BuildCase &c = GetParam();
  load_star(c.costs);
  lhs_node *v = head_lhs_node;
  ASSERT_FALSE(v->flags & few_arcs);
  best_build(v);
  EXPECT_EQ(rebuilds, 1u);
  std::vector<int> best;
  for (lr_arc *a : v->best)
    best.push_back(arc_index(a));
  EXPECT_EQ(best, c.best);
  EXPECT_EQ(v->next_best, c.next_best);
}

INSTANTIATE_TEST_SUITE_P(Cases, BestBuild, testing::Values(
    BuildCase{{4, 2, 4, 1, 6}, {3, 1, 0}, 4},
    BuildCase{{3, 3, 3, 3}, {0, 1, 2}, 3},           // ties keep input order
    BuildCase{{5, 1, 1, 1, 1}, {1, 2, 3}, 1},
    BuildCase{{9, 8, 7, 6, 5, 4}, {5, 4, 3}, 7},
    BuildCase{{1, 2, 3, 9, 0, 2}, {4, 0, 1}, 2},
    BuildCase{{-7, 5, -7, 5, -7}, {0, 2, 4}, 5}));

// The builds of long groups find the few least arcs in double precision
// first; they must end exactly as the scan over every arc.  Values built to
// break that: ties, values a few units of the last place apart, values that
// double precision rounds apart and extended precision together (halfway
// between two doubles), values closer together than floats (the floors are
// floats), huge and tiny prices, negative costs, shared heads; prices only
// fall between builds.
class BestBuildFiltered : public testing::TestWithParam<int> {};

double ulps_from(double x, int steps)
{
  for (; steps > 0; steps--)
    x = std::nextafter(x, INFINITY);
  for (; steps < 0; steps++)
    x = std::nextafter(x, -INFINITY);
  return x;
}

TEST_P(BestBuildFiltered, EndsAsTheScanOverEveryArc)
{
  const int k = GetParam();
  load_star(std::vector<int>(k, 0));
  lhs_node *v = head_lhs_node;
  ASSERT_FALSE(v->flags & few_arcs);
  std::mt19937_64 rng(1000 + k);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const double prices[] = {0, -0.5, -1, -1e-300, -5e-324, -1e300, 1e300, -3.0e9, 1.0 / 3};
  const int rounds = 40000 / k + 20;
  for (int round = 0; round < rounds; round++) {
    int style = round % 6;
    double target = real(-1e6, 1e6);
    for (int i = 0; i < k; i++) {
      lr_arc *a = head_lr_arc + i;
      rhs_node *w = head_rhs_node + (style == 0 ? pick(0, 3) : pick(0, k - 1));
      a->head = w;
      switch (style) {
      case 0:         // few values: ties
        a->cost = pick(-2, 2);
        w->price = prices[pick(0, 2)];
        break;
      case 1:         // any cost, values a few ulps around one target
        a->cost = pick(0, 1) ? pick(INT32_MIN, INT32_MAX) : pick(-3, 3);
        w->price = ulps_from(a->cost - target, pick(-3, 3));
        break;
      case 2:         // huge and tiny prices
        a->cost = pick(-5, 5) * (pick(0, 1) ? 1 : 0x1p30);
        w->price = ulps_from(prices[pick(0, 8)], pick(-2, 2));
        break;
      case 3:         // spread values, the least few near-equal
        a->cost = pick(-1000000, 1000000);
        w->price = i % 5 ? real(-2e6, 0) : ulps_from(a->cost - target, pick(-2, 2));
        break;
      case 4:         // near 2^30, where doubles are 2^-22 apart: halfway, and off it by less than extended's unit
        a->cost = (1 << 30) + pick(0, 1);
        w->price = -(pick(0, 7) * 0x1p-23 + pick(-2, 2) * 0x1p-44);
        break;
      default:        // near 10^6, closer together than floats are there
        a->cost = pick(-1000000, 1000000);
        w->price = a->cost - (1e6 + target * 1e-8 + pick(-8, 8) * 0.01);
      }
    }
    best_create();
    for (int step = 0; step < 8; step++) {
      SCOPED_TRACE("k " + std::to_string(k) + ", round " + std::to_string(round) + ", step " +
                   std::to_string(step));
      best_build(v);
      std::vector<lr_arc *> fast(v->best, v->best + NUM_BEST);
      double fast_next = v->next_best;
      for (int i = 0; i < NUM_BEST; i++) {   // the copies a step reads instead of the arcs
        ASSERT_EQ(v->best_head[i], v->best[i]->head);
        ASSERT_EQ(v->best_cost[i], v->best[i]->cost);
      }
      best_build_all(v);
      ASSERT_EQ(fast, std::vector<lr_arc *>(v->best, v->best + NUM_BEST));
      ASSERT_EQ(std::memcmp(&fast_next, &v->next_best, sizeof fast_next), 0) << fast_next << " " << v->next_best;
      // lower some prices: by a few ulps, by about the spread, or a lot
      for (int j = 0; j < k; j++) {
        rhs_node *w = head_rhs_node + j;
        switch (pick(0, 8)) {
        case 0:
          w->price = ulps_from(w->price, -pick(1, 3));
          break;
        case 1:
          w->price -= std::fabs(w->price) * real(0, 1e-12) + real(0, 2);
          break;
        case 2:
          w->price -= real(0, 1e6);
          break;
        case 3:
          w->price -= 0.01 * pick(1, 3);
          break;
        default:
          break;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GroupSizes, BestBuildFiltered, testing::Values(4, 5, 8, 16, 17, 23, 40, 64, 257, 1000));

TEST(FewArcs, ThreeArcsAreScannedFourAreCached)
{
  load("p asn 9 7\nn 1\nn 2\na 1 3 1\na 1 4 2\na 1 5 3\na 2 3 1\na 2 4 2\na 2 5 3\na 2 6 4\n");
  EXPECT_TRUE(head_lhs_node[0].flags & few_arcs);
  EXPECT_FALSE(head_lhs_node[1].flags & few_arcs);
  epsilon = 1;
  total_e = 2;
  double_push(&head_lhs_node[0]);
  EXPECT_EQ(scans, 1u);
  best_build(&head_lhs_node[1]);
  double_push(&head_lhs_node[1]);
  EXPECT_EQ(scans, 1u);
  EXPECT_EQ(non_scans, 1u);
}

struct ScanCase {
  std::vector<int> costs;
  int candidate;
  double drop;            // of the candidate's head price, in epsilons
};

class FullScan : public testing::TestWithParam<ScanCase> {};

TEST_P(FullScan, PicksTheFirstLeastAndRelabelsToTheSecond)
{
  const ScanCase &c = GetParam();
  load_star(c.costs);
  epsilon = 0.5;
  total_e = 1;
  double_push(head_lhs_node);
  EXPECT_EQ(arc_index(head_lhs_node->matched), c.candidate);
  EXPECT_EQ(head_lr_arc[c.candidate].head->price, -c.drop * epsilon);
  EXPECT_EQ(scans, 1u);
  EXPECT_EQ(pushes, 1u);
  EXPECT_EQ(relabelings, 1u);
  EXPECT_EQ(total_e, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullScan, testing::Values(
    ScanCase{{5, 3, 3}, 1, 1},
    ScanCase{{2, 2}, 0, 1},
    ScanCase{{1, 4, 2}, 0, 3},
    ScanCase{{7}, 0, 2 * 2 * 11 + 2}));    // one arc: po_cost_thresh + 2, with n = 2

TEST(FullScan, SingleArcDropWithFourNodes)
{
  load("p asn 4 2\nn 1\nn 2\na 1 3 0\na 2 4 0\n");
  EXPECT_EQ(po_cost_thresh, 88);
  epsilon = 0.25;
  total_e = 2;
  double_push(head_lhs_node);
  EXPECT_EQ(head_rhs_node[0].price, -90 * 0.25);
}

struct CacheCase {
  double p0, p1;          // prices of the first two arcs' heads after the build
  int candidate;
  unsigned rebuilds;
  double drop;
};

class CachedPath : public testing::TestWithParam<CacheCase> {};

// Costs 1, 3, 5, 7: best = (arcs 0, 1, 2), next_best = 7.
TEST_P(CachedPath, RebuildsOnlyWhenTheSecondValueExceedsNextBest)
{
  const CacheCase &c = GetParam();
  load_star({1, 3, 5, 7});
  lhs_node *v = head_lhs_node;
  best_build(v);
  rebuilds = 0;
  head_rhs_node[0].price = c.p0;
  head_rhs_node[1].price = c.p1;
  epsilon = 0.5;
  total_e = 1;
  double price = head_lr_arc[c.candidate].head->price;
  double_push(v);
  EXPECT_EQ(arc_index(v->matched), c.candidate);
  EXPECT_EQ(rebuilds, c.rebuilds);
  EXPECT_EQ(non_scans, 1 - c.rebuilds);
  EXPECT_EQ(scans, 0u);
  EXPECT_EQ(head_lr_arc[c.candidate].head->price, price - c.drop - epsilon);
}

INSTANTIATE_TEST_SUITE_P(Cases, CachedPath, testing::Values(
    CacheCase{-2, 0, 0, 0, 0},        // r0 = r1 = 3 <= r2: the first of the tie
    CacheCase{0, 0, 0, 0, 2},
    CacheCase{-6, -4, 2, 0, 2},       // second value 7 = next_best: no rebuild
    CacheCase{-7, -4.5, 2, 1, 2}));   // 7.5 > 7: rebuilt, second value from best[1] = arc 3

TEST(DoublePush, DisplacedNodeIsPoppedNext)
{
  load("p asn 4 3\nn 1\nn 2\na 1 3 0\na 2 3 0\na 2 4 0\n");
  epsilon = 1;
  total_e = 2;
  double_push(&head_lhs_node[1]);
  EXPECT_EQ(head_rhs_node[0].matched, &head_lhs_node[1]);
  double_push(&head_lhs_node[0]);
  EXPECT_EQ(head_rhs_node[0].matched, &head_lhs_node[0]);
  EXPECT_EQ(head_lhs_node[1].matched, nullptr);
  EXPECT_EQ(st_pop(active), &head_lhs_node[1]);
  EXPECT_EQ(active->top, active->bottom);
  EXPECT_EQ(pushes, 3u);
  EXPECT_EQ(double_pushes, 1u);
  EXPECT_EQ(relabelings, 2u);
  EXPECT_EQ(total_e, 1u);
}

TEST(Refine, EndsCompleteAndEpsilonOptimal)
{
  // node i reaches 7i mod 20 among others (parallel arcs too): a complete matching exists
  std::string arcs;
  int count = 0;
  for (int i = 1; i <= 20; i++)
    for (int j = 0; j < (i % 3 ? 4 : 6); j++, count++)
      arcs += "a " + std::to_string(i) + " " + std::to_string(21 + (i * 7 + j * 5) % 20) + " " +
              std::to_string((i * 37 + j * 101) % 200 - 100) + "\n";
  std::string text = "p asn 40 " + std::to_string(count) + "\n";
  for (int i = 1; i <= 20; i++)
    text += "n " + std::to_string(i) + "\n";
  text += arcs;
  load(text);
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (!(v->flags & few_arcs))
      best_build(v);
  for (double eps : {10.0, 1.0, 0.1}) {
    epsilon = eps;
    unsigned before = refines;
    refine();
    EXPECT_EQ(refines, before + 1);
    EXPECT_EQ(total_e, 0u);
    EXPECT_EQ(active->top, active->bottom);
    for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++) {
      ASSERT_NE(v->matched, nullptr);
      EXPECT_EQ(v->matched->head->matched, v);
    }
    EXPECT_EQ(printed([] { check_e_o(epsilon); }), "");
  }
}

TEST(UpdateEpsilon, StopsAtMinEpsilon)
{
  scale_factor = 10;
  min_epsilon = 0.2;
  epsilon = 100;
  std::vector<double> seen;
  while (epsilon > min_epsilon) {
    update_epsilon();
    seen.push_back(epsilon);
  }
  EXPECT_EQ(seen, (std::vector<double>{10, 1, 0.2}));
}

// ---- diagnostics ----

// Matches node 1 by its first arc, with the right-hand prices given.
void match_first(const std::vector<double> &prices)
{
  for (size_t j = 0; j < prices.size(); j++)
    head_rhs_node[j].price = prices[j];
  head_lhs_node->matched = head_lr_arc;
  head_lr_arc->head->matched = head_lhs_node;
}

TEST(ShowLhsNode, Unmatched)
{
  load_star({5, 2});
  EXPECT_EQ(printed([] { show_lhs_node(1); }),
            "Lhs node 1 unmatched\n"
            "\t0 arcs priced out, 2 arcs priced in\n"
            "\tPriced in arcs:\n"
            "\t\t(1, 1) stored cost 5, cmp cost 3\n"
            "\t\t(1, 2) stored cost 2, cmp cost 0\n");
}

TEST(ShowLhsNode, MatchedWithOffsetOverTheOtherArcs)
{
  load_star({2, 1, 5});
  match_first({0, 0, 0});      // reduced costs 2 (matching), 1 and 5
  EXPECT_EQ(printed([] { show_lhs_node(1); }),
            "Lhs node 1 matched thru stored cost 2 to rhs node 1\n"
            "\tMatching arc is priced in\n"
            "\t0 arcs priced out, 3 arcs priced in\n"
            "\tPriced in arcs:\n"
            "\t\t(1, 1) stored cost 2, cmp cost 1\n"
            "\t\t(1, 2) stored cost 1, cmp cost 0\n"
            "\t\t(1, 3) stored cost 5, cmp cost 4\n");
}

TEST(ShowLhsNode, OnlyTheMatchingArcAndAnotherHolder)
{
  load("p asn 4 2\nn 1\nn 2\na 1 3 4\na 2 3 1\n");
  head_rhs_node[0].price = -1.5;
  head_lhs_node[0].matched = head_lr_arc;
  head_rhs_node[0].matched = &head_lhs_node[1];
  EXPECT_EQ(printed([] { show_lhs_node(1); }),
            "Lhs node 1 matched thru stored cost 4 to rhs node 1, matched back to lhs node 2\n"
            "\tMatching arc is priced in\n"
            "\t0 arcs priced out, 1 arcs priced in\n"
            "\tPriced in arcs:\n"
            "\t\t(1, 1) stored cost 4, cmp cost 5.5\n");
  EXPECT_EQ(printed([] { show_rhs(); }),
            "Rhs node 1, p -1.5 matched inconsistently to lhs node 2\n"
            "Rhs node 2, p 0 unmatched\n");
}

TEST(ShowRhsNode, MatchedAndUnmatched)
{
  load_star({2, 1});
  match_first({-0.25, 0});
  EXPECT_EQ(printed([] { show_rhs_node(1); }), "Rhs node 1, p -0.25 matched thru stored cost 2 to lhs node 1\n");
  EXPECT_EQ(printed([] { show_rhs_node(2); }), "Rhs node 2, p 0 unmatched\n");
}

TEST(ShowLhs, EveryNodeAfterReading)
{
  load("p asn 4 3\nn 1\nn 2\na 1 3 5\na 2 3 1\na 1 4 2\n");
  EXPECT_EQ(printed([] { show_lhs(); }),
            "Lhs node 1 unmatched\n\t0 arcs priced out, 2 arcs priced in\n\tPriced in arcs:\n"
            "\t\t(1, 1) stored cost 5, cmp cost 3\n\t\t(1, 2) stored cost 2, cmp cost 0\n"
            "Lhs node 2 unmatched\n\t0 arcs priced out, 1 arcs priced in\n\tPriced in arcs:\n"
            "\t\t(2, 1) stored cost 1, cmp cost 0\n");
}

struct EoCase {
  double matching_cost;   // the other arc costs 1; prices 0
  int result;
  std::string line;
};

class CheckEpsilonOptimality : public testing::TestWithParam<EoCase> {};

TEST_P(CheckEpsilonOptimality, AllowsUpToEpsilonAbove)
{
  const EoCase &c = GetParam();
  load_star({0, 1});
  head_lr_arc[0].cost = c.matching_cost;
  match_first({0, 0});
  int result = -1;
  CaptureStdout();
  result = check_e_o_node(head_lhs_node, 1.0);
  fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), c.line);
  EXPECT_EQ(result, c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckEpsilonOptimality, testing::Values(
    EoCase{2, 0, ""},
    EoCase{2.01, 0, ""},
    EoCase{3, 1, "Violated epsilon optimality: c(1, 2)=-2; matched to 1; eps=1\n"}));

TEST(CheckEpsilonOptimality, UnmatchedNodePasses)
{
  load_star({9, 1});
  CaptureStdout();
  EXPECT_EQ(check_e_o_node(head_lhs_node, 0.5), 0);
  fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace

// A global price update keeps every matched node epsilon-optimal, only lowers
// prices, and leaves free right-hand nodes where they are.
TEST(PriceUpdate, KeepsMatchedNodesEpsilonOptimal)
{
  std::mt19937 gen(5);
  const int side = 300;
  std::string text = "p asn " + std::to_string(2 * side) + " " + std::to_string(6 * side) + "\n";
  for (int i = 1; i <= side; i++)
    text += "n " + std::to_string(i) + "\n";
  for (int i = 1; i <= side; i++)
    for (int j = 0; j < 6; j++) {
      int head = j == 0 ? i : 1 + (int)(gen() % side);     // its own node keeps it feasible
      text += "a " + std::to_string(i) + " " + std::to_string(side + head) + " " +
              std::to_string(gen() % 2 ? 1 : 100000000) + "\n";
    }
  load(text);
  price_update_create();
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (!(v->flags & few_arcs))
      best_build(v);
  int lowered = 0;
  for (double eps : {1e7, 1e4, 10.0, 0.01}) {
    epsilon = eps;
    refine();
    // the middle of a refine: a third of the nodes set free again, and
    // steps until a few of them are left
    for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
      if (gen() % 3 == 0) {
        v->matched->head->matched = nullptr;
        v->matched = nullptr;
        *active->top++ = v;
        total_e++;
      }
    while (total_e > 3)
      double_push(st_pop(active));
    std::vector<double> before;
    for (rhs_node *w = head_rhs_node; w != tail_rhs_node; w++)
      before.push_back(w->price);
    price_update();
    for (rhs_node *w = head_rhs_node; w != tail_rhs_node; w++) {
      double was = before[(size_t)(w - head_rhs_node)];
      EXPECT_LE(w->price, was);
      if (!w->matched) {
        EXPECT_EQ(w->price, was);
      }
      lowered += w->price < was;
    }
    EXPECT_EQ(printed([] { check_e_o(epsilon); }), "") << "eps " << eps;
    while (total_e)
      double_push(st_pop(active));
  }
  EXPECT_GT(lowered, 0);
}
