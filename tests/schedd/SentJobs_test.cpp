// The store of jobs sent to other clusters, on disk: a record waits for its job's output files
// no longer than the bound after the job's submission, and a record dropped for its age is
// gone from the files, not only from the daemon's memory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "schedd/cluster/SentJobs.h"

namespace {

Job* sentJob(const std::string& id, int64_t submitted) {
  auto* job = new Job;
  job->get_ref("test");
  job->name = id.c_str();
  job->number = 1;
  job->queueDate = submitted;
  auto* s = new Step;
  s->stepId = (id + ".0").c_str();
  job->addStep(s);
  return job;
}

TEST(SentJobStore, ARecordIsDroppedOnceItsJobWasSubmittedLongerAgoThanTheBound) {
  register_shared_records();
  register_jobstep_records();
  char templ[] = "/tmp/zq_sent_XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string path = std::string(templ) + "/sent_job_queue";
  constexpr int64_t now = 1'900'000'000, keep = 30LL * 24 * 3600;
  struct Case {
    const char* id;
    int64_t age;
    bool kept;
  } cases[] = {
      {"east.1", keep + 1, false},
      {"east.2", keep, true},
      {"east.3", 24 * 3600, true},
  };
  {
    sentjobs::Store store(path);
    for (const Case& c : cases) {
      Job* job = sentJob(c.id, now - c.age);
      EXPECT_EQ(store.keep(*job, now), 0) << c.id;
      job->rel_ref("test");
    }
  }
  {
    // Opening drops nothing by itself: the caller names the time and the bound.
    sentjobs::Store store(path);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.expire(now, keep), 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      Job* found = store.find(c.id);
      EXPECT_EQ(found != nullptr, c.kept);
      if (found) found->rel_ref("test");
    }
  }
  sentjobs::Store again(path);
  EXPECT_EQ(again.size(), 2u);
  Job* gone = again.find("east.1");
  EXPECT_EQ(gone, nullptr);
  if (gone) gone->rel_ref("test");
  std::filesystem::remove_all(templ);
}

}  // namespace
