// The job queue daemon's trees and spool files in the test's process: references held by
// the runtime records, insertion of all of a job or nothing, deletion, the per-state
// counters, executables received all or none and never through a planted link, and the
// removal of a job's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "schedd/daemon/ZmDaemon.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/ZqError.h"

namespace {

// Drives one ZmDaemon per test in the test's own process, over a temporary spool that a freshly
// written configuration names. Tests build jobs with job(), which takes a reference and records
// the job for clean-up, and then hand them to the daemon. They check the outcome from two sides:
// the trees, counters and reference counts of the daemon, and the files that file() and exists()
// find in the spool. Each look-up that returns a step or job adds a reference which the test must
// release. TearDown takes the jobs out of the daemon before deleting it.
class Trees : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_trees_XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    spool = dir + "/spool";
    mkdir(spool.c_str(), 0755);
    std::string conf = dir + "/Zorq_config";
    std::ofstream(conf) << "MACHINE_LIST = localhost\nSPOOL = " << spool << "\n";
    ZqConfigSources src;
    src.config_file = conf.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    daemon = new ZmDaemon(1);
    daemon->init_spool();
    ZqError* e = daemon->createJobQueue();
    ASSERT_EQ(e, nullptr);
  }
  void TearDown() override {
    // Runs for jobs that were never inserted or are already deleted too, as deleteJob does nothing
    // for those. The release pairs with the get_ref in job().
    for (Job* j : jobs) {
      daemon->deleteJob(j);
      j->rel_ref("test");
    }
    delete daemon;
    (void)system(("rm -rf " + dir).c_str());
  }
  // A negative key means the key equals the number: job(3, 2) is named h.3, has key 3 and steps
  // h.3.0 and h.3.1, while job(1, 1, 7) is again named h.1 but has key 7. The job is not queued
  // until a test calls insertJob.
  Job* job(int number, int steps, int key = -1) {
    auto* j = new Job;
    j->get_ref("test");
    j->number = number;
    j->jobQueueKey = key < 0 ? number : key;
    j->name = string(("h." + std::to_string(number)).c_str());
    for (int i = 0; i < steps; ++i) {
      auto* s = new Step;
      s->stepId = string((std::string(j->name.data()) + "." + std::to_string(i)).c_str());
      j->addStep(s);
    }
    jobs.push_back(j);
    return j;
  }
  // Steps count from 0 in the job's list order. The link carries the position from call to call,
  // and n must be below the number of steps, as the walk does not check for the end.
  Step* step(Job* j, int n) {
    UiLink<Step>* link = nullptr;
    Step* s = j->getFirstJobStep(link);
    while (n-- > 0) s = j->getNextJobStep(link);
    return s;
  }
  // The key is padded to six digits, so file(9, "ickpt.0") ends in /job000009.ickpt.0.
  std::string file(int key, const std::string& kind) {
    char buf[32];
    snprintf(buf, sizeof buf, "/job%06d.", key);
    return spool + buf + kind;
  }
  // lstat does not follow links, so a link counts as existing even when its target is gone.
  bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }

  std::string dir, spool;
  // Null until SetUp gets that far, which keeps the delete in TearDown harmless when an earlier
  // assertion ends SetUp.
  ZmDaemon* daemon = nullptr;
  std::vector<Job*> jobs;
};

TEST_F(Trees, InsertedJobHoldsItsReferencesAndRefusedJobsChangeNothing) {
  Job* a = job(1, 2);
  ASSERT_EQ(daemon->insertJob(a, 0), 0);
  ScheddJob* rj = daemon->findJob("h.1");
  ASSERT_NE(rj, nullptr);
  EXPECT_EQ(rj->display_ref(), 4) << "the tree's, one per step and the look-up's";
  rj->rel_ref("test");
  for (const char* id : {"h.1.0", "h.1.1"}) {
    ScheddStep* s = daemon->findStep(id, "test");
    ASSERT_NE(s, nullptr) << id;
    // One reference is the tree's and one comes from this findStep.
    EXPECT_EQ(s->display_ref(), 2) << id;
    EXPECT_EQ(s->scheddJob(), rj);
    s->rel_stepRef("test");
  }
  EXPECT_EQ(daemon->stepCounts[ZmDaemon::IDLE_STEPS], 2);

  struct Case {
    const char* what;
    Job* j;
    const char* reason;
  } cases[] = {
      {"same job id", job(1, 1, 7), "job h.1 is already queued"},
      {"a step of another job", nullptr, "step h.1.1 is a duplicate"},
      {"the same step twice", nullptr, "step h.3.0 is a duplicate"},
      {"another job's key", job(4, 1, 1), "job queue key 1 belongs to another job"},
  };
  // These jobs are completed after the table because their step ids must be altered before
  // insertion. Only the second step clashes, so the refusal comes when the first, h.2.0 or h.3.0,
  // was acceptable by itself.
  cases[1].j = job(2, 2);
  step(cases[1].j, 1)->stepId = "h.1.1";
  cases[2].j = job(3, 2);
  step(cases[2].j, 1)->stepId = "h.3.0";
  for (const Case& c : cases) {
    string why;
    // With 0 as second argument a key in use is a reason to refuse; the last call of this test
    // passes 1 and the same key is accepted.
    EXPECT_EQ(daemon->insertJob(c.j, 0, &why), 1) << c.what;
    EXPECT_STREQ(why.data(), c.reason) << c.what;
  }
  EXPECT_EQ(daemon->jobTree.count(), 1);
  EXPECT_EQ(daemon->stepTree.count(), 2);
  EXPECT_EQ(daemon->findStep("h.2.0", "test"), nullptr) << "no step of a refused job entered";
  EXPECT_EQ(daemon->stepCounts[ZmDaemon::IDLE_STEPS], 2);
  // The start-up scan may meet a key twice (a job stored under two keys).
  EXPECT_EQ(daemon->insertJob(job(5, 1, 1), 1), 0);
}

