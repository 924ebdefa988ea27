#pragma once
// The fixture cluster of the backfill placement tests: the time line's daemon object and
// backfill scheduler (TimelineFixture) over an administration file with START_CLASS rules (of
// classes and of the "avodadures" stanza), PREEMPT_CLASS rules and a first-node class; execute
// machines with run classes and MAX_STARTERS, a master-node-exclusive one, one with
// multi-chip modules for resource sets, adapters and consumable resources; idle steps of any
// class whose nodes ask for a number of machines and initiators, alone or coscheduled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/machine/cmCpuManager.h"
#include "cm/machine/cmMcmManager.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Machine_Allocation.h"
#include "tests/cm/TimelineFixture.h"

namespace zqtest {

class PlacementFixture : public TimelineFixture {
 protected:
  static constexpr const char* kAdmin =
      "default: type = class\n\tmaxjobs = 100\n"
      "small: type = class\n"
      "big: type = class\n\tstart_class = (small < 3) && (avodadures < 6)\n"
      "gated: type = class\n\tstart_class = (big < 1)\n"
      "wide: type = class\n\tstart_class = (avodadures < 5)\n"
      "first: type = class\n\tmaster_node_requirement = true\n"
      "urgent: type = class\n\tpreempt_class = ENOUGH { small }\n"
      "boss: type = class\n\tpreempt_class = ALL { avodadures }\n"
      "stray: type = class\n\tpreempt_class = ALL { nosuchclass }\n"
      "avodadures: type = class\n\tstart_class = (small < 4) && (gated < 2)\n"
      "default: type = user\n\tmaxjobs = 100\n"
      "default: type = group\n\tmaxjobs = 100\n"
      "default: type = machine\n"
      "localhost: type = machine\n";

  static void SetUpTestSuite() {
    QueuesFixture::cluster = new TestCluster;
    startd = new FakeStartd;
    const std::string admin = QueuesFixture::cluster->writeFile("Zorq_admin", kAdmin);
    const std::string conf = QueuesFixture::cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nZORQ_ADMIN = opadmin\n" + "STARTD_STREAM_PORT = " +
        std::to_string(startd->port()) + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(freePort()) +
        // Start orders go to a port nobody listens on, never to a daemon of this machine.
        "\nSCHEDD_STREAM_PORT = " + std::to_string(freePort()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_placement", &src);
  }

  void SetUp() override {
    TimelineFixture::SetUp();
    SchedulingReasons::clear();
  }
  void TearDown() override {
    SchedulingReasons::clear();
    TimelineFixture::TearDown();
  }

  // A node: that many machines (min and max) with that many initiators each.
  struct NodeAsk {
    int initiators = 1;
    int min = 1;
    int max = 1;
  };
  // An idle step of class cls, one node per ask, on no machine; with j it joins that job
  // (coscheduled with its other steps when cosched is set).
  cmStep* idle(const char* id, const char* cls = "small", std::vector<NodeAsk> nodes = {{}}, cmJob* j = nullptr,
               bool cosched = false, int state = Step::IDLE) {
    if (j == nullptr) j = job((std::string(id) + ".job").c_str(), "alice");
    cmStep* s = new cmStep;
    s->stepId = id;
    s->stepVars().className = cls;
    s->stepVars().group = "staff";
    s->get_ref("test");
    int index = 0;
    for (const NodeAsk& a : nodes) {
      Node* n = new Node;
      n->index = index++;
      n->minInstances = a.min;
      n->maxInstances = a.max;
      Task* t = new Task;
      t->instanceCount = a.initiators;
      n->addTask(t);
      s->addNode(n);
    }
    return file(s, j, state, cosched);
  }
  static Node* nodeOf(cmStep* s, int i = 0) {
    UiLink<Node>* link = nullptr;
    Node* n = s->getFirstNode(link);
    for (int k = 0; k < i && n; ++k) n = s->getNextNode(link);
    return n;
  }

  // A machine allocation of m with tasks node instances; the caller holds its one reference.
  static Machine_Allocation* allocation(cmMachine* m, int tasks = 1) {
    auto* a = new Machine_Allocation;
    a->machine = m;
    a->num_tasks = tasks;
    a->get_ref("test");
    return a;
  }

  // Multi-chip modules for m: cpus CPUs, ConsumableCpus, split into modules equal shares.
  static void modules(cmMachine* m, int cpus, int mcms) {
    m->writeLock("test");
    cmMachineAffinity& a = m->affinity;
    a.consumableCpus = 1;
    a.smt = SMT_NOT_SUPPORTED;
    a.rsetSupport = RSET_MCM_AFFINITY;
    auto* cpu = new cmCpuManager;
    cpu->setMachineCpus(BitArray(cpus, 1));
    a.setCpuManager(cpu);
    auto* mm = new cmMcmManager;
    a.setMcmManager(mm);
    const int per = cpus / mcms;
    for (int k = 0; k < mcms; ++k) {
      auto* mcm = new cmMcm;
      mcm->cpus = BitArray(cpus);
      for (int i = k * per; i < (k + 1) * per; ++i) mcm->cpus.set(i);
      mm->addMcm(mcm);
    }
    m->unlock("test");
  }

  // A planned (virtual) amount in the current window, as a step counted there leaves it.
  static void reserved(ResourceAmount<int>& a, int n) { a.increaseVirtual(n); }

  // The run class of cls on m.
  static RunClassRec* runclass(cmMachine* m, const char* cls) { return m->find_runclass(cls); }

  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const string& r : SchedulingReasons::reasons)
      if (r.length() > 0) out.push_back(r.data());
    return out;
  }
  bool hasReason(const std::string& text) {
    for (const std::string& r : reasons())
      if (r == text) return true;
    return false;
  }
};

}  // namespace zqtest
