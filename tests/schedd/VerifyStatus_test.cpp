// The verification of a step with its machines, in the job queue daemon object of the test's
// process, by the step's state: a step back in the queue is reported vacated, an ended one
// reported again with its end (Not Run has no report of its own), and any other asks its
// machines to verify it (job command 55 down the fan-out to the test node on 127.0.0.2), one
// order at a time per machine.
#include <gtest/gtest.h>

#include "lib/model/Step.h"
#include "tests/schedd/InProcessSchedd.h"
#include "tests/zqapi/log/Capture.h"

using namespace dispatchtest;

namespace {

class VerifyStatus : public InProcessSchedd {
 protected:
  void SetUp() override {
    InProcessSchedd::SetUp();
    out = new CaptureObj;
    printer = new Printer(out, D_ALWAYS | D_SCHEDD);
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  void TearDown() override {
    InProcessSchedd::TearDown();
    Printer::setDefPrinter(nullptr);
    printer->rel_ref();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(out->mu);
    return out->lines;
  }
  CaptureObj* out = nullptr;
  Printer* printer = nullptr;
};

TEST_F(VerifyStatus, EachStateIsVerifiedItsOwnWay) {
  struct Case {
    int state;
    const char* report;  // what the central manager hears; null: nothing
    int verifies;        // job commands 55 the node gets
  } cases[] = {
      {Step::IDLE, "reports status (Vacated) to CM", 0},
      {Step::COMPLETED, "reports status (Completed) to CM", 0},
      {Step::REMOVED, "reports status (Removed) to CM", 0},
      {Step::NOT_RUN, nullptr, 0},
      {Step::RUNNING, nullptr, 1},
      {Step::PENDING, nullptr, 1},
  };
  start();
  int verifies = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(Step::stateName(k.state));
    ScheddStep* r = stepIn(k.state, {nodeName(0)});
    const size_t before = lines().size();
    Step::writeLock(r->step(), "test", __LINE__);
    daemon->verifyJobStatus(r);
    Step::unlock(r->step(), "test", __LINE__);
    verifies += k.verifies;
    EXPECT_TRUE(within(20, [&] { return commandsGot(55) == verifies; }));
    std::vector<std::string> said = lines();
    said.erase(said.begin(), said.begin() + static_cast<long>(before));
    EXPECT_TRUE(contains(said, "verifyJobStatus: Verifying status of step " + std::string(r->id().data())));
    if (k.report)
      EXPECT_TRUE(contains(said, k.report));
    else
      EXPECT_FALSE(contains(said, "to CM. # of machines"));
    EXPECT_EQ(state(r), k.state) << "the verification changes no state";
    r->rel_stepRef("test");
  }
}

// A machine is marked while a verify order to it is under way; a second verification then
// sends it nothing. Once the order has ended the mark goes and the next one reaches it.
TEST_F(VerifyStatus, ASecondVerifyWaitsForTheFirstToEnd) {
  start();
  ScheddStep* r = stepIn(Step::RUNNING, {nodeName(0)});
  auto queued = [&] {
    Step::readLock(r->step(), "test", __LINE__);
    const bool q = (r->machineFlags[0] & ScheddStep::VERIFY_QUEUED) != 0;
    Step::unlock(r->step(), "test", __LINE__);
    return q;
  };
  // Under the step's lock the order cannot have ended yet.
  Step::writeLock(r->step(), "test", __LINE__);
  daemon->verifyJobStatus(r);
  EXPECT_TRUE(r->machineFlags[0] & ScheddStep::VERIFY_QUEUED);
  daemon->verifyJobStatus(r);
  Step::unlock(r->step(), "test", __LINE__);
  EXPECT_TRUE(within(20, [&] { return commandsGot(55) == 1 && !queued(); }));
  EXPECT_TRUE(contains(lines(), "previous verify request still queued to " + nodeName(0)));
  Step::writeLock(r->step(), "test", __LINE__);
  daemon->verifyJobStatus(r);
  Step::unlock(r->step(), "test", __LINE__);
  EXPECT_TRUE(within(20, [&] { return commandsGot(55) == 2 && !queued(); }));
  EXPECT_TRUE(within(20, [&] { return quiet(); }));
  r->rel_stepRef("test");
}

}  // namespace
