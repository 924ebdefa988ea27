// The real Zorq_starter brings up the virtual interfaces of a parallel step under the
// checkpoint product on its machine and, killed with SIGKILL, leaves them to the starter
// started again for the step (-r), which takes down exactly those. Everything runs in this
// test's own network and mount namespaces: our interface program stands at the product's
// path there only.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "tests/helpers/HelperRun.h"
#include "tests/starter/StarterFixture.h"
#include "zqapi/util/HostName.h"

using namespace startertest;

namespace {

class InterfacesOfAKilledStarter : public StarterFixture {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) GTEST_SKIP() << "brings interfaces up: needs root";
    register_shared_records();
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("zqlibexec", "/usr/libexec", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    const std::string ours = zqtest::builtProgram("platform/vesk/vesk-ifcfg");
    ASSERT_EQ(system(("cp " + ours + " /usr/libexec/vesk-ifcfg").c_str()), 0);
    ASSERT_EQ(system("ip link set lo up && ip link add zqph0 type veth peer name zqph1 && ip link set zqph0 up && "
                     "ip addr add 10.82.0.1/24 dev zqph0"),
              0);
  }
  static std::string up() { return zqtest::runProgram("/usr/sbin/ip", {"-o", "-4", "addr", "show"}).out; }
};

}  // namespace

TEST_F(InterfacesOfAKilledStarter, TheRecoveryTakesDownWhatTheKilledStarterBroughtUp) {
  ScratchUser user;
  ASSERT_TRUE(user.ok);
  startFakeStartd();
  const std::string host = localOfficialHostname();
  Job* job = makeJob(14, 0, Step::JOB_PARALLEL, 1, Status::RUNNING, StepVars::DROVANE);
  setOwner(job, user);
  UiLink<Step>* link = nullptr;
  Step* step = job->getFirstJobStep(link);
  step->stepVars().checkpoint = StepVars::CKPT_YES;
  StepNetwork& net = step->network.make();
  net.physnet = "10.82.0.0";
  net.masterAddress = "10.82.0.100";
  net.virtualNetmask = "255.255.255.0";
  // Another machine is the step's first (its master node); this one runs one task.
  step->machines.associations.insert_first(new Step::MachineList::AttributedAssociation(
      dynamic_cast<ZqMachine*>(Machine::get_machine("master.example"))));
  UiLink<Node>* nl = nullptr;
  Node* node = step->getFirstNode(nl);
  auto* tasks = new Task;
  tasks->type = Task::PARALLEL;
  tasks->index = 1;
  node->addTask(tasks);
  node->addMachine(dynamic_cast<ZqMachine*>(Machine::get_machine(host.c_str())))->virtualAddress = "10.82.0.51";
  startd_->setJob(job);
  job->rel_ref("test");
  const std::string config = writeConfig("STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
  const std::string id = step->id().data();

  ASSERT_TRUE(startStarter({"-p", "192", "-s", id}, config));
  ASSERT_TRUE(waitLog("CKPT: createVirtualInterface successfully mounted zqph0:0.", 60)) << log();
  ASSERT_NE(up().find("10.82.0.51/24"), std::string::npos) << up();
  EXPECT_EQ(up().find("10.82.0.100/"), std::string::npos) << "the master's address is not this machine's";
  ASSERT_TRUE(starter_->signal(SIGKILL));
  EXPECT_EQ(starter_->waitExit(20) >= 0, true);
  ASSERT_NE(up().find("10.82.0.51/24"), std::string::npos);

  ASSERT_TRUE(startStarter({"-p", "192", "-r", "-s", id}, config));
  EXPECT_EQ(exitCode(60), 0) << log();
  EXPECT_EQ(up().find("10.82.0.51/"), std::string::npos) << up() << log();
  EXPECT_NE(log().find("CKPT: removeVirtualInterface successfully unmounted zqph0:0."), std::string::npos) << log();
  EXPECT_NE(up().find("10.82.0.1/24"), std::string::npos) << "the machine's own address went too";
}
