// The virtual addresses of a checkpointed parallel step on its step record, against two of
// our address servers (platform/vipserver): what a start takes and records (the master
// address, each machine usage's and each adapter usage's, the file in the owner's checkpoint
// directory), what a restart reserves again from that file, what a failed start leaves (nothing),
// and what the step gives back when it leaves its machines.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqMachine.h"
#include "lib/vip/VantrelVipClient.h"
#include "schedd/ScheddRecords.h"
#include "schedd/steps/StepAddresses.h"
#include "tests/schedd/VipServers.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"

using namespace zqtest;

namespace {

class StepAddresses : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    if (geteuid() != 0) GTEST_SKIP() << "the owner's file is written as the owner: needs root";
    pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    ASSERT_EQ(chmod(cluster.dir().c_str(), 0755), 0);
    home = cluster.dir() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    register_jobstep_records();
    ZqMachine::register_model_kinds();
    // The servers are the test's own (find()); a restart needs their port configured.
    ZqConfigSources src;
    const std::string config = cluster.writeConfig("DROVANE_VIPSERVER_PORT = 1\n");
    src.config_file = config.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
  }
  void TearDown() override {
    if (r) r->rel_stepRef("test");
    if (step) step->rel_ref("test");
    Machine::clear_registry();
    CaptureTest::TearDown();
  }
  std::string logged() {
    std::string all;
    for (const std::string& l : lines()) all += l;
    return all;
  }
  void putFile(const std::string& text) {
    std::ofstream(home + "/ckpt/job/.ckpt_vip.dat", std::ios::trunc) << text;
  }
  void serve(const std::string& network, const std::string& first, int count) {
    ASSERT_TRUE(vips.serve(network, first, count)) << "no server for " << network;
  }
  vipfile::FindServer find() { return vips.find(); }
  int freeOn(const std::string& network) { return vips.freeOn(network); }
  // A parallel step under the product on machines m0..m<n-1>, one node instance and one
  // task instance each. Each machine has an IP usage of its primary adapter (no window) and
  // a usage with a window of a switch adapter on 10.2.0.0/24.
  void makeStep(int machines, int flags = StepVars::DROVANE, int jobType = Step::JOB_PARALLEL) {
    if (r) r->rel_stepRef("test");
    if (step) step->rel_ref("test");
    step = new JobStep;
    step->get_ref("test");
    step->stepId = "h.1.0";
    step->owner = "nobody";
    step->jobType = jobType;
    StepVars& v = step->stepVars();
    v.flags |= flags;
    v.checkpoint = StepVars::CKPT_YES;
    v.ckptDir = (home + "/ckpt").c_str();
    v.rare.make().ckptFile = "job";
    StepNetwork& net = step->network.make();
    net.physnet = "10.1.0.0";
    net.masterAddress = "192.168.9.1";  // the central manager's primary address
    net.virtualNetmask = "255.255.0.0";
    auto* node = new Node;
    auto* master = new Task;
    master->type = Task::MASTER;
    node->addTask(master);
    auto* tasks = new Task;
    tasks->type = Task::PARALLEL;
    tasks->index = 1;
    tasks->instanceCount = 1;
    node->addTask(tasks);
    step->addNode(node);
    for (int k = 0; k < machines; ++k) {
      const std::string name = "m" + std::to_string(k);
      auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(name.c_str()));
      if (m->adapters.list.count == 0) {
        auto* sw = new ZqAdapter;
        sw->name = "sw0";
        sw->interface_address = ("10.2.0." + std::to_string(11 + k)).c_str();
        sw->netmask = "255.255.255.0";
        m->addAdapter(sw);
      }
      NodeMachineUsage* u = node->addMachine(m);
      auto* ip = new ZqAdapterUsage;
      ip->adapterName = "en0";
      ip->address = "192.168.9.1";
      u->addAdapterUsage(ip);
      auto* us = new ZqAdapterUsage;
      us->adapterName = "sw0";
      us->mode = ZqAdapterUsage::MODE_US;
      us->window = 3;
      us->address = ("10.2.0." + std::to_string(11 + k)).c_str();
      // A usage of each instance: the second instance of the machine has the switch usage.
      u->addAdapterUsage(us);
      u->task_count = 1;
    }
    // Two instances per machine: the first has the IP usage, the second the switch usage.
    tasks->instanceCount = 2;
    r = new ScheddStep(step, nullptr);
    r->get_stepRef("test");
  }
  // The record's addresses: master, then per machine its address and its usages'.
  std::string recorded() {
    std::string out = std::string(step->network.view().masterAddress.data()) + " " +
                      step->network.view().virtualNetmask.data();
    UiLink<Node>* nl = nullptr;
    for (Node* n = step->getFirstNode(nl); n; n = step->getNextNode(nl)) {
      Node::MachineList::cursor_t c = nullptr;
      while (auto* a = n->machines.associations.next(c)) {
        out += std::string(" | ") + a->attribute->virtualAddress.data();
        ContextList<ZqAdapterUsage>::cursor_t uc = nullptr;
        for (ZqAdapterUsage* u = a->attribute->adapterUsages.list.next(uc); u;
             u = a->attribute->adapterUsages.list.next(uc))
          out += std::string(" ") + u->virtualAddress.data();
      }
    }
    return out;
  }
  int start() {
    Step::writeLock(step, "test", __LINE__);
    const int rc = stepvip::atStart(r, find());
    Step::unlock(step, "test", __LINE__);
    return rc;
  }
  std::string file() {
    std::ifstream in(home + "/ckpt/job/.ckpt_vip.dat");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  TestCluster cluster;
  viptest::VipServers vips{cluster};
  std::map<std::string, int>& ports = vips.ports;
  passwd* pw = nullptr;
  std::string home;
  Step* step = nullptr;
  ScheddStep* r = nullptr;
};

}  // namespace

