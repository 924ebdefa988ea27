// Dividing a scale-across step of 4,096 nodes among the shares of 64 clusters, by each of the
// three methods: by nodes (4 tasks per node), by packing (16,384 tasks) and by blocking
// (16,384 tasks in blocks of 4). Each division, with its swap phase, should take under 2 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "cm/scale/MetaScheduler.h"
#include "zqapi/log/Printer.h"

namespace {

constexpr int kClusters = 64;
constexpr int kNodes = 4096;

// 64 clusters of 60 to 100 nodes in groups of 4, 6, 8 and 16 tasks per node (about 5,100
// nodes in all), of different sizes so that the division selects most of them and the swap
// phase has clusters left to try.
struct Shares {
  Shares() {
    Printer::setDefPrinter(nullptr);  // the division's log lines are not what is measured
    MetaScheduler::Shares::cursor_t at = nullptr;
    for (int c = 0; c < kClusters; ++c) {
      auto* share = new MetaResourceAllocation;
      share->cluster_name = ("cluster" + std::to_string(c)).c_str();
      const int nodes = 60 + (c * 7) % 41;
      const int tpn[] = {16, 8, 6, 4};
      for (int g = 0; g < 4; ++g) share->addGroup(nodes / 4 + (g == 0 ? nodes % 4 : 0), tpn[g], tpn[g]);
      list.insert_last(share, at);
    }
  }
  MetaScheduler::Shares list;
};

DivisionStep step(int blocking) {
  DivisionStep s;
  s.id = "bench.1.0";
  if (blocking == 0)
    s.nodes.push_back({kNodes, kNodes, 4});
  else
    s.nodes.push_back({kNodes * 4, kNodes * 4, 1});
  s.blocking = blocking;
  return s;
}

void divide(benchmark::State& state, int blocking) {
  static Shares shares;
  const DivisionStep s = step(blocking);
  for (auto _ : state) {
    MetaScheduler::Shares result;
    DivisionReasons reasons;
    if (!MetaScheduler::schedule_step(s, shares.list, result, reasons)) abort();
    benchmark::DoNotOptimize(result.list.count);
  }
}

void BM_DivideByNodes(benchmark::State& state) { divide(state, 0); }
void BM_DivideByPacking(benchmark::State& state) { divide(state, 1); }
void BM_DivideByBlocking(benchmark::State& state) { divide(state, 4); }

}  // namespace

BENCHMARK(BM_DivideByNodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DivideByPacking)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DivideByBlocking)->Unit(benchmark::kMicrosecond);
