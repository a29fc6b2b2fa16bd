// The diagnostic printers on graphs read by the solver's own reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solver.h"
#include "solverload.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Matches node 1 by its first arc, with the right-hand prices given.
void match_first(const std::vector<double> &prices)
{
  // Prices are set from right-hand node 1 upward; right-hand nodes beyond the list keep the price
  // that loading gave them.
  for (size_t j = 0; j < prices.size(); j++)
    head_rhs_node[j].price = prices[j];
  // A match is kept on both sides: the left-hand node's arc here and the right-hand node's holder
  // in the next call. With only one of them set, the printers would report the pair as
  // inconsistent.
  set_matched(head_lhs_node, head_lr_arc);
  set_holder(arc_head(head_lr_arc), head_lhs_node);
}

TEST(ShowLhsNode, Unmatched)
{
  load_star({5, 2});
  // The cmp cost is the reduced cost less the least one of the node: with prices 0 the least is 2,
  // so 5 prints as 3 and 2 as 0.
  EXPECT_EQ(printed([] { show_lhs_node(1); }), "Lhs node 1 unmatched\n"
                                               "\t0 arcs priced out, 2 arcs priced in\n"
                                               "\tPriced in arcs:\n"
                                               "\t\t(1, 1) stored cost 5, cmp cost 3\n"
                                               "\t\t(1, 2) stored cost 2, cmp cost 0\n");
}

TEST(ShowLhsNode, MatchedWithOffsetOverTheOtherArcs)
{
  load_star({2, 1, 5});
  match_first({0, 0, 0}); // reduced costs 2 (matching), 1 and 5
  // The offset is the least reduced cost among the arcs other than the matching one, here 1, so 2,
  // 1 and 5 print as 1, 0 and 4.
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
  set_matched(head_lhs_node + 0, head_lr_arc);
  // Node 1 claims the right-hand node while node 2 is recorded as its holder, a disagreement set
  // up so that both views have to report it.
  set_holder(&head_rhs_node[0], &head_lhs_node[1]);
  // With no other arc there is no offset to take off, so the cmp cost is the whole reduced cost, 4
  // - (-1.5) = 5.5.
  EXPECT_EQ(printed([] { show_lhs_node(1); }),
            "Lhs node 1 matched thru stored cost 4 to rhs node 1, matched back to lhs node 2\n"
            "\tMatching arc is priced in\n"
            "\t0 arcs priced out, 1 arcs priced in\n"
            "\tPriced in arcs:\n"
            "\t\t(1, 1) stored cost 4, cmp cost 5.5\n");
  // Node 2 is the holder but has no matching arc of its own, hence "inconsistently".
  EXPECT_EQ(printed([] { show_rhs(); }), "Rhs node 1, p -1.5 matched inconsistently to lhs node 2\n"
                                         "Rhs node 2, p 0 unmatched\n");
}

TEST(ShowRhsNode, MatchedAndUnmatched)
{
  load_star({2, 1});
  match_first({-0.25, 0});
  EXPECT_EQ(printed([] { show_rhs_node(1); }),
            "Rhs node 1, p -0.25 matched thru stored cost 2 to lhs node 1\n");
  EXPECT_EQ(printed([] { show_rhs_node(2); }), "Rhs node 2, p 0 unmatched\n");
}

TEST(ShowLhs, EveryNodeAfterReading)
{
  // Node 1's arcs are split by node 2's in the text; the printed numbers (1, 1) and (1, 2) count
  // within the node's own group, in input order.
  load("p asn 4 3\nn 1\nn 2\na 1 3 5\na 2 3 1\na 1 4 2\n");
  EXPECT_EQ(printed([] { show_lhs(); }),
            "Lhs node 1 unmatched\n\t0 arcs priced out, 2 arcs priced in\n\tPriced in arcs:\n"
            "\t\t(1, 1) stored cost 5, cmp cost 3\n\t\t(1, 2) stored cost 2, cmp cost 0\n"
            "Lhs node 2 unmatched\n\t0 arcs priced out, 1 arcs priced in\n\tPriced in arcs:\n"
            "\t\t(2, 1) stored cost 1, cmp cost 0\n");
}

struct EoCase {
  double matching_cost; // the other arc costs 1; prices 0
  int result;
  std::string line;
};

class CheckEpsilonOptimality : public testing::TestWithParam<EoCase> {};

TEST_P(CheckEpsilonOptimality, AllowsUpToEpsilonAbove)
{
  const EoCase &c = GetParam();
  load_star({0, 1});
  // Written over the loaded cost because load_star takes whole numbers only.
  head_lr_arc[0].cost = c.matching_cost;
  match_first({0, 0});
  int result = -1;
  CaptureStdout();
  result = check_e_o_node(head_lhs_node, 1.0);
  fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), c.line);
  EXPECT_EQ(result, c.result);
}

// The other arc costs 1 and epsilon is 1. A matching cost of 2 lies exactly epsilon above it and
// passes; 3 lies 2 above, and the printed -2 is 1 - 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckEpsilonOptimality,
    testing::Values(EoCase{2, 0, ""}, EoCase{2.01, 0, ""},
                    EoCase{3, 1,
                           "Violated epsilon optimality: c(1, 2)=-2; matched to 1; eps=1\n"}));

TEST(CheckEpsilonOptimality, UnmatchedNodePasses)
{
  load_star({9, 1});
  CaptureStdout();
  // The arcs differ by 8, far more than epsilon, but without a matching arc there is nothing to
  // compare them with.
  EXPECT_EQ(check_e_o_node(head_lhs_node, 0.5), 0);
  fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), "");
}

} // namespace
