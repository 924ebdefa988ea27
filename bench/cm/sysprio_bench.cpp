// Recalculating the system priority of every waiting step with fair share on: each step
// fetches its owner's and its group's used shares from the fair-share table (the table's
// lock, then the record's), then SYSPRIO is evaluated over them. 10,000 waiting steps over
// 1,000 fair-share records should take well under 20 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/FairShare.h"
#include "lib/trans/Machine.h"
#include "bench/cm/BenchDaemon.h"
#include "tests/cm/TestSteps.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Printer.h"

namespace {

// A daemon object with steps waiting steps of users users (one group each, in as many
// groups), and a fair-share table with one record for each user and each group.
struct Cluster {
  Cluster(int steps, int users) {
    daemon = bench::daemonObject(
        "sysprio_bench",
        "default: type = class\ndefault: type = user\n\tfair_shares = 10\n"
        "default: type = group\n\tfair_shares = 20\ndefault: type = machine\n",
        "FAIR_SHARE_TOTAL_SHARES = 1000\nFAIR_SHARE_INTERVAL = 24\n"
        "SYSPRIO = (UserTotalShares - UserUsedShares) * 10 + (GroupTotalShares - GroupUsedShares)"
        " - QDate\n");
    if (daemon == nullptr) abort();
    FairShare::isOn = true;
    FairShare::fair_share_total_shares = 1000;
    FairShare::fair_share_interval = 24;
    cmFairShare::number_of_processors = 64;
    cmFairShare::computePerShare("bench");
    Machine::get_machine("localhost");
    FairShareHashtable table(FairShare::SCHEDD_TABLE_NAME);
    const int64_t now = time(nullptr);
    for (int u = 0; u < users; ++u) {
      const std::string n = std::to_string(u);
      table.do_insert(new FairShareData(string(("user" + n).c_str()), 3600.0 * u, now, FairShare::USER, -1, 0), "bench");
      table.do_insert(new FairShareData(string(("group" + n).c_str()), 7200.0 * u, now, FairShare::GROUP, -1, 0),
                      "bench");
    }
    daemon->fair_share_table->receiveNewData(string("localhost"), &table, "bench", cmFairShareData::REPLACE);
    for (int i = 0; i < steps; ++i) {
      const std::string id = "localhost." + std::to_string(i);
      const std::string u = std::to_string(i % users);
      cmJob* j = new cmJob;
      j->get_ref("bench");
      j->name = id.c_str();
      j->scheddHost = "localhost";
      j->queueDate = 1000 + i;
      j->credential().userName = ("user" + u).c_str();
      cmModel::the().jobpath.enqueue(j, &j->name);
      cmStep* s = cmtest::oneNodeStep((id + ".0").c_str());
      s->get_ref("bench");
      s->stepVars().group = ("group" + u).c_str();
      bench::fileStep(daemon, j, s);
      waiting.push_back(s);
    }
  }
  cm* daemon = nullptr;
  std::vector<cmStep*> waiting;
};

void BM_RecalculateSysprio(benchmark::State& state) {
  // One cluster for the run: the daemon's records outlive the benchmark.
  static Cluster* cluster = new Cluster(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    int64_t sum = 0;
    for (cmStep* s : cluster->waiting) sum += s->calculate_sysprio();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Waiting steps x users (and as many groups): 1,000 fair-share records.
BENCHMARK(BM_RecalculateSysprio)->Args({10000, 500})->Unit(benchmark::kMillisecond);

}  // namespace
