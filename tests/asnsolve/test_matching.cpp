// The maximum matching of matching.c, against trying every matching, on
// small random bipartite graphs: from no matching and from a greedy one,
// with the heads compact (the exact solve's tight arcs) and read in place
// from the arc records (the feasibility check's).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "solver.h"

namespace {

// The largest matching of left-hand nodes x.. given the right-hand nodes taken.
int most(const std::vector<std::vector<uint32_t>> &heads, size_t x, std::vector<bool> &taken)
{
  if (x == heads.size())
    return 0;
  int best = most(heads, x + 1, taken);
  for (uint32_t w : heads[x])
    if (!taken[w]) {
      taken[w] = true;
      best = std::max(best, 1 + most(heads, x + 1, taken));
      taken[w] = false;
    }
  return best;
}

class MaxMatching : public testing::TestWithParam<uint32_t> {};

TEST_P(MaxMatching, AsLargeAsTryingEvery)
{
  const uint32_t stride = GetParam();
  std::mt19937 rng(stride);
  for (int round = 0; round < 400; round++) {
    uint32_t lhs_n = 1 + rng() % 7, rhs_n = 1 + rng() % 7;
    std::vector<std::vector<uint32_t>> heads(lhs_n);
    std::vector<uint32_t> start, record; // record: the heads at the stride, other fields between
    for (uint32_t x = 0; x < lhs_n; x++) {
      start.push_back((uint32_t)(record.size() / stride));
      for (uint32_t k = rng() % 4; k > 0; k--) {
        heads[x].push_back(rng() % rhs_n);
        record.push_back(heads[x].back());
        record.resize(record.size() + stride - 1, 0xdead);
      }
    }
    start.push_back((uint32_t)(record.size() / stride));
    record.push_back(0);
    std::vector<uint32_t> mate_arc(lhs_n, no_mate), mate(rhs_n, no_mate), level(lhs_n),
        queue(lhs_n), next(lhs_n), path(lhs_n);
    uint32_t matched = 0;
    if (round % 2) // a greedy start
      for (uint32_t x = 0; x < lhs_n; x++)
        for (uint32_t k = start[x]; k < start[x + 1]; k++)
          if (mate[record[k * stride]] == no_mate) {
            mate_arc[x] = k;
            mate[record[k * stride]] = x;
            matched++;
            break;
          }
    bipartite t = {start.data(), record.data(), nullptr,      stride,      mate_arc.data(),
                   mate.data(),  level.data(),  queue.data(), next.data(), path.data()};
    matched += max_matching(&t, lhs_n);
    std::vector<bool> taken(rhs_n);
    ASSERT_EQ((int)matched, most(heads, 0, taken)) << "round " << round;
    std::vector<bool> used(rhs_n);
    for (uint32_t x = 0; x < lhs_n; x++) {
      if (mate_arc[x] == no_mate)
        continue;
      uint32_t k = mate_arc[x], w = record[k * stride];
      ASSERT_TRUE(k >= start[x] && k < start[x + 1]);
      ASSERT_EQ(mate[w], x);
      ASSERT_FALSE(used[w]);
      used[w] = true;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strides, MaxMatching, testing::Values(1u, 2u));

} // namespace
