// One hold-and-defer negotiation in process: N idle steps of one class over M machines of the
// server path, half of the steps with REQUIREMENTS no machine meets, ranked before the others
// (the negotiation's worst case: every machine passes all of them before one that fits; they
// are alike, so each machine examines one of them and passes the others by their group).
// The start orders cannot be queued (the steps name no job queue daemon machine), so each
// chosen step is Idle again at once and every iteration negotiates the same state.
//
// Run on demand: build/bench/sched/negotiation_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/cm/BenchDaemon.h"
#include "bench/support/ScratchDir.h"
#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqRunpolicy.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Printer.h"

namespace {

// Keeps the negotiator's log lines out of the measurement's output.
class Discard : public PrinterObj {
 public:
  int open(const char*) override { return 0; }
  int dprintfx(string*) override { return 0; }
  int dcopy(const char*) override { return 0; }
  string* getName() override { return &name_; }

 private:
  string name_{"discard"};
};

struct Cluster {
  cm* daemon = nullptr;
  std::vector<cmStep*> steps;
  std::vector<cmMachine*> schedds;  // each step's, put aside while it is measured
};

// The daemon object once per process (a second one would stop the first one's queues).
cm* daemonObject() {
  static cm* d = [] {
    Printer* quiet = new Printer(new Discard, 0);
    quiet->get_ref();
    Printer::setDefPrinter(quiet);
    const std::string dir = scratch::directory("negotiation_bench");
    if (dir.empty()) abort();
    std::ofstream(dir + "/admin") << "default: type = class\nsmall: type = class\ndefault: type = user\n"
                                     "default: type = group\ndefault: type = machine\n"
                                     "localhost: type = machine\n";
    std::ofstream(dir + "/Zorq_config") << "ADMIN_FILE = " << dir << "/admin\n";
    cm* daemon = bench::configuredDaemon("negotiation_bench", dir + "/Zorq_config", "localhost");
    if (daemon == nullptr) abort();
    return daemon;
  }();
  return d;
}

void build(Cluster& c, int steps, int machines) {
  cm* d = c.daemon = daemonObject();
  static int made = 0;
  ++made;
  for (int i = 0; i < machines; ++i) {
    const std::string name = "bench" + std::to_string(made) + "-" + std::to_string(i);
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    m->writeLock("bench");
    auto p = std::make_unique<ZqRunpolicy>();
    p->max_tasks_per_machine = 1;
    p->runclasses.push_back(ZqRunclass("small", 1, 0));
    m->setRunpolicy(std::move(p));
    m->set_initiators();
    m->architecture = "x86_64";
    m->swap_space = 1 << 20;
    m->disk = 1 << 20;
    m->startd_state = "Idle";
    m->setFlag(cmMachine::STARTD_UP);
    m->unlock("bench");
    d->serverpath_lock.p();
    d->server_path.insert(m);
    m->setFlag(cmMachine::ON_SERVERPATH);
    d->serverpath_lock.v();
  }
  for (int i = 0; i < steps; ++i) {
    const std::string id = "localhost." + std::to_string(made) + "-" + std::to_string(i);
    auto* j = new cmJob;
    j->get_ref("bench");
    j->name = id.c_str();
    j->queueDate = 1000;
    j->scheddHost = "localhost";
    j->credential().userName = "alice";
    cmModel::the().jobpath.enqueue(j, &j->name);
    auto* s = new cmStep;
    s->get_ref("bench");
    s->stepId = (id + ".0").c_str();
    s->stepVars().className = "small";
    s->stepVars().group = "staff";
    auto* n = new Node;
    n->addTask(new Task);
    // The first half ranks first (earlier arrival) and fits nowhere.
    if (i < steps / 2) n->requirements = "(Arch == \"none\")";
    s->addNode(n);
    j->addStep(s);
    s->initialize();
    string key = s->id();
    cmModel::the().global_steppath.enqueue(s, &key);
    d->lockQueues("bench");
    d->stepQueues().add_step_queue(s);
    d->unlockQueues("bench");
    c.schedds.push_back(s->schedd_machine);
    s->schedd_machine = nullptr;
    c.steps.push_back(s);
  }
}

void Negotiation(benchmark::State& state) {
  Cluster c;
  build(c, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) c.daemon->do_negotiations();
  int idle = 0;
  for (cmStep* s : c.steps) idle += s->state == Step::IDLE;
  int busy = 0;
  for (cmMachine* m : c.daemon->server_path.machines()) busy += m->steps_running.getReal() > 0;
  state.counters["idle_after"] = idle;
  state.counters["busy_after"] = busy;
  // The steps end as terminated ones do (off every queue), their machines leave the path.
  c.daemon->lockQueues("bench");
  for (size_t i = 0; i < c.steps.size(); ++i) {
    cmStep* s = c.steps[i];
    Step::writeLock(s, "bench", __LINE__);
    c.daemon->dequeue_step(s);
    s->schedd_machine = c.schedds[i];
    s->state = Step::TERMINATED;
    c.daemon->enqueue_step(s);
    Step::unlock(s, "bench", __LINE__);
  }
  c.daemon->unlockQueues("bench");
  c.daemon->serverpath_lock.p();
  for (cmMachine* m : c.daemon->server_path.machines()) {
    c.daemon->server_path.remove(m);
    m->clearFlag(cmMachine::ON_SERVERPATH);
  }
  c.daemon->serverpath_lock.v();
  state.counters["steps"] = static_cast<double>(state.range(0));
  state.counters["machines"] = static_cast<double>(state.range(1));
}

// A fixed number of cycles: each one starts from the state the one before left.
BENCHMARK(Negotiation)->Args({1000, 100})->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(Negotiation)->Args({10000, 1000})->Unit(benchmark::kMillisecond)->Iterations(10);
// Four times the steps x machines of the point before: the cycle grows with their product.
BENCHMARK(Negotiation)->Args({20000, 2000})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The daemon object and its records stay to the end: the process ends without tearing them
// down (their threads still run).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fflush(stdout);
  scratch::removeAll();
  _exit(0);
}
