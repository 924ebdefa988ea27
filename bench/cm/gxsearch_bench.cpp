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
// With reusable, booted partitions of ours on every other BP that no busy one holds, too: then
// nearly every candidate disturbs one, and the search weighs them all.
GxSimFixture withBusyPartitions(bool reusable) {
  GxSimFixture f = gxBench4x4x8();
  const std::vector<bool> busy = gxBenchAddBusyPartitions(f);
  for (int i = 0; reusable && i < 128; i += 2) {
    if (busy[i]) continue;
    char id[32];
    snprintf(id, sizeof id, "ZQ2612310000%04d", i);
    f.extra.push_back(std::string("partition ") + id + " state 2 desc \"Zorqen Partition\" bps " +
                      GxSimFixture::bpId(i % 4, (i / 4) % 4, i / 16));
  }
  return f;
}

struct Machine : GxBenchEnvironment {
  explicit Machine(bool reusable) : GxBenchEnvironment(withBusyPartitions(reusable)) {
    manager = std::make_unique<cmGxManager>(&cluster);
    ok = manager->loadResources(&model, 1) == 0;
    cluster.grallix_active = 1;
    partitions = std::make_unique<cmGxPartitionManager>(&model);
    std::vector<string> names;
    std::vector<int> ids, states;
    ok = ok && partitions->loadPartitions() == 0 && manager->loadJobs(names, ids, states) == 0;
    model.cleanPartitionData();
    partitions->setupPartitionData(manager.get());
    // As the cycle weighs them: reusable, fitting no waiting step.
    partitions->forEach([](cmGxPartition* p) {
      if (!cmGxPartitionManager::isReusable(p)) return;
      p->reuseWeight = 2;
      p->update_reuse_weights();
    });
  }
  ~Machine() { partitions.reset(); }
  std::unique_ptr<cmGxManager> manager;
  cmGxMachine model;
  std::unique_ptr<cmGxPartitionManager> partitions;
  bool ok = false;
};

// One search by size (c-nodes), a fresh reason list each time as the cycle gives each step.
// With reuse on and reusable partitions the reusable ones are tried first (a 512 c-node step
// takes one of them).
void BM_SearchBySize4x4x8(benchmark::State& state) {
  Machine m(state.range(2) != 0);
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
// partitions leave no room for); reuse off, on; without and with reusable partitions.
BENCHMARK(BM_SearchBySize4x4x8)
    ->ArgsProduct({{32, 512, 2048, 8192, 16384, 32768}, {0, 1}, {0, 1}})
    ->ArgNames({"cnodes", "reuse", "reusable"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