TEST_F(Trees, DeletedJobLeavesItsTreesWhileHeldRecordsLive) {
  Job* a = job(1, 2);
  ASSERT_EQ(daemon->insertJob(a, 0), 0);
  ScheddStep* held = daemon->findStep("h.1.1", "test");
  ASSERT_NE(held, nullptr);
  daemon->deleteJob(a);
  EXPECT_EQ(daemon->jobTree.count(), 0);
  EXPECT_EQ(daemon->stepTree.count(), 0);
  EXPECT_EQ(daemon->findJob("h.1"), nullptr);
  EXPECT_EQ(daemon->fetchJob("h.1"), nullptr);
  // The held step still reaches its runtime job and the job's record.
  EXPECT_EQ(held->display_ref(), 1);
  EXPECT_STREQ(held->scheddJob()->job()->name.data(), "h.1");
  // This is the last reference, so held must not be used after it.
  held->rel_stepRef("test");
  daemon->deleteJob(a);  // not queued: nothing happens
  // The key is free again.
  EXPECT_EQ(daemon->insertJob(job(2, 1, 1), 0), 0);
}

// Status reports look their steps up side by side under the shared tree lock: each finds
// its own step, whatever the others search for at the same time.
TEST_F(Trees, StepsLookedUpSideBySideAreEachTheirOwn) {
  for (int n = 1; n <= 300; ++n) ASSERT_EQ(daemon->insertJob(job(n, 1), 0), 0);
  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> readers;
  // Thread t takes the numbers 1 + t, 9 + t, 17 + t and so on: thread 0 looks up h.1.0, h.9.0 up
  // to h.297.0. No two threads share a step, so a result meant for another thread shows up as a
  // wrong id.
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round)
        for (int n = 1 + t; n <= 300; n += 8) {
          const std::string id = "h." + std::to_string(n) + ".0";
          ScheddStep* r = daemon->findStep(id.c_str(), "test");
          if (r == nullptr) {
            ++missing;
            continue;
          }
          // The id is compared before the release, while the reference still keeps the record
          // alive.
          if (id != r->id().data()) ++wrong;
          r->rel_stepRef("test");
        }
    });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

// A held step counts twice, under its state and under HELD_STEPS, but only in some states: an idle
// step with a hold raises both counters, a completed one with a hold raises COMPLETED_STEPS alone.
// STEP_COUNTERS, one past the last index, stands for no counter at all, as the loop never reaches
// it.
TEST_F(Trees, StepCountersCountStatesAndHolds) {
  struct Case {
    int state, flags;
    ZmDaemon::StepCounter counter;
    bool held;
  } cases[] = {
      {Step::RUNNING, Step::USER_HOLD, ZmDaemon::RUNNING_STEPS, true},
      {Step::IDLE, Step::SYSTEM_HOLD, ZmDaemon::IDLE_STEPS, true},
      {Step::COMPLETED, Step::USER_HOLD, ZmDaemon::COMPLETED_STEPS, false},
      {Step::NOT_RUN, 0, ZmDaemon::NOT_RUN_STEPS, false},
      {Step::REJECTED, Step::USER_HOLD, ZmDaemon::STEP_COUNTERS, false},
  };
  for (const Case& c : cases) {
    int before[ZmDaemon::STEP_COUNTERS];
    // The counts add up from case to case, so each case is measured against a copy taken just
    // before it.
    std::copy(std::begin(daemon->stepCounts), std::end(daemon->stepCounts), before);
    Step s;
    s.state = c.state;
    s.flags = c.flags;
    daemon->setStepCounts(&s);
    for (int i = 0; i < ZmDaemon::STEP_COUNTERS; ++i) {
      int want = before[i] + (i == c.counter ? 1 : 0) +
                 (i == ZmDaemon::HELD_STEPS && c.held ? 1 : 0);
      EXPECT_EQ(daemon->stepCounts[i], want) << Step::stateName(c.state) << " counter " << i;
    }
  }
}

