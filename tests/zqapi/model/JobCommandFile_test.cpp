// The job command file parser and its verification: directives, carried-over keywords,
// defaults, and the errors that refuse a file.
#include "zqapi/model/JobCommandFile.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/TaskInstance.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "zqapi/log/ZqError.h"

namespace {

struct Parsed {
  int rc = -1;
  Job* job = nullptr;
  std::string errors;
  ~Parsed() {
    if (job) job->rel_ref("zqparseM");
  }
};

void parse(const std::string& text, Parsed& p) {
  ZqError* e = nullptr;
  p.rc = zq_parse_jcf_text(text.data(), text.size(), "job.cmd", &p.job, 9, "hostB", &e, "/home/u",
                           "/home/u/job.cmd");
  if (e) {
    string t;
    e->explain(t);
    p.errors = t.data();
    delete e;
  }
}

TEST(JobCommandFile, StepsTakeTheKeywordsGivenSoFar) {
  Parsed p;
  parse(
      "#!/bin/sh\n#   @ Job_Name = nightly\n# @ class = long\n# @ executable = /bin/a\n"
      "# @ arguments = -x 1\n# @ input = in.txt\n# @ queue\n"
      "# @ step_name = post\n# @ executable=/bin/b\n# @ notification = NEVER\n"
      "# @ job_type = parallel\n#@queue\n# not a directive @ class = x\necho done\n",
      p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  EXPECT_STREQ(p.job->name.data(), "hostB.9");
  EXPECT_EQ(p.job->jobType, Job::PARALLEL);
  ASSERT_EQ(p.job->stepCount(), 2);
  UiLink<Step>* link = nullptr;
  Step* a = p.job->getFirstJobStep(link);
  Step* b = p.job->getNextJobStep(link);
  EXPECT_STREQ(a->stepId.data(), "hostB.9.0");
  EXPECT_STREQ(a->stepVars().jobName.data(), "nightly");
  EXPECT_STREQ(a->stepVars().executable.data(), "/bin/a");
  EXPECT_STREQ(a->stepVars().arguments.data(), "-x 1");
  EXPECT_STREQ(a->stepVars().output.data(), "/dev/null");
  EXPECT_STREQ(a->stepVars().initialDir.data(), "/home/u");
  EXPECT_EQ(a->stepVars().notification, StepVars::NOTIFY_COMPLETE);
  EXPECT_STREQ(b->name.data(), "post");
  EXPECT_STREQ(b->stepVars().className.data(), "long");  // carried over
  EXPECT_STREQ(b->stepVars().input.data(), "in.txt");
  EXPECT_STREQ(b->stepVars().executable.data(), "/bin/b");
  EXPECT_EQ(b->stepVars().notification, StepVars::NOTIFY_NEVER);
  EXPECT_EQ(a->jobType, Step::JOB_SERIAL);
  EXPECT_EQ(b->jobType, Step::JOB_PARALLEL);
  // Each step asks for one machine running one master task of one instance: a step without
  // a node is never placed, a master task without an instance never started.
  for (Step* st : {a, b}) {
    UiLink<Node>* nl = nullptr;
    int nodes = 0, tasks = 0, instances = 0;
    for (Node* n = st->getFirstNode(nl); n; n = st->getNextNode(nl)) {
      ++nodes;
      ContextList<Task>::cursor_t c = nullptr;
      for (Task* t = n->tasks.list.next(c); t; t = n->tasks.list.next(c)) {
        ++tasks;
        EXPECT_EQ(t->type, Task::MASTER);
        EXPECT_EQ(t->instanceCount, 1);
        ContextList<TaskInstance>::cursor_t ic = nullptr;
        for (TaskInstance* i = t->instances.list.next(ic); i; i = t->instances.list.next(ic)) {
          ++instances;
          EXPECT_EQ(i->taskId, -1);
        }
      }
    }
    EXPECT_EQ(nodes, 1) << st->stepId.data();
    EXPECT_EQ(tasks, 1) << st->stepId.data();
    EXPECT_EQ(instances, 1) << st->stepId.data();
  }
  ZqError* e = nullptr;
  EXPECT_EQ(zqparseV(p.job, nullptr, &e, 0), 0);
  delete e;
}

TEST(JobCommandFile, DefaultsComeFromTheSubmission) {
  Parsed p;
  parse("# @ queue\n", p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  UiLink<Step>* link = nullptr;
  Step* s = p.job->getFirstJobStep(link);
  EXPECT_STREQ(s->stepVars().executable.data(), "/home/u/job.cmd");
  EXPECT_STREQ(s->stepVars().className.data(), "No_Class");
  EXPECT_STREQ(s->stepVars().jobName.data(), "hostB.9");
}

TEST(JobCommandFile, RefusedFiles) {
  struct Case {
    std::string text;
    int errors;
    const char* why;
  } cases[] = {
      {"echo no directives\n", 1, "no \"queue\" statement"},
      {"# @ colour = blue\n# @ queue\n", 1, "line 1: unknown keyword \"colour\""},
      {"# @ notification = sometimes\n# @ job_type = mpp\n# @ queue\n", 2, "line 2: job_type"},
      {"# @ class\n# @ queue\n", 1, "\"class\" is no keyword = value"},
      {"# @ class = a" + std::string(9000, 'b') + "\n# @ queue\n", 1, "longer than 8192 bytes"},
      {std::string("# @ class = a\0b\n# @ queue\n", 26), 1, "NUL byte"},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse(c.text, p);
    EXPECT_EQ(p.rc, c.errors) << c.why << ": " << p.errors;
    EXPECT_EQ(p.job, nullptr) << c.why;
    EXPECT_NE(p.errors.find(c.why), std::string::npos) << p.errors;
  }
}

TEST(JobCommandFile, VerificationWantsAbsolutePaths) {
  Parsed p;
  ZqError* e = nullptr;
  std::string text = "# @ executable = a.out\n# @ initialdir = work\n# @ queue\n";
  p.rc = zq_parse_jcf_text(text.data(), text.size(), "job.cmd", &p.job, 1, "h", &e, "/sub", "x");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(zqparseV(p.job, nullptr, &e, 0), 2);
  string t;
  e->explain(t);
  EXPECT_NE(std::string(t.data()).find("executable \"a.out\" is no absolute path"), std::string::npos);
  delete e;
}

}  // namespace
