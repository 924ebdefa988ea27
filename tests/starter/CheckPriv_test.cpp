// The privilege check of a step's standard files: run as the job's owner (a user this test
// makes), its exit judged as the set-up chain says. The check program is a stand-in script
// named by CHECKPRIV_PROGRAM.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "lib/thread/Clock.h"
#include "lib/thread/SingleThread.h"
#include "lib/thread/Timer.h"

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "starter/JobMgr.h"
#include "starter/StatusMgr.h"
#include "tests/starter/FakeStartd.h"
#include "tests/starter/TestStarter.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"

using namespace startertest;

namespace {

// One user per test process: ctest runs the cases of this file side by side.
const std::string& userName() {
  static const std::string name = "zqcheckpriv" + std::to_string(getpid());
  return name;
}
#define kUser userName()

class CheckPrivTest : public InProcessStarterTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_STARTER);
    ASSERT_TRUE(cluster_.ready()) << cluster_.error();
    // A run that was killed may have left its user behind.
    if (system((std::string("userdel ") + kUser + " 2>/dev/null").c_str()) != 0) {
    }
    ASSERT_EQ(userDb("useradd -M -N -s /bin/false", kUser), 0);
    struct passwd* pw = getpwnam(kUser.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The user must reach the stand-in and the directory it writes to.
    chmod(cluster_.dir().c_str(), 0755);
    out_ = cluster_.dir() + "/out";
    mkdir(out_.c_str(), 0777);
    chmod(out_.c_str(), 0777);
    start("CHECKPRIV_PROGRAM = " + cluster_.dir() + "/check\n");
  }
  void TearDown() override {
    InProcessStarterTest::TearDown();
    userDb("userdel", kUser);
  }
  // The stand-in: records who it runs as, says something on standard error and ends as told.
  void standIn(const std::string& ending) {
    std::ofstream(cluster_.dir() + "/check")
        << "#!/bin/sh\nid -u > " << out_ << "/uid\nid -G > " << out_ << "/groups\necho \"$3: "
        << "No such file or directory (2)\" >&2\n" << ending << "\n";
    chmod((cluster_.dir() + "/check").c_str(), 0755);
  }
  // A serial step of the test user with its standard files named.
  void makeStep(int uid, int gid, const char* user) {
    job_ = makeJob(31, 0, Step::JOB_SERIAL, 1, Status::PENDING);
    job_->credential().uid = uid;
    job_->credential().gid = gid;
    job_->credential().userName = user;
    UiLink<Step>* link = nullptr;
    StepVars& v = job_->getFirstJobStep(link)->stepVars();
    v.initialDir = out_.c_str();
    v.input = "/nonexistent/in";
    v.output = "out.txt";
    v.error = "err.txt";
    mgr_ = new SerialMgr(job_);
    v.executable = "/bin/true";
    mgr_->initializeStatus();
  }
  // Runs the check on the dispatcher; its answer.
  int check() {
    int rc = -1;
    // The step ends in every case: rejected, or its program run to its end.
    Driver d([&] { rc = mgr_->runCheckPriv(); }, [&] { return !starter_->exits.empty(); });
    d.run();
    return rc;
  }
  // The check's verdict: the ready report, or the end of the step.
  Received verdict() {
    std::vector<Received> got = startd_->received();
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if (it->number == 63) return *it;
    return Received{};
  }

  std::string out_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace

TEST_F(CheckPrivTest, APassingCheckRunsAsTheOwnerAndMakesTheStepReady) {
  standIn("exit 0");
  makeStep(static_cast<int>(uid_), static_cast<int>(gid_), kUser.c_str());
  // The starter runs with groups of its own, which the check must not keep.
  gid_t saved[64];
  int nsaved = getgroups(64, saved);
  gid_t mine[] = {0, 4};
  ASSERT_EQ(setgroups(2, mine), 0);
  EXPECT_EQ(check(), 0);
  if (nsaved >= 0) setgroups(static_cast<size_t>(nsaved), saved);
  int ready = 0;
  for (const Received& r : startd_->received())
    if (r.number == 63 && r.state == Status::READY) ++ready;
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(zqtest::readFile(out_ + "/uid"), std::to_string(uid_) + "\n");
  // Only the user's own groups, none of root's.
  EXPECT_EQ(zqtest::readFile(out_ + "/groups"), std::to_string(gid_) + "\n");
  EXPECT_NE(mgr_->checkPrivOutput().data(), nullptr);
  EXPECT_NE(std::string(mgr_->checkPrivOutput().data()).find("out.txt: No such file"),
            std::string::npos);
}

