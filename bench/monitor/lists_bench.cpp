// The job pane's refresh of 10,000 steps, as the window runs it: the query's answer (held in
// memory here: the daemons' part is measured by the query benches), the client-side filter,
// the two-key sort and every line built. The aim is the whole refresh within 1 s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/JobStep.h"
#include "lib/model/StepVars.h"
#include "zorq_monitor/lists/ApiSources.h"
#include "zorq_monitor/lists/JobList.h"

namespace {

using namespace zqlists;

std::vector<Proc> steps(int n) {
  std::vector<Proc> v;
  v.reserve(static_cast<size_t>(n));
  static const int states[] = {0, 3, 3, 2, 0, 17, 8, 19, 3, 1};
  for (int i = 0; i < n; ++i) {
    Proc p;
    p.schedd_host = "node" + std::to_string(i % 37) + ".example.org";
    p.job_number = 1000 + i / 4;
    p.step_number = i % 4;
    p.step_name = "step" + std::to_string(i % 4);
    p.owner_name = "user" + std::to_string((i * 7919) % 211);
    p.status = states[i % 10];
    p.class_name = i % 3 ? "batch" : "short";
    p.group = "g" + std::to_string(i % 13);
    p.q_date = 1798761600 + (i * 104729) % 86400;
    p.user_priority = (i * 31) % 100;
    p.sysprio = (i * 17) % 1000;
    if (p.status == 3 || p.status == 2) {
      p.has_run_machine = true;
      p.run_machine = "exec" + std::to_string(i % 101) + ".example.org";
    }
    v.push_back(std::move(p));
  }
  return v;
}

class Answer : public JobSource {
 public:
  std::vector<Proc> records;
  int query(const JobQueryRequest&, std::vector<Proc>& out, Messages&) override {
    out = records;
    return SOURCE_OK;
  }
};

// A whole refresh: the answer copied in (as a query decodes it), filtered, sorted by state and
// owner, and the lines made.
void BM_Refresh(benchmark::State& state) {
  Answer a;
  a.records = steps(static_cast<int>(state.range(0)));
  JobList list;
  Messages m;
  list.resort(SORT_STATE, SORT_OWNER, m);
  for (auto _ : state) {
    m.clear();
    list.refresh(a, m);
    benchmark::DoNotOptimize(list.lines().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Refresh)->Arg(10000)->Unit(benchmark::kMillisecond);

// A new sort key on the shown list: sort and lines only.
void BM_Resort(benchmark::State& state) {
  JobList list;
  Messages m;
  list.setRecords(steps(static_cast<int>(state.range(0))), m);
  int k = 0;
  const int keys[] = {SORT_DISPATCH, SORT_OWNER, SORT_RUN_MACHINE, SORT_QDATE};
  for (auto _ : state) {
    list.resort(keys[k++ % 4], SORT_SUBMIT_HOST, m);
    benchmark::DoNotOptimize(list.lines().data());
  }
}
BENCHMARK(BM_Resort)->Arg(10000)->Unit(benchmark::kMillisecond);

// The records read from the library's job and step objects (what a query decoded: 2,500
// jobs of 4 steps), then sorted and shown.
void BM_ReadSortShow(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Job*> jobs;
  for (int j = 0; j < n / 4; ++j) {
    Job* job = new Job;
    job->get_ref("bench");
    job->number = 1000 + j;
    job->queueDate = 1798761600 + j;
    job->credential().userName = ("user" + std::to_string(j % 211)).c_str();
    for (int s = 0; s < 4; ++s) {
      Step* step = new JobStep;
      step->stepId = ("node" + std::to_string(j % 37) + ".example.org." + std::to_string(1000 + j) + "." +
                      std::to_string(s)).c_str();
      step->name = ("step" + std::to_string(s)).c_str();
      step->number = s;
      step->state = (j + s) % 4 == 0 ? 3 : 0;
      step->stepVars().className = "batch";
      job->addStep(step);
    }
    jobs.push_back(job);
  }
  JobList list;
  Messages m;
  list.resort(SORT_STATE, SORT_OWNER, m);
  for (auto _ : state) {
    std::vector<Proc> read;
    read.reserve(static_cast<size_t>(n));
    for (Job* job : jobs) {
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        read.emplace_back();
        procFromStep(job, s, read.back());
      }
    }
    m.clear();
    list.setRecords(std::move(read), m);
    benchmark::DoNotOptimize(list.lines().data());
  }
  for (Job* job : jobs) job->rel_ref("bench");
}
BENCHMARK(BM_ReadSortShow)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
