// The search for a Grallix step's partition by size on a 4×4×8 machine (X cabled in pairs,
// Y and Z as rings) of the bridge simulator, with 20 whole-BP partitions busy running jobs
// and taken into the counts as the cycle takes them. Aim: under 5 ms a search. Needs the
// simulator library: run from the build tree (ZQ_GXSIM_LIBRARY overrides its path).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/cm/GxBench.h"
#include "cm/grallix/cmGxManager.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/grallix/cmGxSchedule.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/SchedulingReasons.h"
#include "lib/model/StepVars.h"

namespace {

// The machine with 20 busy partitions of one BP each, spread over it, each running a job,
// loaded and taken into the counts as the cycle takes them.
GxSimFixture withBusyPartitions() {
  GxSimFixture f = gxBench4x4x8();
  gxBenchAddBusyPartitions(f);
  return f;
}

struct Machine : GxBenchEnvironment {
  Machine() : GxBenchEnvironment(withBusyPartitions()) {
    manager = std::make_unique<cmGxManager>(&cluster);
    ok = manager->loadResources(&model, 1) == 0;
    cluster.grallix_active = 1;
    partitions = std::make_unique<cmGxPartitionManager>(&model);
    std::vector<string> names;
    std::vector<int> ids, states;
    ok = ok && partitions->loadPartitions() == 0 && manager->loadJobs(names, ids, states) == 0;
    model.cleanPartitionData();
    partitions->setupPartitionData(manager.get());
  }
  ~Machine() { partitions.reset(); }
  std::unique_ptr<cmGxManager> manager;
  cmGxMachine model;
  std::unique_ptr<cmGxPartitionManager> partitions;
  bool ok = false;
};

// One search by size (c-nodes), a fresh reason list each time as the cycle gives each step.
void BM_SearchBySize4x4x8(benchmark::State& state) {
  Machine m;
  if (!m.ok) {
    state.SkipWithError("load failed");
    return;
  }
  m.cluster.grallix_partition_reuse = state.range(1);
  ClassRec cls("gx");
  auto* step = new cmStep;
  step->get_ref(nullptr);
  step->stepId = "host.1.0";
  step->jobType = Step::JOB_GRALLIX;
  step->owner = "alice";
  step->class_rec = &cls;
  step->stepVars().grallix.make().gxSize = static_cast<int>(state.range(0));
  Hard hard;
  const GxSearchScope scope{&m.model, m.partitions.get(), &m.cluster};
  int found = 0;
  for (auto _ : state) {
    SchedulingReasons::clear();
    Accumulator acc(1);
    // A search that finds nothing walks every shape and wiring: the slowest case.
    found = hard.schedule_grallix(step, &acc, 0, &scope) == 0;
    benchmark::DoNotOptimize(acc.gx_partition);
  }
  state.counters["found"] = found;
  state.counters["reasons"] = static_cast<double>(SchedulingReasons::reasons.size());
  step->rel_ref(nullptr);
}
// Sizes: a node card, one BP, 4, 16, 32 and 64 BPs (half the machine, which the busy
// partitions leave no room for); reuse off, on.
BENCHMARK(BM_SearchBySize4x4x8)
    ->ArgsProduct({{32, 512, 2048, 8192, 16384, 32768}, {0, 1}})
    ->ArgNames({"cnodes", "reuse"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
