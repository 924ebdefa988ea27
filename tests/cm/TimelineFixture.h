#pragma once
// The backfill time line in process: a negotiator daemon object with the backfill scheduler,
// execute machines that reported their run classes and MAX_STARTERS, a cluster with floating
// resources, and steps placed on machines that sit on the global step path only (nothing
// charges them but what a test applies). The virtual spaces start as V0 at the fake clock's
// now, 1000.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/Task.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/thread/Clock.h"
#include "tests/cm/QueuesFixture.h"

namespace zqtest {

class TimelineFixture : public QueuesFixture {
 protected:
  static constexpr int64_t kNow = 1000;

  void SetUp() override {
    QueuesFixture::SetUp();
    Clock::install(&clock_);
    virtual_spaces()->reset(1);
    virtual_spaces()->setTime(0, kNow);
    hard = new Hard;
    daemon->scheduler = hard;
    Scheduler::cluster = &cluster;
  }
  void TearDown() override {
    // The start orders of the test end first: one given up moves its step back through the
    // queues and the tables cleared below.
    MachineQueue::shutdownAll();
    lockCollection();
    daemon->clearBackfillTimeline();
    unlockCollection();
    for (cmStep* s : placed_) {
      string key = s->id();
      cmModel::the().global_steppath.dequeue(&key);
      if (Job* j = s->job) {
        j->removeStep(s);
        string name = j->name;
        cmModel::the().jobpath.dequeue(&name);
      }
      s->rel_ref("test");
    }
    placed_.clear();
    Scheduler::cluster = nullptr;
    virtual_spaces()->reset(1);
    QueuesFixture::TearDown();
    Clock::install(nullptr);
  }

  // The job start collection's lock, which the availability space is made under.
  void lockCollection() { lock_write(JobStartPreemptCollection::instance()->lock, "test", "JobStartPreemptCollection"); }
  void unlockCollection() {
    lock_release(JobStartPreemptCollection::instance()->lock, "test", "JobStartPreemptCollection");
  }

  // Spaces at the given times (the first is V0), made as the table holds them after a cycle
  // added them in order.
  static void spacesAt(std::vector<int64_t> times) {
    VirtualSpaceTable* vs = virtual_spaces();
    vs->reset(static_cast<int>(times.size()));
    for (size_t k = 0; k < times.size(); ++k) vs->setTime(static_cast<int>(k), times[k]);
  }
  static std::vector<int64_t> times() {
    std::vector<int64_t> out;
    for (int k = 0; k < virtual_spaces()->count; ++k) out.push_back(virtual_spaces()->timeOf(k));
    return out;
  }

  // An execute machine whose daemon reported: its run classes (class, initiators) and
  // MAX_STARTERS, its processors counted.
  cmMachine* exec(const char* name, int maxStarters = 8, std::vector<std::pair<const char*, int>> classes = {{"small", 4}}) {
    cmMachine* m = machine(name);
    m->writeLock("test");
    m->architecture = "x86_64";
    m->startd_state = "Idle";
    m->setFlag(cmMachine::STARTD_UP | cmMachine::STARTD_UPDATED | cmMachine::ON_SERVERPATH);
    auto p = std::make_unique<ZqRunpolicy>();
    p->max_tasks_per_machine = maxStarters;
    for (const auto& [cls, n] : classes) p->runclasses.push_back(ZqRunclass(cls, n, 0));
    m->setRunpolicy(std::move(p));
    m->set_initiators();
    m->unlock("test");
    return m;
  }

  // A step of owner with one node per entry of on, that node on those machines with
  // `tasks` task instances each; on the global step path (no queue), in state.
  // With j, the step joins that job (coscheduled with its other steps when cosched is set).
  cmStep* placed(const char* id, int state, std::vector<std::vector<cmMachine*>> on, int tasks = 1,
                 const char* owner = "alice", cmJob* j = nullptr, bool cosched = false) {
    if (j == nullptr) j = job((std::string(id) + ".job").c_str(), owner);
    cmStep* s = new cmStep;
    s->stepId = id;
    s->stepVars().className = "small";
    s->stepVars().group = "staff";
    s->get_ref("test");
    for (const auto& machines : on) {
      Node* n = new Node;
      Task* t = new Task;
      t->instanceCount = tasks;
      n->addTask(t);
      s->addNode(n);
      for (cmMachine* m : machines) n->addMachine(m)->task_count = 1;
    }
    return file(s, j, state, cosched);
  }
  // Puts a built step into job j in state (coscheduled when cosched is set), with a wall
  // clock limit of 100 s, on the global step path; the fixture ends it at the test's end.
  cmStep* file(cmStep* s, cmJob* j, int state, bool cosched) {
    s->state = state;
    if (cosched) s->stepVars().flags |= StepVars::COSCHEDULED;
    j->addStep(s);
    EXPECT_EQ(s->initialize(), 0) << s->refuseReason().data();
    s->state = state;
    s->stepVars().wallClock()->hard = 100;
    string key = s->id();
    cmModel::the().global_steppath.enqueue(s, &key);
    placed_.push_back(s);
    return s;
  }

  // A consumable resource of the machine (or the cluster), released on preemption or not.
  static ZqResource* resource(ContextList<ZqResource>& to, const char* name, uint64_t amount,
                              bool released = false) {
    auto* r = new ZqResource(name, amount);
    if (released) r->flags |= ZqResource::RELEASED_ON_PREEMPT;
    ContextList<ZqResource>::cursor_t c = nullptr;
    to.insert_last(r, c);
    return r;
  }
  static void request(cmStep* s, const char* name, uint64_t amount) {
    UiLink<Node>* link = nullptr;
    for (Node* n = s->getFirstNode(link); n; n = s->getNextNode(link)) {
      ContextList<Task>::cursor_t c = nullptr;
      for (Task* t = n->tasks.list.next(c); t; t = n->tasks.list.next(c)) t->resourceReqs.add(name, amount);
    }
  }
  // An adapter of the machine and a usage of it holding window w on the step's first node.
  static ZqAdapter* adapter(cmMachine* m, const char* name, int windows = 8) {
    auto* a = new ZqSwitchAdapter;
    a->name = name;
    a->adapter_name = name;
    a->total_windows = windows;
    a->ready = 1;
    m->addAdapter(a);
    return a;
  }
  static void window(cmStep* s, cmMachine* m, const char* adapter, int w) {
    UiLink<Node>* link = nullptr;
    Node* n = s->getFirstNode(link);
    auto* u = new ZqAdapterUsage;
    u->adapterName = adapter;
    u->window = w;
    n->machineUsage(m)->addAdapterUsage(u);
  }

  // A counter's real value and its value in every space in use.
  static std::vector<int> all(ResourceAmount<int>& a) {
    std::vector<int> out{a.getReal()};
    for (int k = 0; k < virtual_spaces()->count; ++k) out.push_back(a.getVirtual(k));
    return out;
  }

  FakeClock clock_{1000000, kNow * 1000};
  ZqCluster cluster;
  Hard* hard = nullptr;
  std::vector<cmStep*> placed_;
};

}  // namespace zqtest
