#pragma once
// A job queue daemon object in the test's process, with its own spool and job queue store,
// and one test execute node (127.0.0.2) that takes the fan-out and the orders to single
// machines; nothing listens on the other test addresses, so a machine there is down. Jobs
// are stored and entered as the intake does, their steps put in the state a case wants.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/model/StepVars.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "tests/schedd/DispatchFixture.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/store/JobQueue.h"

namespace dispatchtest {

class InProcessSchedd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    register_shared_records();
    ZqMachine::register_model_kinds();
    Machine::_allocFcn = &ZmDaemon::allocateMachine;
  }
  void TearDown() override {
    clear();
    Machine::clear_registry();
  }
  void clear() {
    // The orders still queued go (with their step references) and the queues' threads end;
    // then the fan-out's threads of the last case: they look the step up by its id.
    for (Machine* m : Machine::machines()) m->shutdownQueues();
    within(30, [] { return Thread::running_count() == 0; });
    node.reset();
    if (daemon) {
      // Steps still queued on a machine give the machine's reference back.
      for (Job* j : jobs) {
        UiLink<Step>* link = nullptr;
        for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link))
          if (ScheddStep* r = daemon->findStep(s->id(), "test clear")) {
            Step::writeLock(s, "test", __LINE__);
            for (size_t i = 0; i < r->machines.size(); ++i)
              dispatch::requeueIndex(r, static_cast<int>(i), Status::NONE);
            Step::unlock(s, "test", __LINE__);
            r->rel_stepRef("test clear");
          }
      }
      for (Job* j : jobs) daemon->deleteJob(j);
      delete daemon;
      daemon = nullptr;
    }
    for (Job* j : jobs) j->rel_ref("test");
    jobs.clear();
    // Stopped queues take no more orders: the next case meets its machines anew.
    Machine::clear_registry();
  }
  // The threads of the queues to the execute nodes that run (they wait for work for good).
  int queueThreads() {
    int n = 0;
    for (Machine* m : Machine::machines()) n += !m->queueFor(SOCKET_STREAM, startdPort)->stopped();
    return n;
  }
  // Every thread but the queues' has ended: the fan-out, forced changes, terminations.
  bool quiet() { return Thread::running_count() <= queueThreads(); }
  // A fresh daemon object (its own spool, node and port) configured with extra.
  void start(const std::string& extra = "") {
    clear();
    spool = cluster.dir() + "/spool" + std::to_string(++runs);
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    // A port free on 127.0.0.1 may be taken on the node's address: another is tried then.
    for (int tries = 0; tries < 5 && !(node && node->ready()); ++tries) {
      startdPort = freePort();
      node = std::make_unique<TestNode>(0, startdPort, freePort());
    }
    ASSERT_TRUE(node->ready());
    const std::string conf = cluster.writeConfig(
        "SPOOL = " + spool + "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
        "\nHIERARCHICAL_FANOUT = 2\n" + extra);
    ZqConfigSources src;
    src.config_file = conf.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    daemon = new ZmDaemon(1);
    daemon->init_spool();
    ZqError* e = daemon->createJobQueue();
    ASSERT_EQ(e, nullptr);
  }
  // A stored job with one step per state, each on the machines named (machines at 4 for a
  // running step, 11 for an ended one, else at 1); the steps' records, each with a reference
  // the test drops.
  std::vector<ScheddStep*> jobIn(const std::vector<int>& states, const std::vector<std::string>& machines,
                                 bool interactive = false, int flags = StepVars::RESTARTABLE,
                                 int jobType = Step::JOB_SERIAL) {
    auto* j = new Job;
    j->get_ref("test");
    j->number = static_cast<int>(jobs.size()) + 1;
    j->jobQueueKey = j->number;
    j->name = string(("h." + std::to_string(j->number)).c_str());
    j->interactive = interactive;
    j->queueDate = 1700000000;
    j->credential().uid = 4242;
    j->credential().userName = "owner";
    for (size_t k = 0; k < states.size(); ++k) {
      auto* s = new ZmStep;
      s->stepId = string((std::string(j->name.data()) + "." + std::to_string(k)).c_str());
      s->stepVars().flags = flags;
      s->jobType = jobType;
      s->dispatchTime = 1700000100;
      for (const std::string& name : machines) {
        auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(name.c_str()));
        s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
        s->machines.associations.last->elem->attribute->machineName = m->name();
      }
      j->addStep(s);
    }
    jobs.push_back(j);
    EXPECT_EQ(daemon->jobQueue->store(*j, j->jobQueueKey), 0);
    EXPECT_EQ(daemon->insertJob(j, 0), 0);
    std::vector<ScheddStep*> out;
    UiLink<Step>* link = nullptr;
    size_t k = 0;
    for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link), ++k) {
      ScheddStep* r = daemon->findStep(s->id(), "test");
      Step::writeLock(s, "test", __LINE__);
      dispatch::createMachineList(r);
      const int state = states[k];
      if (state != Step::IDLE) {
        const bool ended = state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOT_RUN;
        for (size_t i = 0; i < r->machines.size(); ++i)
          dispatch::requeueIndex(r, static_cast<int>(i),
                                 state == Step::RUNNING ? Status::RUNNING
                                 : ended                ? Status::COMPLETED
                                                        : Status::PENDING);
        dispatch::requeueStep(*daemon, r, state);
      }
      Step::unlock(s, "test", __LINE__);
      out.push_back(r);
    }
    return out;
  }
  ScheddStep* stepIn(int state, const std::vector<std::string>& machines, bool interactive = false,
                     int flags = StepVars::RESTARTABLE) {
    return jobIn({state}, machines, interactive, flags)[0];
  }
  int state(ScheddStep* r) {
    Step::readLock(r->step(), "test", __LINE__);
    const int s = r->step()->state;
    Step::unlock(r->step(), "test", __LINE__);
    return s;
  }
  int code(ScheddStep* r, int index) {
    Step::readLock(r->step(), "test", __LINE__);
    const int c = dispatch::codeAt(r, index);
    Step::unlock(r->step(), "test", __LINE__);
    return c;
  }
  std::vector<int> counts() {
    return std::vector<int>(daemon->stepCounts, daemon->stepCounts + ZmDaemon::STEP_COUNTERS);
  }
  // Job commands of that number the node got down the fan-out.
  int commandsGot(int command) {
    int n = 0;
    for (auto& g : node->got()) n += g.subType == HierJobCmd::SUB_TYPE && g.command == command;
    return n;
  }
  // Orders of that number the node got for itself alone.
  int ordersGot(int number) {
    int n = 0;
    for (auto& g : node->got()) n += g.subType == 0 && g.command == number;
    return n;
  }
  // Whether the job of the step is still in the daemon's trees.
  bool queued(ScheddStep* r) {
    ScheddStep* left = daemon->findStep(r->id(), "test left");
    if (left) left->rel_stepRef("test left");
    return left != nullptr;
  }

  TestCluster cluster;
  std::string spool;
  int startdPort = 0, runs = 0;
  ZmDaemon* daemon = nullptr;
  std::unique_ptr<TestNode> node;
  std::vector<Job*> jobs;
};

}  // namespace dispatchtest
