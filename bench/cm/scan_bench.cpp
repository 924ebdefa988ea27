// The negotiator's all-steps scan (the user commands' and the rebalance's) over a cluster of
// many machines and many held steps: its cost should follow the number of steps, not steps
// times machines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ScanSteps.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/Scheduler.h"
#include "lib/trans/Machine.h"
#include "bench/cm/BenchDaemon.h"
#include "tests/cm/TestSteps.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Printer.h"

namespace {

struct Everything : ScanSteps {};

// A daemon object over machines machines, with steps held steps of one job each.
struct Cluster {
  Cluster(int machines, int steps) {
    std::string list;
    for (int i = 0; i < machines; ++i) list += " m" + std::to_string(i);
    daemon = bench::daemonObject(
        "scan_bench",
        "default: type = class\ndefault: type = user\ndefault: type = group\n"
        "default: type = machine\n",
        "MACHINE_LIST =" + list + "\n");
    if (daemon == nullptr) abort();
    for (int i = 0; i < machines; ++i)
      dynamic_cast<cmMachine*>(Machine::get_machine(("m" + std::to_string(i)).c_str()))->reInit();
    Machine::get_machine("localhost");
    for (int i = 0; i < steps; ++i) {
      const std::string id = "localhost." + std::to_string(i);
      cmJob* j = new cmJob;
      j->get_ref("bench");
      j->name = id.c_str();
      j->scheddHost = "localhost";
      j->credential().userName = "alice";
      cmModel::the().jobpath.enqueue(j, &j->name);
      cmStep* s = cmtest::oneNodeStep((id + ".0").c_str());
      s->get_ref("bench");
      s->flags |= Step::USER_HOLD;
      bench::fileStep(daemon, j, s);
    }
  }
  cm* daemon = nullptr;
};

void BM_ScanAllSteps(benchmark::State& state) {
  static Cluster* cluster = nullptr;
  static std::pair<int64_t, int64_t> shape{-1, -1};
  // One cluster per shape, kept: the daemon's records outlive the benchmark.
  if (shape != std::pair<int64_t, int64_t>{state.range(0), state.range(1)}) {
    cluster = new Cluster(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    shape = {state.range(0), state.range(1)};
  }
  Everything all;
  for (auto _ : state) {
    Vector<cmStep*> list(0, 5);
    cluster->daemon->scan_steps(&list, &all);
    benchmark::DoNotOptimize(list.size());
    for (int i = 0; i < list.size(); ++i) list[i]->rel_ref("ScanSteps::update_step_list");
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
// Machines x held steps; only one shape per run of the program (the daemon is global).
BENCHMARK(BM_ScanAllSteps)->Args({500, 5000})->Unit(benchmark::kMillisecond);

}  // namespace
