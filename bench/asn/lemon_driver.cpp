// Solves a "p asn" problem from standard input as a min-cost flow with LEMON,
// the peer the solver is measured against.
//
//   lemon_driver ns|cs < problem
//
// ns runs NetworkSimplex, cs runs CostScaling. Prints "cost C" with the
// least total cost of a matching of the whole smaller side, or
// "infeasible" (exit status 3) when there is none.
//
// Each smaller-side node supplies one unit along its arcs. When the sides
// are equal every other node demands one unit; otherwise the bigger side
// drains into one sink through arcs of capacity 1 and cost 0, so that
// each of its nodes takes at most one unit.
#include <lemon/cost_scaling.h>
#include <lemon/network_simplex.h>
#include <lemon/smart_graph.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "asn_text.h"

using Graph = lemon::SmartDigraph;

struct Flow {
  Graph g;
  Graph::ArcMap<int> cap{g};
  Graph::ArcMap<long long> cost{g};
  Graph::NodeMap<int> supply{g};
};

static void build(const AsnProblem &pr, Flow &f)
{
  bool balanced = pr.left == pr.right;
  f.g.reserveNode(pr.left + pr.right + 1);
  f.g.reserveArc(pr.m + (balanced ? 0 : pr.right));
  std::vector<Graph::Node> left(pr.left), right(pr.right);
  for (auto &v : left)
    v = f.g.addNode();
  for (auto &v : right)
    v = f.g.addNode();
  for (auto &v : left)
    f.supply[v] = 1;
  if (balanced) {
    for (auto &v : right)
      f.supply[v] = -1;
  } else {
    Graph::Node sink = f.g.addNode();
    f.supply[sink] = -int(pr.left);
    for (auto &v : right) {
      f.supply[v] = 0;
      Graph::Arc a = f.g.addArc(v, sink);
      f.cap[a] = 1;
      f.cost[a] = 0;
    }
  }
  for (long i = 0; i < pr.m; ++i) {
    Graph::Arc a = f.g.addArc(left[pr.lhs[i]], right[pr.rhs[i]]);
    f.cap[a] = 1;
    f.cost[a] = pr.cost[i];
  }
}

template <typename Algorithm, typename... Args>
static bool solve(const Flow &f, long long &total, Args... args)
{
  Algorithm alg(f.g);
  alg.upperMap(f.cap).costMap(f.cost).supplyMap(f.supply);
  if (alg.run(args...) != Algorithm::OPTIMAL)
    return false;
  total = alg.template totalCost<long long>();
  return true;
}

int main(int argc, char **argv)
{
  bool ns = argc == 2 && std::strcmp(argv[1], "ns") == 0;
  bool cs = argc == 2 && std::strcmp(argv[1], "cs") == 0;
  if (!ns && !cs) {
    std::fprintf(stderr, "usage: %s ns|cs < problem\n", argv[0]);
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  Flow f;
  {
    std::vector<char> text = asn_read_all();
    AsnProblem pr = asn_parse(text.data());
    build(pr, f);
  }
  auto t1 = std::chrono::steady_clock::now();
  long long total = 0;
  bool ok = ns ? solve<lemon::NetworkSimplex<Graph, int, long long>>(f, total)
               : solve<lemon::CostScaling<Graph, int, long long>>(f, total);
  auto t2 = std::chrono::steady_clock::now();
  if (!ok) {
    std::printf("infeasible\n");
    return 3;
  }
  std::printf("cost %lld\n", total);
  std::printf("time read %.3f solve %.3f\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  return 0;
}
