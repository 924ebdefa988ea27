// The job management object the submit call hands back: it names the submitted job and its
// steps, and it holds its own reference on the job whichever of the two the caller lets go
// of first.
#include "lib/query/JobManagement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/model/JobCommandFile.h"

namespace {

Job* parsedJob() {
  const std::string text =
      "# @ executable = /bin/true\n# @ queue\n# @ step_name = two\n# @ queue\n";
  Job* job = nullptr;
  ZqError* e = nullptr;
  EXPECT_EQ(zq_parse_jcf_text(text.data(), text.size(), "job.cmd", &job, 12, "hostB", &e,
                              "/home/u", "/home/u/job.cmd"),
            0);
  delete e;
  return job;
}

TEST(JobManagement, NamesTheJobAndItsStepsAndHoldsItsOwnReference) {
  for (bool jobFirst : {false, true}) {
    SCOPED_TRACE(jobFirst ? "job released first" : "manager deleted first");
    Job* job = parsedJob();
    ASSERT_NE(job, nullptr);
    job->get_ref("test");  // kept to watch the count
    const int before = job->display_ref();
    auto* m = new JobManagement(job, "/usr/bin/notify", "node1:4000");
    EXPECT_EQ(job->display_ref(), before + 1);
    EXPECT_EQ(m->job(), job);
    EXPECT_EQ(m->scheddHost(), "hostB");
    EXPECT_EQ(m->jobId(), "hostB.12");
    EXPECT_EQ(m->stepIds(), (std::vector<std::string>{"hostB.12.0", "hostB.12.1"}));
    EXPECT_EQ(m->monitorProgram(), "/usr/bin/notify");
    EXPECT_EQ(m->monitorArg(), "node1:4000");
    if (jobFirst) {
      job->rel_ref("zqparseM");
      EXPECT_EQ(m->stepIds().size(), 2u);
      delete m;
    } else {
      delete m;
      EXPECT_EQ(job->display_ref(), before);
      job->rel_ref("zqparseM");
    }
    job->rel_ref("test");
  }
}

}  // namespace
