// The job managers' constant members.
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/Step.h"

TEST(JobManagers, TypeTextAndHardLimitSignalFollowTheStepType) {
  struct Case {
    const char* type;
    int signal;
  };
  Job* job = new Job;
  job->get_ref("test");
  SerialMgr serial(job);
  ParallelMgr parallel(job);
  MpichMgr mpich(job);
  GrallixMgr grallix(job);
  JobMgr* managers[] = {&serial, &parallel, &mpich, &grallix};
  const Case expected[] = {{"SERIAL", 9}, {"PARALLEL", 15}, {"MPICH PARALLEL", 15}, {"GRALLIX", 15}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(managers[i]->jobType(), expected[i].type);
    EXPECT_EQ(managers[i]->hardLimitSignal(), expected[i].signal) << expected[i].type;
  }
  // The serial manager's full job is the one it holds.
  EXPECT_EQ(serial.getFullJob(), 0);
  EXPECT_EQ(serial.fullJob(), job);
  // Restart data is the serial and parallel managers' own; the others give none.
  EXPECT_EQ(grallix.setRestartData(), nullptr);
  job->rel_ref("test");
}