// A decoding stream over the file records that encode writes.
template <class Fn>
struct Records {
  // Encodes into memory, then opens a second stream on the bytes written. The bytes are kept in a
  // member declared before the stream, so they outlive it.
  explicit Records(Fn encode) {
    ZqStream out(new MemoryConnection);
    out.encode();
    encode(out);
    auto* mc = static_cast<MemoryConnection*>(out.connection());
    bytes = mc->written();
    in = std::make_unique<ZqStream>(new MemoryConnection(bytes.data(), unsigned(bytes.size())));
    in->decode();
    in->skiprecord();
  }
  std::vector<char> bytes;
  std::unique_ptr<ZqStream> in;
};

TEST_F(Trees, ExecutablesArriveAllOrNoneAndNeverThroughALink) {
  Job* a = job(9, 3);
  // The number of names decides how many files are received; the files themselves are named by
  // index, not by these texts.
  for (int i = 0; i < 3; ++i) a->executables.insert(string("x"));
  // A link planted where the first temporary file goes, pointing at a file of someone else.
  std::string victim = dir + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), file(9, "ickpt.0.tmp").c_str()), 0);
  auto good = [](ZqStream& s) {
    for (int n = 0; n < 3; ++n) {
      std::string b = "exe" + std::to_string(n);
      ASSERT_TRUE(SpoolFileTransfer::send(s, "x", b.data(), int64_t(b.size())));
      s.endofrecord(1);
    }
  };
  Records ok(good);
  ASSERT_EQ(daemon->receiveSubmitExecutables(*ok.in, a), 1);
  EXPECT_EQ(zqtest::readFile(victim), "precious");
  for (int n = 0; n < 3; ++n) {
    std::string f = file(9, "ickpt." + std::to_string(n));
    struct stat st{};
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    // Since lstat looks at the name itself, a link moved into the final place would fail here.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(zqtest::readFile(f), "exe" + std::to_string(n));
    EXPECT_FALSE(exists(f + ".tmp"));
  }

  // The third file's record breaks off: none of the three stays, nor a temporary file.
  Job* b = job(10, 3);
  for (int i = 0; i < 3; ++i) b->executables.insert(string("x"));
  // Two whole files, then a third written field by field that announces 10 bytes but carries only
  // 3 before its record ends.
  Records broken([](ZqStream& s) {
    for (int n = 0; n < 2; ++n) {
      ASSERT_TRUE(SpoolFileTransfer::send(s, "x", "abc", 3));
      s.endofrecord(1);
    }
    string name("x");
    int64_t size = 10;
    datum d{const_cast<char*>("abc"), 3};
    s.route(name);
    s.route(size);
    s.route(&d);
    s.endofrecord(1);
  });
  EXPECT_EQ(daemon->receiveSubmitExecutables(*broken.in, b), 0);
  // Files 0 and 1 arrived complete, so their absence shows that a later failure takes them back as
  // well.
  for (int n = 0; n < 3; ++n) {
    EXPECT_FALSE(exists(file(10, "ickpt." + std::to_string(n)))) << n;
    EXPECT_FALSE(exists(file(10, "ickpt." + std::to_string(n) + ".tmp"))) << n;
  }
  Job* none = job(11, 1);
  Records empty(good);
  EXPECT_EQ(daemon->receiveSubmitExecutables(*empty.in, none), 0) << "no executables named";
}

TEST_F(Trees, ClearSpoolRemovesTheFilesOfStepsStillQueued) {
  Job* a = job(3, 2);
  ASSERT_EQ(daemon->insertJob(a, 0), 0);
  for (const char* kind : {"ckpt.0", "ckpt.1", "ickpt.0", "ickpt.1", "jcf"})
    std::ofstream(file(3, kind)) << "x";
  // Bound to a reservation whose next occurrence runs it again: only checkpoints go.
  step(a, 0)->reservationBinding = 1;
  // Only step 0 is bound, yet the files of step 1 other than its checkpoint stay too. Passing 1,
  // as below, removes them despite the binding.
  daemon->clearSpoolDirectory(a, 0);
  EXPECT_FALSE(exists(file(3, "ckpt.0")));
  EXPECT_FALSE(exists(file(3, "ckpt.1")));
  for (const char* kind : {"ickpt.0", "ickpt.1", "jcf"}) EXPECT_TRUE(exists(file(3, kind)));
  daemon->clearSpoolDirectory(a, 1);
  for (const char* kind : {"ickpt.0", "ickpt.1", "jcf"}) EXPECT_FALSE(exists(file(3, kind)));

  // Steps without runtime records keep their files.
  Job* b = job(4, 1);
  std::ofstream(file(4, "ickpt.0")) << "x";
  // Job 4 was never inserted, so it has no runtime records, and even the argument 1 leaves its
  // file in place.
  daemon->clearSpoolDirectory(b, 1);
  EXPECT_TRUE(exists(file(4, "ickpt.0")));
}

}  // namespace
