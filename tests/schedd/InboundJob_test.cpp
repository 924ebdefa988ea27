// The re-parse argument that a job from another cluster gives zquserproxy: one argument of
// blank-separated fields, so a field that is empty or holds a blank is refused before any
// child starts (it would shift the fields the child reads).
#include <gtest/gtest.h>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "schedd/cluster/InboundJob.h"

namespace {

struct Fields {
  const char* initialDir = "/home/bob/work";
  const char* host = "east1";
  const char* executable = "/home/bob/work/run.sh";
  bool inputs = false;
};

Job* makeJob(const Fields& f) {
  auto* job = new Job;
  job->get_ref("test");
  job->name = "east1.7";
  job->number = 7;
  auto* s = new Step;
  s->stepId = "east1.7.0";
  s->stepVars().initialDir = f.initialDir;
  job->addStep(s);
  job->executables.insert(string(f.executable));
  job->makeClusterInfo().submittingScheddHost = f.host;
  if (f.inputs) job->addClusterInputFile(string("/home/bob/in"), string("/home/bob/in"));
  return job;
}

TEST(InboundJob, TheReparseArgumentRefusesAFieldThatIsEmptyOrHoldsABlank) {
  struct Case {
    const char* what;
    Fields fields;
    const char* argument;  // null: refused
  } cases[] = {
      {"every field", {}, "-p /home/bob/work 7 east1 1 /home/bob/work/run.sh 140"},
      {"with input files the copy option last", {"/home/bob/work", "east1", "/home/bob/work/run.sh", true},
       "-p /home/bob/work 7 east1 1 /home/bob/work/run.sh 140 -w"},
      {"an initial directory with a blank", {"/home/bob/my work", "east1", "/x"}, nullptr},
      {"an empty initial directory", {"", "east1", "/x"}, nullptr},
      {"an executable with a tab", {"/w", "east1", "/w/run\tit"}, nullptr},
      {"no submitting host", {"/w", "", "/w/run"}, nullptr},
      {"a host with a newline", {"/w", "east1\n", "/w/run"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job* job = makeJob(c.fields);
    string argument;
    const int rc = inboundjob::reparseArgument(*job, "-w", argument);
    if (c.argument) {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(argument.data(), c.argument);
    } else {
      EXPECT_EQ(rc, -1) << argument.data();
    }
    job->rel_ref("test");
  }
}

}  // namespace
