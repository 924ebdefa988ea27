// The end of a job in the job queue daemon's own process: when its last step ends the job is
// terminated on a thread of its own; a thread that cannot be started is asked for again, and
// when none comes the job is terminated on the thread that ended the step. A terminal step
// requeued again is counted once, so that a job is not terminated before its last step ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/thread/Thread.h"
#include "schedd/steps/StepCompletion.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/store/JobQueue.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<int> g_failFirst{0};

// Fails the first g_failFirst asks, then starts threads as the library does.
int flakyStarter(void (*fn)(void*), void* arg, const char* name) {
  if (g_calls++ < g_failFirst.load()) return -11;  // EAGAIN
  return Thread::start(Thread::default_attrs, fn, arg, 0, name);
}

class JobTermination : public ::testing::Test {
 protected:
  void SetUp() override {
    register_shared_records();
    char tmpl[] = "/tmp/zq_term_XXXXXX";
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
    ASSERT_EQ(daemon->createJobQueue(), nullptr);
    g_calls = 0;
    completion::setThreadStarter(&flakyStarter);
  }
  void TearDown() override {
    completion::setThreadStarter(nullptr);
    if (job) job->rel_ref("test");
    delete daemon;
    (void)system(("rm -rf " + dir).c_str());
  }
  // A stored and queued job of n idle steps.
  void queueJob(int n) {
    job = new Job;
    job->get_ref("test");
    job->name = "localhost.5";
    job->number = 5;
    job->jobQueueKey = 5;
    job->scheddHost = "localhost";
    for (int i = 0; i < n; ++i) {
      auto* s = new Step;
      s->stepId = string(("localhost.5." + std::to_string(i)).c_str());
      s->number = i;
      s->stepVars().notification = StepVars::NOTIFY_NEVER;
      job->addStep(s);
    }
    ASSERT_GE(daemon->jobQueue->store(*job, 5), 0);
    ASSERT_EQ(daemon->insertJob(job, 0), 0);
  }
  // Ends step i as removed (nothing runs it), as an order of the central manager does.
  void endStep(int i) {
    std::string id = "localhost.5." + std::to_string(i);
    ScheddStep* r = daemon->findStep(string(id.c_str()), "test");
    ASSERT_NE(r, nullptr);
    r->flags |= ScheddStep::CM_NOT_TOLD;
    Step::writeLock(r->step(), "test", __LINE__);
    EXPECT_EQ(daemon->completeStep(r, Step::REMOVED), 1);
    // Requeued in its end state again: still counted once.
    dispatch::requeueStep(*daemon, r, Step::REMOVED);
    Step::unlock(r->step(), "test", __LINE__);
    daemon->stepEnded(r);
    r->rel_stepRef("test");
  }
  bool queued() {
    ScheddJob* j = daemon->findJob(job->name);
    if (j) j->dropRef("test");
    return j != nullptr;
  }

  std::string dir, spool;
  ZmDaemon* daemon = nullptr;
  Job* job = nullptr;
};

TEST_F(JobTermination, TheLastStepEndsTheJobOnItsThreadOrInline) {
  struct Case {
    int failFirst;
    int asks;  // thread starts asked for
  } cases[] = {{0, 1}, {2, 3}, {100, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE("failing " + std::to_string(k.failFirst));
    g_calls = 0;
    g_failFirst = k.failFirst;
    queueJob(2);
    endStep(0);
    // One step ended, requeued twice over: the job stays.
    EXPECT_TRUE(queued());
    EXPECT_EQ(g_calls.load(), 0);
    endStep(1);
    EXPECT_EQ(g_calls.load(), k.asks);
    EXPECT_FALSE(queued());
    for (Job* j : daemon->jobQueue->scan_all()) {
      ADD_FAILURE() << "still stored: " << j->name.data();
      j->rel_ref("test");
    }
    job->rel_ref("test");
    job = nullptr;
  }
}

}  // namespace
