// The refinement rules the output cannot show, on graphs read by the
// solver's own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "solver.h"
#include "solverload.h"

namespace {

int arc_index(const lr_arc *a)
{
  return (int)(a - head_lr_arc);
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
  ASSERT_FALSE(has_few_arcs(v));
  best_build(v);
  EXPECT_EQ(rebuilds, 1u);
  std::vector<int> best;
  for (int i = 0; i < NUM_BEST; i++)
    best.push_back(arc_index(best_arc(v, i)));
  EXPECT_EQ(best, c.best);
  EXPECT_EQ(next_best(v), c.next_best);
}

INSTANTIATE_TEST_SUITE_P(Cases, BestBuild,
                         testing::Values(BuildCase{{4, 2, 4, 1, 6}, {3, 1, 0}, 4},
                                         BuildCase{
                                             {3, 3, 3, 3}, {0, 1, 2}, 3}, // ties keep input order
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
  ASSERT_FALSE(has_few_arcs(v));
  std::mt19937_64 rng(1000 + k);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto real = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  const double prices[] = {0, -0.5, -1, -1e-300, -5e-324, -1e300, 1e300, -3.0e9, 1.0 / 3};
  const int rounds = 40000 / k + 20;
  const uint64_t floors_mark = solve_mark();
  for (int round = 0; round < rounds; round++) {
    int style = round % 6;
    double target = real(-1e6, 1e6);
    for (int i = 0; i < k; i++) {
      lr_arc *a = head_lr_arc + i;
      rhs_node *w = head_rhs_node + (style == 0 ? pick(0, 3) : pick(0, k - 1));
      a->head = (uint32_t)(w - head_rhs_node);
      switch (style) {
      case 0: // few values: ties
        a->cost = pick(-2, 2);
        w->price = prices[pick(0, 2)];
        break;
      case 1: // any cost, values a few ulps around one target
        a->cost = pick(0, 1) ? pick(INT32_MIN, INT32_MAX) : pick(-3, 3);
        w->price = ulps_from(a->cost - target, pick(-3, 3));
        break;
      case 2: // huge and tiny prices
        a->cost = pick(0, 1) ? pick(-5, 5) : pick(-2, 1) * (1 << 30);
        w->price = ulps_from(prices[pick(0, 8)], pick(-2, 2));
        break;
      case 3: // spread values, the least few near-equal
        a->cost = pick(-1000000, 1000000);
        w->price = i % 5 ? real(-2e6, 0) : ulps_from(a->cost - target, pick(-2, 2));
        break;
      case 4: // near 2^30, where doubles are 2^-22 apart: halfway, and off it by less than
              // extended's unit
        a->cost = (1 << 30) + pick(0, 1);
        w->price = -(pick(0, 7) * 0x1p-23 + pick(-2, 2) * 0x1p-44);
        break;
      default: // near 10^6, closer together than floats are there
        a->cost = pick(-1000000, 1000000);
        w->price = a->cost - (1e6 + target * 1e-8 + pick(-8, 8) * 0.01);
      }
    }
    solve_release(floors_mark); // the floors of the round before
    best_create();
    for (int step = 0; step < 8; step++) {
      SCOPED_TRACE("k " + std::to_string(k) + ", round " + std::to_string(round) + ", step " +
                   std::to_string(step));
      best_build(v);
      auto list = [v] {
        std::vector<lr_arc *> best;
        for (int i = 0; i < NUM_BEST; i++)
          best.push_back(best_arc(v, i));
        return best;
      };
      std::vector<lr_arc *> fast = list();
      double fast_next = next_best(v);
      for (int i = 0; i < NUM_BEST; i++) { // the copies a step reads instead of the arcs
        ASSERT_EQ(best_head(v, i), arc_head(best_arc(v, i)));
        ASSERT_EQ(best_of(v)->cost[i], best_arc(v, i)->cost);
      }
      best_build_all(v);
      ASSERT_EQ(fast, list());
      double all_next = next_best(v);
      ASSERT_EQ(std::memcmp(&fast_next, &all_next, sizeof fast_next), 0)
          << fast_next << " " << all_next;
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

INSTANTIATE_TEST_SUITE_P(GroupSizes, BestBuildFiltered,
                         testing::Values(4, 5, 6, 8, 12, 16, 17, 23, 40, 64, 257, 1000));

TEST(FewArcs, ThreeArcsAreScannedFourAreCached)
{
  load("p asn 9 7\nn 1\nn 2\na 1 3 1\na 1 4 2\na 1 5 3\na 2 3 1\na 2 4 2\na 2 5 3\na 2 6 4\n");
  EXPECT_TRUE(has_few_arcs(head_lhs_node + 0));
  EXPECT_FALSE(has_few_arcs(head_lhs_node + 1));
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
  double drop; // of the candidate's head price, in epsilons
};

class FullScan : public testing::TestWithParam<ScanCase> {};

TEST_P(FullScan, PicksTheFirstLeastAndRelabelsToTheSecond)
{
  const ScanCase &c = GetParam();
  load_star(c.costs);
  epsilon = 0.5;
  total_e = 1;
  double_push(head_lhs_node);
  EXPECT_EQ(arc_index(matched_arc(head_lhs_node)), c.candidate);
  EXPECT_EQ(arc_head(&head_lr_arc[c.candidate])->price, -c.drop * epsilon);
  EXPECT_EQ(scans, 1u);
  EXPECT_EQ(pushes, 1u);
  EXPECT_EQ(relabelings, 1u);
  EXPECT_EQ(total_e, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullScan,
    testing::Values(ScanCase{{5, 3, 3}, 1, 1}, ScanCase{{2, 2}, 0, 1}, ScanCase{{1, 4, 2}, 0, 3},
                    ScanCase{{7}, 0, 2 * 2 * 11 + 2})); // one arc: po_cost_thresh + 2, with n = 2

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
  double p0, p1; // prices of the first two arcs' heads after the build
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
  double price = arc_head(&head_lr_arc[c.candidate])->price;
  double_push(v);
  EXPECT_EQ(arc_index(matched_arc(v)), c.candidate);
  EXPECT_EQ(rebuilds, c.rebuilds);
  EXPECT_EQ(non_scans, 1 - c.rebuilds);
  EXPECT_EQ(scans, 0u);
  EXPECT_EQ(arc_head(&head_lr_arc[c.candidate])->price, price - c.drop - epsilon);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CachedPath,
    testing::Values(CacheCase{-2, 0, 0, 0, 0}, // r0 = r1 = 3 <= r2: the first of the tie
                    CacheCase{0, 0, 0, 0, 2},
                    CacheCase{-6, -4, 2, 0, 2}, // second value 7 = next_best: no rebuild
                    CacheCase{-7, -4.5, 2, 1,
                              2})); // 7.5 > 7: rebuilt, second value from best[1] = arc 3

TEST(DoublePush, DisplacedNodeIsPoppedNext)
{
  load("p asn 4 3\nn 1\nn 2\na 1 3 0\na 2 3 0\na 2 4 0\n");
  epsilon = 1;
  total_e = 2;
  double_push(&head_lhs_node[1]);
  EXPECT_EQ(holder_of(&head_rhs_node[0]), &head_lhs_node[1]);
  double_push(&head_lhs_node[0]);
  EXPECT_EQ(holder_of(&head_rhs_node[0]), &head_lhs_node[0]);
  EXPECT_EQ(matched_arc(head_lhs_node + 1), nullptr);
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
    if (!has_few_arcs(v))
      best_build(v);
  for (double eps : {10.0, 1.0, 0.1}) {
    epsilon = eps;
    unsigned before = refines;
    refine();
    EXPECT_EQ(refines, before + 1);
    EXPECT_EQ(total_e, 0u);
    EXPECT_EQ(active->top, active->bottom);
    for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++) {
      ASSERT_NE(matched_arc(v), nullptr);
      EXPECT_EQ(holder_of(arc_head(matched_arc(v))), v);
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

// ---- prices too large for a double ----

TEST(Relabel, AStepThatStoresTheSamePriceEndsTheRefine)
{
  // two nodes tied over right-hand nodes priced so low that epsilon is below
  // half a unit of their last place
  load("p asn 4 4\nn 1\nn 2\na 1 3 0\na 1 4 0\na 2 3 0\na 2 4 0\n");
  head_rhs_node[0].price = head_rhs_node[1].price = -1e17;
  epsilon = 0.4;
  refine();
  EXPECT_EQ(stalled, 1);
  EXPECT_EQ(total_e, 0u);
  EXPECT_EQ(active->top, active->bottom);
  EXPECT_EQ(relabelings, 1u);
  stalled = 0;
}

struct CertificateCase {
  int first, second; // the arcs matching nodes 1 and 2
  double p1, p2;     // the right-hand prices
  bool proves;
};

class Certificate : public testing::TestWithParam<CertificateCase> {};

TEST_P(Certificate, ProvesOnlyWhenTheGapIsBelowOne)
{
  // arcs 0, 1 of node 1 and 2, 3 of node 2; least cost 0
  load("p asn 4 4\nn 1\nn 2\na 1 3 0\na 1 4 0\na 2 3 0\na 2 4 5\n");
  const CertificateCase &c = GetParam();
  head_rhs_node[0].price = c.p1;
  head_rhs_node[1].price = c.p2;
  set_matched(head_lhs_node + 0, head_lr_arc + c.first);
  set_matched(head_lhs_node + 1, head_lr_arc + c.second);
  EXPECT_EQ(prices_certify(), c.proves);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Certificate,
    testing::Values(CertificateCase{1, 2, 0, 0, true},     // every arc at its node's least
                    CertificateCase{1, 2, -5.45, 0, true}, // node 2 at 0.45 above its least
                    CertificateCase{1, 2, -6.2, 0, false}, // 1.2 above: no proof, if least-cost
                    CertificateCase{0, 3, 0, 0, false}));  // dearer by 5

// The least cost over every choice of distinct heads, by enumeration.
long long brute_force(lhs_node *v, std::vector<bool> &taken)
{
  if (v == tail_lhs_node)
    return 0;
  long long best = LLONG_MAX;
  for (lr_arc *a = first_in(v); a != first_in(v + 1); a++) {
    size_t j = (size_t)a->head;
    if (taken[j])
      continue;
    taken[j] = true;
    long long rest = brute_force(v + 1, taken);
    if (rest != LLONG_MAX)
      best = std::min(best, rest + (long long)a->cost);
    taken[j] = false;
  }
  return best;
}

TEST(ExactSolve, LeastCostFromAnyStartingPrices)
{
  // small problems, balanced and not, with a planted complete matching
  std::mt19937 rng(11);
  for (int round = 0; round < 300; round++) {
    int left = 1 + (int)(rng() % 5), right = left + (round % 2 ? 0 : (int)(rng() % 3));
    std::vector<int> partner(right);
    for (int j = 0; j < right; j++)
      partner[j] = j;
    std::shuffle(partner.begin(), partner.end(), rng);
    std::string arcs;
    int count = 0;
    for (int i = 0; i < left; i++)
      for (int k = 0, arcs_of = 1 + (int)(rng() % 4); k < arcs_of; k++, count++) {
        int j = k == 0 ? partner[i] : (int)(rng() % right);
        arcs += "a " + std::to_string(i + 1) + " " + std::to_string(left + j + 1) + " " +
                std::to_string((int)(rng() % 2001) - 1000) + "\n";
      }
    std::string text = "p asn " + std::to_string(left + right) + " " + std::to_string(count) + "\n";
    for (int i = 1; i <= left; i++)
      text += "n " + std::to_string(i) + "\n";
    load(text + arcs);
    // prices near the costs, or spread far beyond what the duals may start
    // from, as a stalled refinement leaves them
    double spread = round % 3 == 0 ? 0x1p60 : 1;
    for (rhs_node *w = head_rhs_node; w != tail_rhs_node; w++)
      w->price = (double)((int)(rng() % 4001) - 2000) / 4 * spread;
    std::vector<bool> taken(right);
    long long expected = brute_force(head_lhs_node, taken);
    exact_solve();
    long long cost = 0;
    std::vector<bool> used(right);
    for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++) {
      ASSERT_NE(matched_arc(v), nullptr);
      ASSERT_TRUE(matched_arc(v) >= first_in(v) && matched_arc(v) < first_in(v + 1));
      ASSERT_EQ(holder_of(arc_head(matched_arc(v))), v);
      size_t j = (size_t)matched_arc(v)->head;
      ASSERT_FALSE(used[j]);
      used[j] = true;
      cost += (long long)matched_arc(v)->cost;
    }
    EXPECT_EQ(cost, expected) << text + arcs;
  }
}

} // namespace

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
      int head = j == 0 ? i : 1 + (int)(gen() % side); // its own node keeps it feasible
      text += "a " + std::to_string(i) + " " + std::to_string(side + head) + " " +
              std::to_string(gen() % 2 ? 1 : 100000000) + "\n";
    }
  load(text);
  price_update_create();
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (!has_few_arcs(v))
      best_build(v);
  int lowered = 0;
  for (double eps : {1e7, 1e4, 10.0, 0.01}) {
    epsilon = eps;
    refine();
    // the middle of a refine: a third of the nodes set free again, and
    // steps until a few of them are left
    for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
      if (gen() % 3 == 0) {
        set_holder(arc_head(matched_arc(v)), nullptr);
        set_matched(v, nullptr);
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
      if (!holder_of(w)) {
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