// A start takes one address per machine and the master's on the step's network and one per
// machine on the second network, records them, and writes the file as the owner; the step
// gives them all back when it leaves its machines, and a restart reserves the same again.
TEST_F(StepAddresses, AStartRecordsItsAddressesARestartReservesThemAgainTheEndGivesThemBack) {
  serve("10.1.0.0", "10.1.0.1", 8);
  serve("10.2.0.0", "10.2.0.1", 8);
  makeStep(4);
  ASSERT_EQ(start(), 0) << step->getMessages().data();
  EXPECT_EQ(freeOn("10.1.0.0"), 3);
  EXPECT_EQ(freeOn("10.2.0.0"), 4);
  const std::string assigned =
      "10.1.0.5 255.255.255.0 | 10.1.0.1 10.1.0.1 10.2.0.1 | 10.1.0.2 10.1.0.2 10.2.0.2 | 10.1.0.3 10.1.0.3 10.2.0.3 | "
      "10.1.0.4 10.1.0.4 10.2.0.4";
  EXPECT_EQ(recorded(), assigned);
  std::string lines = "ZQ_API_VERSION::version=340\nSTEP_TAVEK::virtual_ip=10.1.0.5\nSTEP::step_vrund_count=4\n";
  for (int k = 0; k < 4; ++k) {
    const std::string a = "10.1.0." + std::to_string(k + 1);
    lines += "STEP_VRUND::virtual_ip=" + a + ":task_instance_count=2\n";
    lines += "TASK_INSTANCE::task_id=" + std::to_string(2 * k) + ":task_instance_adapter_count=1\n";
    lines += "TASK_INSTANCE_ADAPTER::virtual_ip=" + a + "\n";
    lines += "TASK_INSTANCE::task_id=" + std::to_string(2 * k + 1) + ":task_instance_adapter_count=1\n";
    lines += "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0." + std::to_string(k + 1) + "\n";
  }
  EXPECT_EQ(file(), lines);
  struct stat st {};
  ASSERT_EQ(stat((home + "/ckpt/job/.ckpt_vip.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);

  // Which changes of state give them back: only leaving the machines.
  struct Change {
    int from, to;
    bool gives;
  } changes[] = {
      {Step::PENDING, Step::RUNNING, false},
      {Step::RUNNING, Step::VACATE_PENDING, false},
      {Step::IDLE, Step::REMOVED, false},
      {Step::VACATE_PENDING, Step::IDLE, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    stepvip::stepLeaves(r, c.from, c.to, find());
    ASSERT_TRUE(stepvip::waitForReleases("h.1.0", 20000));
    EXPECT_EQ(freeOn("10.1.0.0"), c.gives ? 8 : 3);
    EXPECT_EQ(freeOn("10.2.0.0"), c.gives ? 8 : 4);
  }

  // A restart from the checkpoint: the central manager's copy carries no addresses; they
  // come from the file, and exactly those are reserved and given back again.
  makeStep(4, StepVars::DROVANE | StepVars::RESTART_FROM_CKPT);
  ASSERT_EQ(start(), 0) << step->getMessages().data();
  EXPECT_EQ(recorded(), assigned);
  EXPECT_EQ(freeOn("10.1.0.0"), 3);
  EXPECT_EQ(freeOn("10.2.0.0"), 4);
  stepvip::stepLeaves(r, Step::RUNNING, Step::COMPLETED, find());
  ASSERT_TRUE(stepvip::waitForReleases("h.1.0", 20000));
  EXPECT_EQ(freeOn("10.1.0.0"), 8);
  EXPECT_EQ(freeOn("10.2.0.0"), 8);
}

// A start that cannot be completed refuses the step with its message and keeps nothing
// reserved; a step that needs no addresses takes none and writes no file.
TEST_F(StepAddresses, AFailedStartKeepsNothingAndOnlyCheckpointedParallelStepsTakeAddresses) {
  serve("10.1.0.0", "10.1.0.1", 8);
  serve("10.2.0.0", "10.2.0.1", 8);
  const char* const newStart = "Zorq_schedd: h.1.0: Errors encountered while adding Drovane virtual IP addresses to "
                               "job step.\n";
  const char* const restart = "Zorq_schedd: h.1.0: Errors encountered while adding Drovane virtual IP addresses to "
                              "job step on restart from a checkpoint.\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    int rc;
    const char* message;
    int secondFree = 8;
  } cases[] = {
      {"serial", [&] { makeStep(2, StepVars::DROVANE, Step::JOB_SERIAL); }, 0, ""},
      {"not under the product", [&] { makeStep(2, 0); }, 0, ""},
      {"not checkpointable",
       [&] {
         makeStep(2);
         step->stepVars().checkpoint = StepVars::CKPT_NO;
       },
       0, ""},
      {"more machines than the step's network has addresses", [&] { makeStep(8); }, -1, newStart},
      {"the second network short of addresses",
       [&] {
         std::vector<std::string> got;
         find()("10.2.0.0")->get(5, got, "h.9.0");
         makeStep(4);
       },
       -1, newStart, 3},
      {"no server for the second network",
       [&] {
         makeStep(2);
         ports.erase("10.2.0.0");
       },
       -1, newStart},
      {"the owner cannot make the directory",
       [&] {
         makeStep(2);
         step->stepVars().ckptDir = (cluster.dir() + "/rootonly").c_str();
         mkdir((cluster.dir() + "/rootonly").c_str(), 0755);
       },
       -1, newStart},
      {"no file to restart from", [&] { makeStep(2, StepVars::DROVANE | StepVars::RESTART_FROM_CKPT); }, -1, restart},
      {"no machines", [&] { makeStep(0); }, -1, newStart},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int second = ports["10.2.0.0"];
    c.make();
    EXPECT_EQ(start(), c.rc);
    EXPECT_EQ(std::string(step->getMessages().data()), c.message);
    ports["10.2.0.0"] = second;
    EXPECT_EQ(freeOn("10.1.0.0"), 8);
    EXPECT_EQ(freeOn("10.2.0.0"), c.secondFree);
    EXPECT_EQ(access((home + "/ckpt/job/.ckpt_vip.dat").c_str(), F_OK), -1);
    std::vector<std::string> all;
    for (int i = 1; i <= 8; ++i) all.push_back("10.2.0." + std::to_string(i));
    find()("10.2.0.0")->release(all, "h.9.0");
  }
}

// A restart from a file of another version, or of fewer machines than the step now has, is
// refused; one whose addresses another step holds meanwhile too, and it takes none of them.
TEST_F(StepAddresses, ARestartFromAFileTheStepCannotUseIsRefused) {
  serve("10.1.0.0", "10.1.0.1", 8);
  serve("10.2.0.0", "10.2.0.1", 8);
  makeStep(2);
  ASSERT_EQ(start(), 0);
  const std::string good = file();
  stepvip::giveBack(r, find());
  ASSERT_TRUE(stepvip::waitForReleases("h.1.0", 20000));
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    putFile(t);
  };
  const int restartFlags = StepVars::DROVANE | StepVars::RESTART_FROM_CKPT;
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* logged;
  } cases[] = {
      {"version",
       [&] {
         edited("version=340", "version=339");
         makeStep(2, restartFlags);
       },
       "was created with ZQ_API_VERSION 339.  This Schedd is running 340."},
      {"more machines",
       [&] {
         putFile(good);
         makeStep(3, restartFlags);
       },
       "has vrund count of 2, but this job step has at least 3 machines."},
      {"an address another step holds",
       [&] {
         putFile(good);
         makeStep(2, restartFlags);
         find()("10.2.0.0")->use({"10.2.0.2"}, "h.2.0");
       },
       "10.2.0.2 is held by h.2.0"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(start(), -1);
    EXPECT_NE(std::string(step->getMessages().data()).find("on restart from a checkpoint"), std::string::npos);
    EXPECT_NE(logged().find(c.logged), std::string::npos) << logged();
    EXPECT_EQ(freeOn("10.1.0.0"), 8);
  }
  EXPECT_EQ(freeOn("10.2.0.0"), 7);  // only the other step's
}
