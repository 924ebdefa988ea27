// The fair-share usage of a step that ends, in the job queue daemon object of the test's
// process: with fair share on, a completed step's processor time is added to the daemon's
// table under its owner; a vacated step's last dispatch is added for the steps that take it;
// with fair share off nothing is kept.
#include <gtest/gtest.h>

#include "lib/model/FairShare.h"
#include "schedd/dispatch/StatusUpdate.h"
#include "schedd/steps/StepCompletion.h"
#include "schedd/steps/StopSteps.h"
#include "tests/schedd/InProcessSchedd.h"

using namespace dispatchtest;

namespace {

class FairShareUsage : public InProcessSchedd {
 protected:
  void TearDown() override {
    FairShare::isOn = false;
    InProcessSchedd::TearDown();
  }
  // The owner's processor seconds in the daemon's table; -1 without a record.
  double ownerCpu() {
    FairShareHashtable* t = daemon->fairShareHashtable;
    t->writeLock("test");
    double cpu = -1;
    for (auto& node : t->records())
      if (node.value && std::string(node.value->name().data()) == "owner") cpu = node.value->cpu();
    t->releaseLock("test");
    return cpu;
  }
};

TEST_F(FairShareUsage, AnEndedStepsUsageIsKeptUnderItsOwner) {
  struct Case {
    const char* what;
    bool on;
    bool vacate;
    int jobType;
    double cpu;  // the owner's seconds afterwards, -1 for none
  } cases[] = {
      {"completed, fair share on", true, false, Step::JOB_SERIAL, 5},
      {"completed, fair share off", false, false, Step::JOB_SERIAL, -1},
      {"vacated, a step of the kind charged", true, true, Step::JOB_GRALLIX, 5},
      {"vacated, a serial step", true, true, Step::JOB_SERIAL, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start();
    FairShare::isOn = k.on;
    ScheddStep* r = stepIn(Step::RUNNING, {nodeName(1)});
    Step::writeLock(r->step(), "test", __LINE__);
    r->step()->owner = "owner";
    r->step()->jobType = k.jobType;
    r->startTime = 1700000200;
    DispatchUsage used;
    used.stepUserTime = 4000000;
    used.stepSystemTime = 1000000;
    ASSERT_TRUE(status_update::takeUsage(r, r->machines[0], used));
    // A step completes once its machine has (its code 11 takes it off the machine's queue).
    if (!k.vacate) dispatch::requeueIndex(r, 0, Status::COMPLETED);
    int rc = k.vacate ? stop::vacateStep(*daemon, r) : completion::completeStep(*daemon, r, Step::COMPLETED);
    Step::unlock(r->step(), "test", __LINE__);
    EXPECT_GE(rc, 0);
    if (rc > 0) daemon->stepEnded(r);
    // A vacate ends once the machine's failure report is in.
    EXPECT_TRUE(within(30, [&] { return quiet() && state(r) != Step::VACATE_PENDING; }));
    EXPECT_DOUBLE_EQ(ownerCpu(), k.cpu);
    r->rel_stepRef("test");
  }
}

}  // namespace
