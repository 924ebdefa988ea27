// The virtual interfaces of a step under the checkpoint product, against our interface
// program, in a network namespace of this test's own: brought up and recorded, a program's
// first line taken whatever its exit code, empty output refused, arguments checked before
// anything runs, and at the clean-up exactly the recorded interfaces taken down, also by a
// manager that only has the status file (a recovery).
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/Step.h"
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/StatusMgr.h"
#include "tests/helpers/HelperRun.h"
#include "tests/starter/TestStarter.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"

using namespace startertest;

namespace {

std::string addresses() {
  zqtest::RunResult r = zqtest::runProgram("/usr/sbin/ip", {"-o", "-4", "addr", "show", "dev", "zqph0"});
  return r.out;
}

class VirtualInterfaceTest : public InProcessStarterTest {
 protected:
  static void SetUpTestSuite() {
    // Everything below happens in this process's own network namespace.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_EQ(system("ip link set lo up && ip link add zqph0 type veth peer name zqph1 && ip link set zqph0 up && ip link set zqph1 up"), 0);
  }
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_CKPT);
    start();
    job_ = makeJob(71, 0, Step::JOB_PARALLEL, 1, Status::RUNNING);
    mgr_ = new ParallelMgr(job_);
    mgr_->initializeStatus();
    saved_ = JobMgr::ifcfgProgram;
    JobMgr::ifcfgProgram = zqtest::builtProgram("platform/vesk/vesk-ifcfg");
  }
  void TearDown() override {
    JobMgr::ifcfgProgram = saved_;
    system("ip -4 addr flush dev zqph0");
    InProcessStarterTest::TearDown();
  }
  std::string fake(const std::string& body) {
    const std::string path = cluster_.dir() + "/ifcfg";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // The name, or "error: " and the error's text.
  std::string create(const char* physnet, const char* address) {
    string name;
    try {
      mgr_->createVirtualInterface(string(physnet), string(address), string("255.255.255.0"), name);
    } catch (ZqError* e) {
      string text;
      e->explain(text);
      delete e;
      return std::string("error: ") + text.data();
    }
    return name.data();
  }
  std::string captured() {
    std::string all;
    for (const std::string& l : lines()) all += l;
    return all;
  }
  std::string saved_;
};

}  // namespace

TEST_F(VirtualInterfaceTest, TheProgramsFirstLineNamesTheInterface) {
  struct Case {
    const char* program;  // "" ours
    const char* physnet;
    const char* address;
    const char* result;   // the name, or the start of an error
  };
  const std::string marker = cluster_.dir() + "/ran";
  const Case cases[] = {
      {"", "zqph0", "10.77.0.1", "zqph0:0"},
      {"", "zqph0", "10.77.0.2", "zqph0:1"},
      {"", "zqph0", "10.77.0.1", "zqph0:0"},  // up already: the same alias
      {"echo fake0:7; echo second; exit 5", "zqph0", "10.77.0.9", "fake0:7"},
      {"echo boom >&2; exit 0", "zqph0", "10.77.0.9",
       "error: zorq: 2512-946 Unable to create interface for virtual address 10.77.0.9 on "},
      {"touch ran; echo x0:1", "zqph0", "10.77.0.9;touch ran", "error: zorq: 2512-946"},
      {"touch ran; echo x0:1", "zq ph0", "10.77.0.9", "error: zorq: 2512-946"},
      {"", "nosuch0", "10.77.0.3", "error: zorq: 2512-946"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.address);
    unlink(marker.c_str());
    if (*c.program) JobMgr::ifcfgProgram = fake(std::string("cd ") + cluster_.dir() + "; " + c.program);
    const std::string got = create(c.physnet, c.address);
    EXPECT_EQ(got.compare(0, strlen(c.result), c.result), 0) << got;
    EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the program ran with an unchecked argument";
    JobMgr::ifcfgProgram = zqtest::builtProgram("platform/vesk/vesk-ifcfg");
  }
  EXPECT_NE(captured().find("vesk-ifcfg: boom"), std::string::npos) << captured();
  const std::string up = addresses();
  EXPECT_NE(up.find("10.77.0.1/24"), std::string::npos) << up;
  EXPECT_NE(up.find("zqph0:1"), std::string::npos) << up;
}

TEST_F(VirtualInterfaceTest, OnlyTheRecordedInterfacesAreTakenDownAlsoInRecovery) {
  for (const char* a : {"10.78.0.1", "10.78.0.2"}) {
    string name(create("zqph0", a).c_str());
    mgr_->statusMgr()->vipInterfaceMounted(name);
  }
  // One that is not the step's.
  ASSERT_EQ(system("ip addr add 10.79.0.50/24 dev zqph0 label zqph0:9"), 0);
  // A recovery: a new manager knows the step's interfaces from its status file only.
  dropStep();
  job_ = makeJob(71, 0, Step::JOB_PARALLEL, 1, Status::RUNNING);
  mgr_ = new ParallelMgr(job_);
  mgr_->initializeStatus();
  mgr_->statusMgr()->restore();
  ASSERT_EQ(mgr_->statusMgr()->interfacesMounted, 1);
  ASSERT_EQ(mgr_->statusMgr()->interfaceNames.size(), 2);
  mgr_->unmountVirtualInterfaces();
  const std::string up = addresses();
  EXPECT_EQ(up.find("10.78.0.1/"), std::string::npos) << up;
  EXPECT_EQ(up.find("10.78.0.2/"), std::string::npos) << up;
  EXPECT_NE(up.find("10.79.0.50/24"), std::string::npos) << up;
  EXPECT_EQ(mgr_->statusMgr()->interfacesMounted, 0);
  EXPECT_NE(captured().find("CKPT: removeVirtualInterface successfully unmounted zqph0:0."), std::string::npos);
}

