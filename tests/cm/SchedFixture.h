#pragma once
// A small cluster for the scheduler's checks: registered negotiator machines that reported a
// run policy (run classes, MAX_STARTERS, mode), steps linked to their user, group and class
// records, a cluster record with floating resources, and a scheduler object. Time stands still
// on a fake clock unless a test moves it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/sched/Scheduler.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/thread/Clock.h"
#include "tests/cm/ModelFixture.h"

class SchedFixture : public ModelFixture {
 protected:
  static constexpr const char* kAdmin =
      "default: type = user\n"
      "alice: type = user\n"
      "tight: type = user\n\tmaxjobs = 0\n"
      "default: type = group\n"
      "staff: type = group\n"
      "default: type = class\n"
      "small: type = class\n"
      "big: type = class\n";

  void SetUp() override {
    ModelFixture::SetUp();
    Clock::install(&clock);
    configure("", kAdmin);
    virtual_spaces()->reset(1);
    sched = std::make_unique<Hard>();
    Scheduler::cluster = &cluster;
    SchedulingReasons::clear();
  }
  void TearDown() override {
    SchedulingReasons::clear();
    Scheduler::cluster = nullptr;
    sched.reset();
    ModelFixture::TearDown();
    Machine::clear_registry();
    Clock::install(nullptr);
  }

  struct RunClass {
    const char* name;
    int initiators;
  };
  // A machine whose execute-node daemon reported: available, x86_64, its run classes, its
  // MAX_STARTERS (-1: the run classes' sum) and mode.
  cmMachine* machine(const char* name, std::vector<RunClass> classes = {{"small", 4}},
                     int max_tasks = 64, const char* mode = "general") {
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
    EXPECT_NE(m, nullptr);
    m->writeLock("test");
    m->architecture = "x86_64";
    m->startd_state = "Idle";
    m->swap_space = 1 << 20;
    m->disk = 1 << 20;
    m->setFlag(cmMachine::STARTD_UP);
    auto p = std::make_unique<ZqRunpolicy>();
    p->max_tasks_per_machine = max_tasks;
    p->machine_mode = mode;
    for (const RunClass& c : classes) p->runclasses.push_back(ZqRunclass(c.name, c.initiators, 0));
    m->setRunpolicy(std::move(p));
    m->set_initiators();
    m->unlock("test");
    return m;
  }
  // A machine that never reported (down since the negotiator started).
  cmMachine* silentMachine(const char* name) {
    return dynamic_cast<cmMachine*>(Machine::get_machine(name));
  }
  void addResource(ContextList<ZqResource>& to, const char* name, uint64_t amount) {
    ContextList<ZqResource>::cursor_t c = nullptr;
    to.insert_last(new ZqResource(name, amount), c);
  }
  ZqSwitchAdapter* addSwitchAdapter(cmMachine* m, const char* name, const char* network, int windows,
                                    int ready = 1) {
    auto* a = new ZqSwitchAdapter;
    a->name = name;
    a->adapter_name = name;
    a->network_type = network;
    a->total_windows = windows;
    a->ready = ready;
    m->addAdapter(a);
    return a;
  }

  // An arrived step of owner in cls: one node per entry of tasks (that many task instances),
  // with a wall-clock limit, its job queue daemon on schedd.
  cmStep* arrived(const char* id, const char* cls = "small", std::vector<int> tasks = {1},
                  const char* owner = "alice", const char* schedd = "m1") {
    const std::string jobId = std::string(id) + ".job";
    cmJob* j = job(jobId.c_str(), owner, 1000, schedd);
    cmStep* s = step(j, id, cls, "staff", Step::IDLE, std::move(tasks));
    s->stepVars().wallClock()->hard = 3600;
    EXPECT_EQ(s->initialize(), 0) << s->refuseReason().data();
    return s;
  }
  Node* firstNode(cmStep* s) {
    UiLink<Node>* link = nullptr;
    return s->getFirstNode(link);
  }
  Task* firstTask(cmStep* s) {
    ContextList<Task>::cursor_t c = nullptr;
    return firstNode(s)->tasks.list.next(c);
  }
  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const string& r : SchedulingReasons::reasons) out.push_back(r.data());
    return out;
  }

  FakeClock clock;
  ZqCluster cluster;
  std::unique_ptr<Scheduler> sched;
};
