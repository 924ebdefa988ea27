// The Grallix part of a dispatching cycle's set-up (Hard::initializeGrallixResources) on a
// 4×4×8 machine of the bridge simulator with 20 busy partitions running jobs and 4 reusable
// ones: the machine, drain list, partitions and jobs read again, busy and reusable partitions
// counted, reuse weights. Aim: under 20 ms a cycle. Needs the simulator library: run from the
// build tree (ZQ_GXSIM_LIBRARY overrides its path).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/cm/GxBench.h"
#include "cm/grallix/cmGxManager.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/sched/Scheduler.h"

namespace {

GxSimFixture withPartitions() {
  GxSimFixture f = gxBench4x4x8();
  gxBenchAddBusyPartitions(f);
  for (int k = 0; k < 4; ++k)
    f.extra.push_back("partition ZQ2612310000000" + std::to_string(k) + " state 2 desc \"Zorqen Partition\" bps " +
                      GxSimFixture::bpId(k, 0, 7));
  return f;
}

void BM_CycleSetUp4x4x8(benchmark::State& state) {
  GxBenchEnvironment env(withPartitions());
  env.cluster.grallix_partition_reuse = 1;
  auto manager = std::make_unique<cmGxManager>(&env.cluster);
  cmGxMachine model;
  if (manager->loadResources(&model, 1) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  auto partitions = std::make_unique<cmGxPartitionManager>(&model);
  ZqCluster* before = Scheduler::cluster;
  Scheduler::cluster = &env.cluster;
  Hard hard;
  Hard::GxCycleScope scope;
  scope.manager = manager.get();
  scope.machine = &model;
  scope.parts = partitions.get();
  for (auto _ : state) {
    virtual_spaces()->reset(1);
    hard.initializeGrallixResources(scope);
    benchmark::DoNotOptimize(partitions->size());
  }
  state.counters["partitions"] = static_cast<double>(partitions->size());
  Scheduler::cluster = before;
  partitions.reset();
}
BENCHMARK(BM_CycleSetUp4x4x8)->Unit(benchmark::kMillisecond);

// Two of the set-up's reads on their own, on a loaded model: the partition list (24
// records) and the control system's jobs (20).
struct Loaded {
  Loaded() : env(withPartitions()), manager(&env.cluster) { ok = manager.loadResources(&model, 1) == 0; }
  GxBenchEnvironment env;
  cmGxManager manager;
  cmGxMachine model;
  bool ok = false;
};

void BM_PartitionRead4x4x8(benchmark::State& state) {
  Loaded m;
  cmGxPartitionManager partitions(&m.model);
  for (auto _ : state) {
    if (!m.ok || partitions.loadPartitions() != 0) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.counters["partitions"] = static_cast<double>(partitions.size());
}
BENCHMARK(BM_PartitionRead4x4x8)->Unit(benchmark::kMillisecond);

void BM_JobRead4x4x8(benchmark::State& state) {
  Loaded m;
  std::vector<string> names{string("J3"), string("none")};
  std::vector<int> ids(2, -1), states(2, 0);
  for (auto _ : state) {
    if (!m.ok || m.manager.loadJobs(names, ids, states) != 0) {
      state.SkipWithError("load failed");
      break;
    }
  }
}
BENCHMARK(BM_JobRead4x4x8)->Unit(benchmark::kMillisecond);

}  // namespace