TEST_F(CheckPrivTest, EachFailingExitRejectsTheStepWithItsMessage) {
  struct Case {
    const char* ending;
    const char* message;
  };
  const Case cases[] = {
      {"exit 255", "Cannot open stdin file. out.txt: No such file or directory (2)"},
      {"exit 254", "Cannot open stdout file. out.txt: No such file or directory (2)"},
      {"exit 253", "Cannot open stderr file."},
      {"exit 1", "Cannot set user credentials."},
      {"exit 7", "Unable to validate privileges for stdio."},
      {"kill -9 $$", "Unable to validate privileges for stdio."},
  };
  for (const Case& c : cases) {
    standIn(c.ending);
    makeStep(static_cast<int>(uid_), static_cast<int>(gid_), kUser.c_str());
    check();
    Received r = verdict();
    EXPECT_EQ(r.state, Status::REJECTED) << c.ending;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.ending << ": " << r.message;
    EXPECT_EQ(starter_->exits, std::vector<int>{0}) << c.ending;
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

TEST_F(CheckPrivTest, NothingRunsForRootOrForAnOwnerThisMachineDoesNotKnow) {
  struct Case {
    int uid;
    int gid;
    const char* user;
    const char* message;
  };
  const Case cases[] = {
      {0, 0, "root", "Cannot run a job for root, uid=0, gid=0."},
      // Either id of root is enough to refuse the job.
      {0, static_cast<int>(gid_), kUser.c_str(), "Cannot run a job for root, uid=0, gid="},
      {static_cast<int>(uid_), 0, kUser.c_str(), "Cannot run a job for root, uid="},
      {static_cast<int>(uid_) + 1, static_cast<int>(gid_), kUser.c_str(), "Uid cannot be verified"},
      {static_cast<int>(uid_), static_cast<int>(gid_), "zqnosuchuser", "Uid cannot be verified"},
  };
  standIn("exit 0");
  for (const Case& c : cases) {
    unlink((out_ + "/uid").c_str());
    makeStep(c.uid, c.gid, c.user);
    EXPECT_EQ(check(), 1) << c.user;
    Received r = verdict();
    EXPECT_EQ(r.state, Status::REJECTED) << c.user;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_NE(access((out_ + "/uid").c_str(), F_OK), 0) << "the check ran for " << c.user;
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

// A check that never ends (it waits on a FIFO, a hung file system ...) cannot hold the step:
// it leads its own process group, so a remove order reaches it and whatever it started, and
// past its deadline it is killed and the step rejected.
TEST_F(CheckPrivTest, AHangingCheckEndsByAnOrderOrByItsDeadline) {
  struct Case {
    const char* what;
    bool order;  // a remove order, else the deadline
    int state;
    const char* message;
  };
  const Case cases[] = {
      {"remove order", true, Status::REMOVED, "Received remove order"},
      {"deadline", false, Status::REJECTED, "Unable to validate privileges for stdio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The check and a child of its own wait for ever; neither closes standard error.
    standIn("sleep 100000 &\necho $! > " + out_ + "/child\nwait");
    unlink((out_ + "/child").c_str());
    makeStep(static_cast<int>(uid_), static_cast<int>(gid_), kUser.c_str());
    auto* clock = new FakeClock;
    Clock::install(clock);
    std::atomic<bool> stop{false}, overdue{false};
    std::thread ticker([&] {
      while (!stop) {
        if (overdue.exchange(false)) clock->advance(JobMgr::CHECK_PRIV_MS);
        clock->advance(20);
        usleep(5000);
      }
    });
    pid_t child = 0;
    Driver d([&] { mgr_->runCheckPriv(); },
             [&] {
               if (child == 0) {
                 const std::string text = zqtest::readFile(out_ + "/child");
                 if (!text.empty() && text.back() == '\n') {
                   child = std::stoi(text);
                   if (c.order)
                     mgr_->removeOrder();
                   else
                     overdue = true;
                 }
               }
               return !starter_->exits.empty();
             });
    d.max_polls_ = 1500;
    d.run();
    stop = true;
    ticker.join();
    Clock::install(nullptr);
    delete clock;
    ASSERT_GT(child, 0) << "the check did not start";
    EXPECT_EQ(starter_->exits, std::vector<int>{0}) << "the step did not end";
    Received r = verdict();
    EXPECT_EQ(r.state, c.state);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    // What the check started went with it.
    EXPECT_TRUE(zqtest::within(10, [&] { return !zqtest::running(child); }))
        << "the check's child " << child << " outlived the step";
    if (child > 0) kill(child, SIGKILL);
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}
