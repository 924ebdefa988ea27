// Notices to a running step's starter: preemption in place, the spool move, limits and the
// job query, through the program.
#include <signal.h>
#include <unistd.h>

#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "tests/starter/StarterFixture.h"
#include "zqapi/store/StatusFile.h"
#include "zqapi/util/HostName.h"

using namespace startertest;

namespace {

// The constructor runs during static initialization, so the shared records are registered before
// any test routes or decodes an element.
struct Records {
  Records() { register_shared_records(); }
} records_once;

// SetUp leaves a started step that has reported READY, with the number of reports so far as a
// baseline. Each test then sends one kind of message to the starter's pid and checks only what
// follows that baseline.
class StepNoticeTest : public StarterFixture {
 protected:
  // A step set up and waiting under a starter that has its job manager.
  void SetUp() override {
    StarterFixture::SetUp();
    ASSERT_TRUE(user_.ok) << "cannot create a test user";
    startFakeStartd();
    Job* job = makeWaitingStep(41, user_, 1, Status::RUNNING);
    // Copied into a std::string while the job is still held, so the id stays valid after rel_ref
    // below.
    id_ = job->name.data() + std::string(".0");
    startd_->setJob(job);
    job->rel_ref("test");
    ASSERT_TRUE(startStarter({"-p", "192", "-s", id_}, writeConfig()));
    ASSERT_TRUE(zqtest::within(20, [&] { return startd_->lastState() == Status::READY; })) << log();
    // Taken only once READY is the last state, so the set-up's own reports stay out of states()
    // and of the waitFor counts.
    ready_reports_ = startd_->count(63);
  }
  // The states reported after the step became ready.
  std::vector<int> states() {
    std::vector<int> out;
    int seen = 0;
    // The short circuit lets seen count 63s alone: with a baseline of 3, the fourth such report is
    // the first one returned.
    for (const Received& r : startd_->received())
      if (r.number == 63 && ++seen > ready_reports_) out.push_back(r.state);
    return out;
  }
  ScratchUser user_;
  std::string id_;
  int ready_reports_ = 0;
};

}  // namespace

TEST_F(StepNoticeTest, PreemptTwiceThenResumeRestoresTheFirstStatus) {
  ASSERT_TRUE(FakeStartd::sendBare(cluster_.comm(), starter_->pid(), 95));
  // Waiting here makes sure the first 95 has taken effect before the second is sent.
  ASSERT_TRUE(startd_->waitFor(63, 10, ready_reports_ + 1));
  ASSERT_TRUE(FakeStartd::sendBare(cluster_.comm(), starter_->pid(), 95));
  ASSERT_TRUE(FakeStartd::sendBare(cluster_.comm(), starter_->pid(), 96));
  ASSERT_TRUE(startd_->waitFor(63, 10, ready_reports_ + 2));
  // The second 95 adds no report of its own, and a single 96 undoes both.
  EXPECT_EQ(states(), (std::vector<int>{Status::PREEMPTED, Status::READY}));
  EXPECT_TRUE(starter_->running());
}

TEST_F(StepNoticeTest, SpoolMoveIsAnsweredAndKeptInTheStatusFile) {
  auto s = FakeStartd::openTo(cluster_.comm(), starter_->pid(), 156);
  ASSERT_NE(s, nullptr);
  string host = "newschedd.example";
  ASSERT_TRUE(s->route(host) && s->endofrecord(1));
  // The answer comes back on the same stream, so it must be switched to decoding after the record
  // is ended.
  s->decode();
  int answer = 0;
  ASSERT_TRUE(s->route(answer));
  EXPECT_EQ(answer, 1);
  // Read straight after the answer, without polling: the starter has to store the host before it
  // replies.
  StatusFile file(string((cluster_.dir() + "/execute").c_str()), string(id_.c_str()));
  SimpleVector<string> hosts(0, 1);
  ASSERT_EQ(file.restore(107, &hosts), StatusFile::OK);
  ASSERT_EQ(hosts.size(), 1);
  EXPECT_STREQ(hosts[0].data(), "newschedd.example");
}

TEST_F(StepNoticeTest, AHardLimitRemovesTheStepWithTheReceivedValues) {
  auto s = FakeStartd::openTo(cluster_.comm(), starter_->pid(), 78);
  ASSERT_NE(s, nullptr);
  int type = 2;  // hard wall clock
  ZqLimit limit(18);
  limit.hard = 60;
  limit.soft = 30;
  Element* e = &limit;
  ASSERT_TRUE(s->route(type) && Element::route_element(*s, e) && s->endofrecord(1));
  EXPECT_EQ(exitCode(), 0);
  // Also guards back() below, which would be undefined on an empty list.
  ASSERT_EQ(states(), (std::vector<int>{Status::REMOVED}));
  // Takes the newest message of whatever number, so the REMOVED report must be the last one sent.
  Received last = startd_->received().back();
  EXPECT_NE(last.message.find("Hard wall clock limit exceeded. Soft limit 30, Hard limit 60"),
            std::string::npos)
      << last.message;
}

TEST_F(StepNoticeTest, TheJobQueryIsAnsweredWithTheJobAndItsEnd) {
  auto s = FakeStartd::openTo(cluster_.comm(), starter_->pid(), 31);
  ASSERT_NE(s, nullptr);
  auto* parms = new QueryParms;
  Element* p = parms;
  ASSERT_TRUE(Element::route_element(*s, p) && s->endofrecord(1));
  Element::free_elem(parms);
  s->decode();
  s->setRouteFlag(0x5100001f);
  Element* job = nullptr;
  // Starts from null: decoding supplies the object, and the test frees it.
  ASSERT_TRUE(Element::route_decode(*s, job));
  ASSERT_NE(dynamic_cast<Job*>(job), nullptr);
  EXPECT_STREQ(static_cast<Job*>(job)->name.data(),
               (std::string(localOfficialHostname()) + ".41").c_str());
  Element::free_elem(job);
  // A second element follows the job, an integer 9 that closes the reply.
  Element* end = nullptr;
  ASSERT_TRUE(Element::route_decode(*s, end));
  int nine = 0;
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->to_int(nine));
  EXPECT_EQ(nine, 9);
  Element::free_elem(end);
}

// Uses the plain fixture because StepNoticeTest's SetUp would start a step that is not MPICH.
TEST_F(StarterFixture, AnMpichStepLearnsWhereItsMasterStarterListens) {
  startFakeStartd();
  ScratchUser user;
  ASSERT_TRUE(user.ok) << "cannot create a test user";
  Job* job = makeWaitingStep(42, user, 1, Status::READY, StepVars::MPICH);
  std::string id = job->name.data() + std::string(".0");
  startd_->setJob(job);
  job->rel_ref("test");
  ASSERT_TRUE(startStarter({"-p", "192", "-s", id}, writeConfig()));
  ASSERT_TRUE(waitLog("Launching MPICH job manager"));
  ASSERT_TRUE(zqtest::within(20, [&] { return startd_->lastState() == Status::READY; })) << log();
  auto s = FakeStartd::openTo(cluster_.comm(), starter_->pid(), 163);
  ASSERT_NE(s, nullptr);
  int port = 4711;
  string host = "localhost";
  // The port goes before the host, though the log line names the host first.
  ASSERT_TRUE(s->route(port) && s->route(host) && s->endofrecord(1));
  EXPECT_TRUE(waitLog("Mpich Master Host Name is localhost , master_port number 4711."));
}
