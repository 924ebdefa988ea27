#pragma once
// A negotiator daemon object in process over a test cluster's configuration, whose jobs and
// steps enter its step queues as arriving steps do and leave them, at the end of each test,
// as terminated steps do. A fake execute-node daemon listens for the orders sent to
// STARTD_STREAM_PORT.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/queues/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/TestSteps.h"
#include "zqapi/config/ZqConfig.h"

namespace zqtest {

// Puts an idle step's first node on the machine, as a scheduler's assignment does before the
// step starts. The caller holds the step.
inline void placeOn(cmStep* s, cmMachine* m) {
  UiLink<Node>* link = nullptr;
  s->getFirstNode(link)->addMachine(m);
  s->first_machine = m;
  s->refreshMachineList();
}

class QueuesFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = new TestCluster;
    startd = new FakeStartd;
    std::string admin = cluster->writeFile(
        "Zorq_admin",
        "default: type = class\n\tmaxjobs = 100\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "carol: type = user\n\tmaxqueued = 1\n"
        "default: type = machine\n"
        "localhost: type = machine\n");
    std::string conf = cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nZORQ_ADMIN = opadmin\n" +
        "STARTD_STREAM_PORT = " + std::to_string(startd->port()) +
        // Start orders to the job queue daemons find nobody, rather than whoever serves the
        // default port on this machine.
        "\nSCHEDD_STREAM_PORT = " + std::to_string(freePort()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(freePort()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_queues", &src);
  }
  static void TearDownTestSuite() {
    delete startd;
    delete cluster;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster->ready()) << cluster->error();
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(startd->ready());
    // The daemon object of an earlier test stopped every machine queue of the process: each
    // test starts with fresh machine records, so no test depends on which ran before it.
    Machine::clear_registry();
    cmModel::reset();
    daemon = new cm;
    local = machine("localhost");
  }
  void TearDown() override {
    // Each step leaves as a terminated one does: off its queues, its path and its job.
    cmtest::terminateSteps(daemon, steps_);
    for (cmJob* j : jobs_)
      for (cmStep* s : steps_)
        if (s->job == j) j->removeStep(s);
    for (cmStep* s : steps_) s->rel_ref("test");
    steps_.clear();
    for (cmJob* j : jobs_) j->rel_ref("test");
    jobs_.clear();
    delete daemon;
    daemon = nullptr;
    cmModel::reset();
  }

  void lock() { daemon->lockQueues("test"); }
  void unlock() { daemon->unlockQueues("test"); }
  StepQueues& queues() { return daemon->stepQueues(); }

  static cmMachine* machine(const char* name) {
    return dynamic_cast<cmMachine*>(Machine::get_machine(name));
  }

  // A job of owner whose job queue daemon runs on schedd.
  cmJob* job(const char* id, const char* owner, const char* schedd = "localhost") {
    cmJob* j = new cmJob;
    j->get_ref("test");
    j->name = id;
    j->queueDate = 1000;
    j->scheddHost = schedd;
    j->credential().userName = owner;
    cmModel::the().jobpath.enqueue(j, &j->name);
    jobs_.push_back(j);
    return j;
  }

  // A one-node step of the job that arrives in state with flags (on runOn's queues when it
  // runs), its node asking for between min and max machines, entered as the intake enters it:
  // initialised, in the global step path, placed.
  cmStep* step(cmJob* j, const char* id, int state = Step::IDLE, cmMachine* runOn = nullptr,
               int flags = 0, int min = 1, int max = 1) {
    cmStep* s = cmtest::oneNodeStep(id);
    s->get_ref("test");
    s->state = state;
    s->flags |= flags;
    UiLink<Node>* link = nullptr;
    Node* n = s->getFirstNode(link);
    n->minInstances = min;
    n->maxInstances = max;
    if (runOn) {
      n->addMachine(runOn);
      s->first_machine = runOn;
      s->refreshMachineList();
    }
    j->addStep(s);
    steps_.push_back(s);
    if (prepare) prepare(s);
    // Under "Update Queues", as the intake enters it: the counts it joins are the queues'.
    lock();
    EXPECT_EQ(s->initialize(), 0) << s->refuseReason().data();
    string key = s->id();
    cmModel::the().global_steppath.enqueue(s, &key);
    queues().add_step_queue(s);
    unlock();
    return s;
  }

  // A step's state while a queue's thread may move it (an order answered or given up): read
  // under the step's lock.
  static int stateOf(cmStep* s) {
    Step::readLock(s, "test", __LINE__);
    const int state = s->state;
    Step::unlock(s, "test", __LINE__);
    return state;
  }

  // The ids of a scan's list, its references released.
  static std::vector<std::string> idsOf(Vector<cmStep*>& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i) {
      out.push_back(list[i]->id().data());
      list[i]->rel_ref("ScanSteps::update_step_list");
    }
    list.clear();
    return out;
  }

  // One daemon object for a whole suite (stopping a daemon object stops every machine queue
  // of the process for good), over the suite's administration file and configuration lines,
  // with the job queue daemons' orders going to schedd. Read as the frame reads it first.
  static void startSuiteDaemon(const std::string& adminText, const std::string& configLines,
                               FakePeer* schedd, const char* program) {
    startSuiteDaemon(adminText, configLines, schedd->port(), program);
  }
  // The same with the job queue daemons' orders going to scheddPort of each machine.
  static void startSuiteDaemon(const std::string& adminText, const std::string& configLines,
                               int scheddPort, const char* program) {
    cluster = new TestCluster;
    startd = new FakeStartd;
    std::string admin = cluster->writeFile("Zorq_admin", adminText);
    std::string conf = cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\n" + configLines +
        "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(startd->port()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(freePort()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load(program, &src);
    if (loaded != 0) return;
    cmModel::reset();
    suite_daemon = new cm;
    // The first reading of the configuration, as the frame runs it: this cluster's record,
    // the scheduler and the negotiator interval.
    SemaphoreConfig& lock = ZqConfig::configLock();
    config_read(lock, "test");
    suite_daemon->config();
    config_release(lock, "test");
  }
  static void stopSuiteDaemon() {
    delete suite_daemon;
    suite_daemon = nullptr;
    cmModel::reset();
    TearDownTestSuite();
  }
  // The end of a test on the suite's daemon: its steps leave as terminated ones do, off their
  // jobs, and the jobs leave the job path.
  void releaseSuiteSteps() {
    cmtest::terminateSteps(daemon, steps_);
    for (cmJob* j : jobs_) {
      for (cmStep* s : steps_)
        if (s->job == j) j->removeStep(s);
      cmModel::the().jobpath.dequeue(&j->name);
    }
    for (cmStep* s : steps_) s->rel_ref("test");
    steps_.clear();
    for (cmJob* j : jobs_) j->rel_ref("test");
    jobs_.clear();
    daemon = nullptr;
  }

  static inline TestCluster* cluster = nullptr;
  static inline FakeStartd* startd = nullptr;
  static inline int loaded = -1;
  static inline cm* suite_daemon = nullptr;
  cm* daemon = nullptr;
  cmMachine* local = nullptr;
  // When set, step() hands each new step to it before the step arrives.
  std::function<void(cmStep*)> prepare;
  std::vector<cmStep*> steps_;
  std::vector<cmJob*> jobs_;
};

}  // namespace zqtest