// After the prologs each machine brings up its own addresses of the step: the master node the
// step's master address, every machine its task address, once each, then its adapters'
// addresses on their own networks; a restart from the checkpoint only the adapters'. The first
// failure ends the step with the program's error, what came up before stays recorded.
TEST_F(VirtualInterfaceTest, EachMachineMountsItsOwnAddressesOfTheStep) {
  ASSERT_EQ(system("ip addr add 10.80.0.1/24 dev zqph0 && ip addr add 10.81.0.1/24 dev zqph1"), 0);
  const std::string host = localOfficialHostname();
  auto* local = dynamic_cast<ZqMachine*>(Machine::get_machine(host.c_str()));
  ASSERT_NE(local, nullptr);
  if (local->adapters.list.count == 0) {
    auto* sw = new ZqAdapter;
    sw->name = "sw0";
    sw->interface_address = "10.81.0.1";
    sw->netmask = "255.255.255.0";
    local->addAdapter(sw);
  }
  struct Case {
    const char* name;
    int flags;
    bool master;           // this machine is the step's first
    const char* program;   // "" ours
    int rc;
    std::vector<std::string> up;    // addresses up afterwards, in this order of recording
    std::vector<std::string> down;  // addresses not up
  } cases[] = {
      {"master node", StepVars::DROVANE, true, "", 0, {"10.80.0.100", "10.80.0.101", "10.81.0.101"}, {}},
      {"restart", StepVars::DROVANE | StepVars::RESTART_FROM_CKPT, true, "", 0, {"10.81.0.101"},
       {"10.80.0.100", "10.80.0.101"}},
      {"other node", StepVars::DROVANE, false, "", 0, {"10.80.0.101", "10.81.0.101"}, {"10.80.0.100"}},
      {"not under the product", 0, true, "", 0, {}, {"10.80.0.100", "10.80.0.101", "10.81.0.101"}},
      {"the program prints nothing", StepVars::DROVANE, true, "echo nothing here >&2", 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dropStep();
    freshStartd();
    job_ = makeJob(72, 0, Step::JOB_PARALLEL, 1, Status::PENDING, c.flags);
    UiLink<Step>* link = nullptr;
    Step* step = job_->getFirstJobStep(link);
    step->stepVars().checkpoint = StepVars::CKPT_YES;
    StepNetwork& net = step->network.make();
    net.physnet = "10.80.0.0";
    net.masterAddress = "10.80.0.100";
    net.virtualNetmask = "255.255.255.0";
    if (!c.master) {
      // Another machine is the step's first.
      step->machines.associations.insert_first(new Step::MachineList::AttributedAssociation(
          dynamic_cast<ZqMachine*>(Machine::get_machine("elsewhere.example"))));
    }
    UiLink<Node>* nl = nullptr;
    Node* node = step->getFirstNode(nl);
    auto* tasks = new Task;
    tasks->type = Task::PARALLEL;
    tasks->index = 1;
    tasks->instanceCount = 2;
    node->addTask(tasks);
    NodeMachineUsage* u = node->addMachine(local);
    u->virtualAddress = "10.80.0.101";
    auto* ip = new ZqAdapterUsage;  // the task's IP usage: the machine's own address
    ip->adapterName = "en0";
    ip->virtualAddress = "10.80.0.101";
    u->addAdapterUsage(ip);
    auto* us = new ZqAdapterUsage;
    us->adapterName = "sw0";
    us->window = 2;
    us->address = "10.81.0.1";
    us->virtualAddress = "10.81.0.101";
    u->addAdapterUsage(us);
    mgr_ = new ParallelMgr(job_);
    mgr_->initializeStatus();
    if (*c.program) JobMgr::ifcfgProgram = fake(c.program);
    EXPECT_EQ(dynamic_cast<ParallelMgr*>(mgr_)->mountVirtualInterfaces(), c.rc);
    JobMgr::ifcfgProgram = zqtest::builtProgram("platform/vesk/vesk-ifcfg");
    const std::string up = zqtest::runProgram("/usr/sbin/ip", {"-o", "-4", "addr", "show"}).out;
    for (const std::string& a : c.up) EXPECT_NE(up.find(a + "/24"), std::string::npos) << a << "\n" << up;
    for (const std::string& a : c.down) EXPECT_EQ(up.find(a + "/"), std::string::npos) << a << "\n" << up;
    EXPECT_EQ(mgr_->statusMgr()->interfaceNames.size(), static_cast<int>(c.up.size()));
    if (c.rc != 0) {
      EXPECT_NE(captured().find("2512-946 Unable to create interface for virtual address 10.80.0.100"),
                std::string::npos) << captured();
      EXPECT_NE(captured().find("nothing here"), std::string::npos) << captured();
    }
    mgr_->unmountVirtualInterfaces();
    const std::string after = zqtest::runProgram("/usr/sbin/ip", {"-o", "-4", "addr", "show"}).out;
    for (const std::string& a : c.up) EXPECT_EQ(after.find(a + "/"), std::string::npos) << a;
  }
}
