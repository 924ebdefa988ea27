// Dividing a scale-across step of 4,096 nodes among the shares of 64 clusters, by each of the
// three methods: by nodes (4 tasks per node), by packing (16,384 tasks) and by blocking
// (16,384 tasks in blocks of 4). Each division, with its swap phase, should take under 2 ms.
// Blocking is measured three times: over clusters of different sizes, where most swaps
// cannot hold the blocks; over 64 clusters of one shape (one placement per slot); and over 64
// clusters of 80 nodes each in groups of different sizes, where every swap holds the blocks
// and is placed anew (the worst case).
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
enum Kind { VARIED, ALIKE, DISTINCT };

struct Shares {
  explicit Shares(Kind kind) {
    Printer::setDefPrinter(nullptr);  // the division's log lines are not what is measured
    MetaScheduler::Shares::cursor_t at = nullptr;
    for (int c = 0; c < kClusters; ++c) {
      auto* share = new MetaResourceAllocation;
      share->cluster_name = ("cluster" + std::to_string(c)).c_str();
      const int nodes = kind == VARIED ? 60 + (c * 7) % 41 : 80;
      const int tpn[] = {16, 8, 6, 4};
      int count[] = {nodes / 4 + nodes % 4, nodes / 4, nodes / 4, nodes / 4};
      if (kind == DISTINCT) {
        const int d = c % 4, e = c / 4;  // 64 shapes, each holding at least 160 blocks
        count[0] += d;
        count[1] -= d;
        count[2] += e;
        count[3] -= e;
      }
      for (int g = 0; g < 4; ++g) share->addGroup(count[g], tpn[g], tpn[g]);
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

void divide(benchmark::State& state, int blocking, Kind kind = VARIED) {
  static Shares varied(VARIED), alike(ALIKE), distinct(DISTINCT);
  Shares& shares = kind == ALIKE ? alike : kind == DISTINCT ? distinct : varied;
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
void BM_DivideByBlockingAlikeClusters(benchmark::State& state) { divide(state, 4, ALIKE); }
void BM_DivideByBlockingDistinctClusters(benchmark::State& state) { divide(state, 4, DISTINCT); }

}  // namespace

BENCHMARK(BM_DivideByNodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DivideByPacking)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DivideByBlocking)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DivideByBlockingAlikeClusters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DivideByBlockingDistinctClusters)->Unit(benchmark::kMicrosecond);
