#pragma once
// The step queues over a model fixture: steps arrive as a job queue daemon's would, move from
// state to state the one way the daemon moves them (dequeue, change, enqueue), get machines,
// and leave at the end (terminated), so every queue gives its references back. The orders
// the queues send to job queue daemons are kept here instead of being delivered.
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/queues/StepQueues.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/machine/cmMachine.h"
#include "tests/cm/ModelFixture.h"

class QueueFixture : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    queues.reset(new StepQueues);
    cmModel::the().queue_to_schedd = [this](cmMachine*, OutboundTransAction* tx) {
      tx->get_ref(nullptr);
      orders.push_back(tx);
      return 1;
    };
  }
  void TearDown() override {
    for (cmStep* s : live) leave(s, false);
    live.clear();
    for (OutboundTransAction* tx : orders) tx->rel_ref(nullptr);
    orders.clear();
    queues.reset();
    ModelFixture::TearDown();
  }

  // A new step enters the negotiator.
  cmStep* arrive(cmStep* s) {
    EXPECT_EQ(s->initialize(), 0);
    cmModel::the().global_steppath.enqueue(s, &s->stepId);
    queues->add_step_queue(s);
    live.push_back(s);
    return s;
  }
  // The daemon's one way of changing a step: out of the old state's queues, in to the new.
  void move(cmStep* s, int state, const std::vector<const char*>& machines = {}) {
    Step::writeLock(s, "test", __LINE__);
    queues->dequeue_step(s);
    if (!machines.empty()) {
      assign(s, machines);
      assigned(s);
    }
    s->changeState(state, cmModel::now());
    queues->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
  }
  // Gives the machine 8 CPUs in 4 cores of two hardware threads; the cores, in order.
  static std::vector<cmPCore*> giveProcessors(cmMachine* m) {
    auto* cpus = new cmCpuManager;
    cpus->setMachineCpus(BitArray(8, 1));
    m->affinity.setCpuManager(cpus);
    auto* cores = new cmPCoreManager;
    m->affinity.setPCoreManager(cores);
    std::vector<cmPCore*> out;
    for (int k = 0; k < 4; ++k) {
      auto* pc = new cmPCore;
      pc->id = k;
      pc->threads = BitArray(8);
      pc->threads.set(2 * k);
      pc->threads.set(2 * k + 1);
      cores->addCore(pc);
      out.push_back(pc);
    }
    return out;
  }
  // What a test adds to the usage records of machines just given to a step.
  virtual void assigned(cmStep*) {}
  // A parked step placed again (a released hold).
  void readmit(cmStep* s) {
    Step::writeLock(s, "test", __LINE__);
    queues->readmit(s);
    Step::unlock(s, "test", __LINE__);
  }
  // The machines of the step's first node, one instance on each.
  void assign(cmStep* s, const std::vector<const char*>& names) {
    UiLink<Node>* link = nullptr;
    Node* n = s->getFirstNode(link);
    for (const char* name : names) n->addMachine(machine(name));
    s->generateMachineList();
  }
  cmMachine* machine(const char* name) {
    return dynamic_cast<cmMachine*>(Machine::get_machine(name));
  }
  // The machines the tests use.
  std::vector<cmMachine*> machines() {
    return {machine("m1.example.org"), machine("m2.example.org"), machine("m3.example.org")};
  }
  // Nothing is charged to the machine: no step, task, exclusive use or initiator.
  static ::testing::AssertionResult unloaded(cmMachine* m) {
    int initiators = 0;
    for (const char* cls : {"small", "big"})
      if (RunClassRec* r = m->find_runclass(cls)) initiators += r->steps.getReal();
    if (m->steps_scheduled.getReal() || m->steps_running.getReal() || m->tasks_running.getReal() ||
        m->dstg_tasks_run.getReal() ||
        m->exclusive_use.getReal() || m->preempted_initiators || m->dstg_preempted_initiators ||
        initiators)
      return ::testing::AssertionFailure()
             << m->name().data() << ": steps " << m->steps_running.getReal() << ", scheduled "
             << m->steps_scheduled.getReal() << ", tasks "
             << m->tasks_running.getReal() << ", data-staging tasks " << m->dstg_tasks_run.getReal()
             << ", exclusive " << m->exclusive_use.getReal() << ", preempted "
             << m->preempted_initiators << "/" << m->dstg_preempted_initiators << ", initiators "
             << initiators;
    return ::testing::AssertionSuccess();
  }
  // The step leaves the negotiator.
  void leave(cmStep* s, bool forget = true) {
    if (s->state != Step::TERMINATED) move(s, Step::TERMINATED);
    if (forget) live.erase(std::remove(live.begin(), live.end(), s), live.end());
  }
  void leaveAll() {
    for (cmStep* s : live) leave(s, false);
    live.clear();
  }
  int ordersOf(int number) {
    int n = 0;
    for (OutboundTransAction* tx : orders) n += tx->number() == number;
    return n;
  }

  std::unique_ptr<StepQueues> queues;
  std::vector<cmStep*> live;
  std::vector<OutboundTransAction*> orders;
};
