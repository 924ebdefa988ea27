// The job command file parser and its verification: directives, carried-over keywords,
// defaults, and the errors that refuse a file.
#include "zqapi/model/JobCommandFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/TaskInstance.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/SharedRecords.h"
#include "tests/zqapi/model/RoundTrip.h"
#include "zqapi/log/ZqError.h"

namespace {

// Result of one parse. rc starts at -1, so a parse that was not run cannot pass for a success, and
// the job pointer stays null when a file is refused.
struct Parsed {
  int rc = -1;
  Job* job = nullptr;
  std::string errors;
  // The parser hands the job over with a reference held under this name, which is given back here;
  // tests therefore must not use the job after their Parsed goes out of scope.
  ~Parsed() {
    if (job) job->rel_ref("zqparseM");
  }
};

// Parses with a fixed setting that the expected values rest on: job number 9 on hostB gives the
// name hostB.9, and /home/u is the submitting directory. The length is passed along, so text with
// a NUL byte inside reaches the parser whole.
void parse(const std::string& text, Parsed& p) {
  ZqError* e = nullptr;
  p.rc = zq_parse_jcf_text(text.data(), text.size(), "job.cmd", &p.job, 9, "hostB", &e, "/home/u",
                           "/home/u/job.cmd");
  // The error chain is flattened into one string and freed here, so tests can search it without
  // owning it.
  if (e) {
    string t;
    e->explain(t);
    p.errors = t.data();
    delete e;
  }
}

// Keywords accumulate from line to line and a queue statement makes a step from their current
// state. The second step sets only what differs and must inherit the rest. Case, blanks around the
// sign and a missing blank before queue make no difference.
TEST(JobCommandFile, StepsTakeTheKeywordsGivenSoFar) {
  Parsed p;
  parse(
      "#!/bin/sh\n#   @ Job_Name = nightly\n# @ class = long\n# @ executable = /bin/a\n"
      "# @ arguments = -x 1\n# @ input = in.txt\n# @ queue\n"
      "# @ step_name = post\n# @ executable=/bin/b\n# @ notification = NEVER\n"
      "# @ restart = No\n# @ restart_on_same_nodes = YES\n# @ job_type = parallel\n#@queue\n"
      "# not a directive @ class = x\n"
      "echo done\n",
      p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  EXPECT_STREQ(p.job->name.data(), "hostB.9");
  EXPECT_EQ(p.job->jobType, Job::PARALLEL);
  ASSERT_EQ(p.job->stepCount(), 2);
  // The link is the cursor of the walk: getFirstJobStep sets it and getNextJobStep moves it on, so
  // both calls must share it.
  UiLink<Step>* link = nullptr;
  Step* a = p.job->getFirstJobStep(link);
  Step* b = p.job->getNextJobStep(link);
  EXPECT_STREQ(a->stepId.data(), "hostB.9.0");
  EXPECT_STREQ(a->stepVars().jobName.data(), "nightly");
  EXPECT_STREQ(a->stepVars().executable.data(), "/bin/a");
  EXPECT_STREQ(a->stepVars().arguments.data(), "-x 1");
  // The file names no output and no initial directory, so the defaults apply: the null device and
  // the submitting directory.
  EXPECT_STREQ(a->stepVars().output.data(), "/dev/null");
  EXPECT_STREQ(a->stepVars().initialDir.data(), "/home/u");
  EXPECT_EQ(a->stepVars().notification, StepVars::NOTIFY_COMPLETE);
  EXPECT_STREQ(b->name.data(), "post");
  EXPECT_STREQ(b->stepVars().className.data(), "long");  // carried over
  EXPECT_STREQ(b->stepVars().input.data(), "in.txt");
  EXPECT_STREQ(b->stepVars().executable.data(), "/bin/b");
  EXPECT_EQ(b->stepVars().notification, StepVars::NOTIFY_NEVER);
  // A step may be started again unless its file says otherwise.
  EXPECT_TRUE(a->stepVars().flags & StepVars::RESTARTABLE);
  EXPECT_FALSE(b->stepVars().flags & StepVars::RESTARTABLE);
  // Only a step whose file asks for it must restart on the machines it ran on.
  EXPECT_FALSE(a->stepVars().flags & StepVars::RESTART_ON_SAME_NODES);
  EXPECT_TRUE(b->stepVars().flags & StepVars::RESTART_ON_SAME_NODES);
  // job_type comes after the first queue statement, so the first step stays serial, although the
  // job as a whole counts as parallel.
  EXPECT_EQ(a->jobType, Step::JOB_SERIAL);
  EXPECT_EQ(b->jobType, Step::JOB_PARALLEL);
  // Each step asks for one machine running one master task of one instance: a step without
  // a node is never placed, a master task without an instance never started.
  for (Step* st : {a, b}) {
    // Counts nodes, tasks and instances over the whole step instead of looking at the first of
    // each, so a surplus one fails the test as well as a missing one.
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
          // Parsing leaves the task number at -1.
          EXPECT_EQ(i->taskId, -1);
        }
      }
    }
    EXPECT_EQ(nodes, 1) << st->stepId.data();
    EXPECT_EQ(tasks, 1) << st->stepId.data();
    EXPECT_EQ(instances, 1) << st->stepId.data();
  }
  ZqError* e = nullptr;
  // The job the parser built has to pass the separate verification as it stands. The error pointer
  // may still be null afterwards, which delete accepts.
  EXPECT_EQ(zqparseV(p.job, nullptr, &e, 0), 0);
  delete e;
}

// A lone queue statement is a complete job: the command file itself becomes the executable, and
// the job name falls back to host and number.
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
  // The error count is the parser's return value. It goes on after a bad line, so the file with a
  // wrong notification and a wrong job_type reports 2. The NUL row states its length, 26, because
  // a plain literal would end at the embedded zero.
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
      {"# @ cluster_input_file = /a\n# @ queue\n", 1,
       "line 1: cluster_input_file \"/a\" is not local_path, remote_path"},
      {"# @ cluster_output_file = , /b\n# @ queue\n", 1, "is not local_path, remote_path"},
      {"# @ cluster_output_file = /a, /b, /c\n# @ queue\n", 1, "is not local_path, remote_path"},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse(c.text, p);
    EXPECT_EQ(p.rc, c.errors) << c.why << ": " << p.errors;
    // One error is enough to withhold the job, even where the queue statement itself was good.
    EXPECT_EQ(p.job, nullptr) << c.why;
    EXPECT_NE(p.errors.find(c.why), std::string::npos) << p.errors;
  }
}

// Declared ahead of its definition further down. The unnamed namespace blocks of one source file
// are the same namespace, so both name one function.
StepVars& varsOf(Job* j, int n);

// These statements collect on the job, not on the step they stand before: the two inputs come from
// different steps and end up in one list, in file order.
TEST(JobCommandFile, ClusterFilesBelongToTheJobInTheirOrder) {
  Parsed p;
  parse("# @ cluster_input_file = /data/in, in.copy\n"
        "# @ queue\n"
        "# @ cluster_output_file = out,/home/u/result\n"
        "# @ cluster_input_file = /data/two , /remote/two\n"
        "# @ queue\n",
        p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  // find() gives null when the job has no such lists, as the last check of this test shows, so it
  // is tested before use.
  JobClusterFiles* f = p.job->clusterFiles.find();
  ASSERT_NE(f, nullptr);
  std::vector<std::string> in, out;
  UiLink<ClusterFile>* link = nullptr;
  for (ClusterFile* c = f->input.list.next(link); c; c = f->input.list.next(link))
    in.push_back(std::string(c->localPath.data()) + ">" + c->remotePath.data());
  // The cursor has to be null again to start at the head of the second list.
  link = nullptr;
  for (ClusterFile* c = f->output.list.next(link); c; c = f->output.list.next(link))
    out.push_back(std::string(c->localPath.data()) + "<" + c->remotePath.data());
  // The pair is split at the comma and the blanks around it are dropped, whether they stand before
  // or after it.
  EXPECT_EQ(in, (std::vector<std::string>{"/data/in>in.copy", "/data/two>/remote/two"}));
  // A relative local path is the submitting directory's; a relative remote path is completed
  // on the cluster that runs the job.
  EXPECT_EQ(out, (std::vector<std::string>{"/home/u/out</home/u/result"}));
  Parsed none;
  parse("# @ queue\n", none);
  EXPECT_EQ(none.job->clusterFiles.find(), nullptr) << "a job without the statements has no lists";
}

TEST(JobCommandFile, RelativePathsAreTakenInTheInitialDirectoryAndOtherwiseRefusedWithTheirLine) {
  struct Case {
    std::string text;
    const char* submitDir;
    std::vector<std::pair<std::string, std::string>> steps;  // executable, initial directory
    const char* error;  // when refused: the message after "job.cmd: "
  } cases[] = {
      {"# @ executable = a.out\n# @ initialdir = work\n# @ queue\n", "/sub",
       {{"/sub/work/a.out", "/sub/work"}}, nullptr},
      {"# @ executable = bin/a.out\n# @ queue\n", "/sub", {{"/sub/bin/a.out", "/sub"}}, nullptr},
      {"# @ executable = /bin/true\n# @ initialdir = /w\n# @ queue\n", "/sub",
       {{"/bin/true", "/w"}}, nullptr},
      // Each step takes the executable as written in its own initial directory.
      {"# @ initialdir = /a\n# @ executable = p\n# @ queue\n# @ initialdir = /b\n# @ queue\n", "/sub",
       {{"/a/p", "/a"}, {"/b/p", "/b"}}, nullptr},
      {"# @ queue\n", "/sub", {{"/sub/job.cmd", "/sub"}}, nullptr},
      {"# @ executable = a.out\n# @ queue\n", "rel", {},
       "line 1: the executable \"rel/a.out\" is no absolute path"},
      {"#\n# @ initialdir = w\n# @ executable = /bin/true\n# @ queue\n", "rel", {},
       "line 2: the initial directory \"rel/w\" is no absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p;
    ZqError* e = nullptr;
    // Calls the parser directly because parse() fixes the submitting directory, which these rows
    // have to vary.
    p.rc = zq_parse_jcf_text(c.text.data(), c.text.size(), "job.cmd", &p.job, 1, "h", &e, c.submitDir,
                             "/sub/job.cmd");
    string t;
    if (e) e->explain(t);
    delete e;
    if (c.error) {
      // Only a lower bound is checked, and the expected message is searched for anywhere in the
      // text, so further errors about the same step do not matter.
      EXPECT_GE(p.rc, 1);
      EXPECT_EQ(p.job, nullptr);
      EXPECT_NE(std::string(t.data()).find(std::string("job.cmd: ") + c.error), std::string::npos) << t.data();
      // A refused file has no job, so the step checks below must be skipped.
      continue;
    }
    ASSERT_EQ(p.rc, 0) << t.data();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_STREQ(varsOf(p.job, static_cast<int>(i)).executable.data(), c.steps[i].first.c_str());
      EXPECT_STREQ(varsOf(p.job, static_cast<int>(i)).initialDir.data(), c.steps[i].second.c_str());
    }
  }
}

TEST(JobCommandFile, TheLineOfAStepsExecutableIsItsStatementOrItsQueueLine) {
  const std::string text = "#!/bin/sh\n# @ executable = /a\n# @ queue\n# @ class = b\n# @ queue\n"
                           "# @ executable = /c\n\n# @ queue\necho\n";
  EXPECT_EQ(zq_jcf_executable_line(text.data(), text.size(), 0), 2);
  EXPECT_EQ(zq_jcf_executable_line(text.data(), text.size(), 1), 2);
  EXPECT_EQ(zq_jcf_executable_line(text.data(), text.size(), 2), 6);
  EXPECT_EQ(zq_jcf_executable_line(text.data(), text.size(), 3), 0);
  const std::string script = "echo\n# @ queue\n";
  EXPECT_EQ(zq_jcf_executable_line(script.data(), script.size(), 0), 2);
}

}  // namespace

namespace {

// Variables of step n, counted from 0. The job must have more than n steps, since the step found
// is used without a check. The reference is into the job and lasts as long as it does.
StepVars& varsOf(Job* j, int n) {
  UiLink<Step>* link = nullptr;
  Step* s = j->getFirstJobStep(link);
  while (s && n-- > 0) s = j->getNextJobStep(link);
  return s->stepVars();
}
// First node of step n, with the same condition on n. The result can be null, which callers check
// before using it.
Node* nodeOf(Job* j, int n) {
  UiLink<Step>* link = nullptr;
  Step* s = j->getFirstJobStep(link);
  while (s && n-- > 0) s = j->getNextJobStep(link);
  UiLink<Node>* nl = nullptr;
  return s->getFirstNode(nl);
}

}  // namespace

// Each limit keyword lands in the limit the starter and the negotiator read, in the units
// they use (seconds, bytes, counts), hard first and the soft one after a comma.
TEST(JobCommandFile, LimitsReachTheirSlotsInTheirUnits) {
  Parsed p;
  parse("# @ wall_clock_limit = 1:02:03,30:00\n"
        "# @ cpu_limit = 90\n"
        "# @ job_cpu_limit = 2:00,1:00\n"
        "# @ ckpt_time_limit = unlimited\n"
        "# @ data_limit = 2gb,512mb\n"
        "# @ stack_limit = 8192\n"
        "# @ core_limit = 0\n"
        "# @ file_limit = 10 kb\n"
        "# @ rss_limit = 1TB\n"
        "# @ nproc_limit = 64,32\n"
        "# @ locks_limit = 100\n"
        "# @ as_limit = 4gb,2gb\n"
        "# @ memlock_limit = 64kb\n"
        "# @ nofile_limit = 1024,256\n"
        "# @ queue\n"
        "# @ wall_clock_limit = 45\n"
        "# @ queue\n",
        p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  StepVars& v = varsOf(p.job, 0);
  // Expected pairs in stored units. 1:02:03 is 3600 + 120 + 3 = 3723 seconds and 30:00 is 1800. A
  // limit without a comma sets hard and soft alike, "unlimited" is kept as -1, and sizes use
  // powers of 1024: 10 kb is 10240, also with the blank in between.
  struct Want {
    ZqLimit* limit;
    int64_t hard, soft;
  } wants[] = {
      {v.wallClock(), 3723, 1800},
      {v.limit(ZqLimit::LIMIT_CPU), 90, 90},
      {&v.stepLimit(0), 120, 60},
      {&v.stepLimit(2), -1, -1},
      {v.limit(ZqLimit::LIMIT_DATA), 2LL << 30, 512LL << 20},
      {v.limit(ZqLimit::LIMIT_STACK), 8192, 8192},
      {v.limit(ZqLimit::LIMIT_CORE), 0, 0},
      {v.limit(ZqLimit::LIMIT_FSIZE), 10240, 10240},
      {v.limit(ZqLimit::LIMIT_RSS), 1LL << 40, 1LL << 40},
      {v.limit(ZqLimit::LIMIT_NPROC), 64, 32},
      {v.limit(ZqLimit::LIMIT_LOCKS), 100, 100},
      {v.limit(ZqLimit::LIMIT_AS), 4LL << 30, 2LL << 30},
      {v.limit(ZqLimit::LIMIT_MEMLOCK), 64 << 10, 64 << 10},
      {v.limit(ZqLimit::LIMIT_NOFILE), 1024, 256},
  };
  for (size_t i = 0; i < std::size(wants); ++i) {
    // The rows have no names, so the index in a failure message tells which limit was wrong.
    SCOPED_TRACE(i);
    // The lookup can give null, so this stops the test before the pointer is used.
    ASSERT_NE(wants[i].limit, nullptr);
    EXPECT_EQ(wants[i].limit->hard, wants[i].hard);
    EXPECT_EQ(wants[i].limit->soft, wants[i].soft);
  }
  // A later step keeps what it did not set again and takes what it did.
  StepVars& second = varsOf(p.job, 1);
  // The second step set 45 again and left the data limit alone, so it has its own wall clock limit
  // and the 2 GB carried over.
  EXPECT_EQ(second.wallClock()->hard, 45);
  EXPECT_EQ(second.limit(ZqLimit::LIMIT_DATA)->hard, 2LL << 30);
}

// The expressions are kept as text, word for word, on the node. The range 2,4 does not make
// several nodes: it is the minimum and maximum on a single one.
TEST(JobCommandFile, RequirementsPreferencesAndNodesGoOnTheNode) {
  Parsed p;
  parse("# @ job_type = parallel\n"
        "# @ requirements = (Memory >= 64) && (Arch == \"x86_64\")\n"
        "# @ preferences = (Disk >= 100)\n"
        "# @ node = 2,4\n"
        "# @ tasks_per_node = 3\n"
        "# @ queue\n",
        p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  Node* n = nodeOf(p.job, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->requirements.data(), "(Memory >= 64) && (Arch == \"x86_64\")");
  EXPECT_STREQ(n->preferences.data(), "(Disk >= 100)");
  EXPECT_EQ(n->minInstances, 2);
  EXPECT_EQ(n->maxInstances, 4);
  int masters = 0, parallel = 0;
  ContextList<Task>::cursor_t c = nullptr;
  for (Task* t = n->tasks.list.next(c); t; t = n->tasks.list.next(c)) {
    if (t->type == Task::MASTER) ++masters;
    // Counts instances, not tasks: tasks_per_node = 3 has to add up to three instances beside the
    // master task.
    if (t->type == Task::PARALLEL) parallel += t->instanceCount;
  }
  EXPECT_EQ(masters, 1);
  EXPECT_EQ(parallel, 3);
}

// Each machine of a node gives one initiator per task it runs: a parallel step's master task
// runs beside its tasks and takes none; a serial step's one task takes one.
TEST(JobCommandFile, ANodeNeedsOneInitiatorPerTaskItRunsAndNoneForTheMasterTask) {
  // The count is per machine, so the number of machines does not enter: three machines with two
  // tasks each need 2, not 6. Without tasks_per_node one task is assumed.
  const struct {
    const char* statements;
    int initiators;
  } cases[] = {
      {"# @ job_type = parallel\n# @ node = 3,3\n# @ tasks_per_node = 2\n", 2},
      {"# @ job_type = parallel\n# @ node = 3,3\n# @ tasks_per_node = 1\n", 1},
      {"# @ job_type = parallel\n# @ node = 2\n", 1},
      {"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    Parsed p;
    parse(std::string(c.statements) + "# @ queue\n", p);
    ASSERT_EQ(p.rc, 0) << p.errors;
    Node* n = nodeOf(p.job, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->initiatorCount(0), c.initiators);
    string text;
    // The newline is part of the searched text, so an expected 1 cannot match a printed 10.
    EXPECT_NE(std::string(n->format(text, "").data()).find("initiators " + std::to_string(c.initiators) + "\n"),
              std::string::npos)
        << text.data();
  }
}

// Where a step's executable is staged and where its checkpoint file lies follow from whether
// it can be checkpointed and what the job names: the checkpoint directory is the initial
// directory unless the job names one (without its trailing slash).
TEST(JobCommandFile, CheckpointSettingsDecideTheStagingAndTheCheckpointFile) {
  // Without checkpointing the directories are ignored even when given, as the second row shows.
  // ckpt_execute_dir switches the staging mode from subdirectory to directory. Of "/shared/ck/"
  // the last slash goes, but "/" alone must stay, since cutting it would leave an empty path.
  const struct {
    const char* statements;
    int checkpoint, mode;
    const char* dir;
    const char* ckptDir;
    const char* ckptFile;
  } cases[] = {
      {"", StepVars::CKPT_NO, StepVars::STAGE_NONE, "", "", ""},
      {"# @ checkpoint = no\n# @ ckpt_execute_dir = /x\n# @ ckpt_dir = /c\n", StepVars::CKPT_NO,
       StepVars::STAGE_NONE, "", "", ""},
      {"# @ checkpoint = YES\n", StepVars::CKPT_YES, StepVars::STAGE_SUBDIR, "", "/home/u", ""},
      {"# @ checkpoint = interval\n# @ ckpt_execute_dir = /home/u/exe\n",
       StepVars::CKPT_INTERVAL, StepVars::STAGE_DIR, "/home/u/exe", "/home/u", ""},
      {"# @ checkpoint = yes\n# @ ckpt_dir = /shared/ck/\n# @ ckpt_file = run.ck\n", StepVars::CKPT_YES,
       StepVars::STAGE_SUBDIR, "", "/shared/ck", "run.ck"},
      {"# @ checkpoint = yes\n# @ initialdir = /w\n# @ ckpt_file = /abs/run.ck\n", StepVars::CKPT_YES,
       StepVars::STAGE_SUBDIR, "", "/w", "/abs/run.ck"},
      {"# @ checkpoint = yes\n# @ ckpt_dir = /\n", StepVars::CKPT_YES, StepVars::STAGE_SUBDIR, "", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    Parsed p;
    parse(std::string(c.statements) + "# @ queue\n", p);
    ASSERT_EQ(p.rc, 0) << p.errors;
    UiLink<Step>* link = nullptr;
    const StepVars& v = p.job->getFirstJobStep(link)->stepVars();
    EXPECT_EQ(v.checkpoint, c.checkpoint);
    EXPECT_EQ(v.stagingMode, c.mode);
    // A string that was never set may give a null pointer, which EXPECT_STREQ tells apart from an
    // empty text; both count as unset here.
    EXPECT_STREQ(v.rare.view().stagingDir.data() ? v.rare.view().stagingDir.data() : "", c.dir);
    EXPECT_STREQ(v.ckptDir.data() ? v.ckptDir.data() : "", c.ckptDir);
    EXPECT_STREQ(v.rare.view().ckptFile.data() ? v.rare.view().ckptFile.data() : "", c.ckptFile);
  }
}

// A step under the checkpoint product is a checkpointable parallel step, known to the product
// by its job's number; any other step asking for it is refused at its queue line.
TEST(JobCommandFile, OnlyACheckpointableSerialOrParallelStepRunsUnderTheCheckpointProduct) {
  const std::string parallel = "# @ job_type = parallel\n# @ checkpoint = yes\n";
  // The rows vary job type, checkpoint and drovane_job. A serial step passes once it can be
  // checkpointed, a parallel one fails without it, and mpich fails even with it. A value such as
  // "maybe" is refused as a value, before the combination matters.
  const struct {
    std::string statements;
    int errors;  // 0: parsed, with the flag and the job id when drovane
    bool drovane;
  } cases[] = {
      {parallel + "# @ drovane_job = yes\n", 0, true},
      {"# @ job_type = parallel\n# @ checkpoint = interval\n# @ drovane_job = YES\n", 0, true},
      {parallel + "# @ drovane_job = no\n", 0, false},
      {parallel, 0, false},
      {"# @ job_type = parallel\n# @ drovane_job = yes\n", 1, false},
      {"# @ checkpoint = yes\n# @ drovane_job = yes\n", 0, true},
      {"# @ drovane_job = yes\n", 1, false},
      {"# @ job_type = mpich\n# @ checkpoint = yes\n# @ drovane_job = yes\n", 1, false},
      {parallel + "# @ drovane_job = maybe\n", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    Parsed p;
    parse(c.statements + "# @ queue\n", p);
    // A wrong count has to end the test here, because the rows that succeed go on to use the job.
    ASSERT_EQ(p.rc, c.errors) << p.errors;
    if (c.errors) {
      EXPECT_TRUE(p.errors.find("drovane_job") != std::string::npos) << p.errors;
      continue;
    }
    UiLink<Step>* link = nullptr;
    Step* s = p.job->getFirstJobStep(link);
    EXPECT_EQ((s->stepVars().flags & StepVars::DROVANE) != 0, c.drovane);
    // The identifier is the bare job number, 9 from parse(), not the full name hostB.9; a step
    // without the flag has none.
    EXPECT_STREQ(s->drovaneJobId.data() ? s->drovaneJobId.data() : "", c.drovane ? "9" : "");
  }
}

// The step carries the submitter's creation mask and the threads it asks for.
TEST(JobCommandFile, StepsCarryTheSubmittersUmaskAndThreads) {
  // The creation mask belongs to the whole process, so it is changed just around the parse and put
  // back before any check can leave the test.
  const mode_t saved = umask(027);
  Parsed p;
  parse("# @ parallel_threads = 4\n# @ queue\n# @ parallel_threads = 0\n# @ queue\n", p);
  umask(saved);
  ASSERT_EQ(p.rc, 0) << p.errors;
  UiLink<Step>* link = nullptr;
  Step* a = p.job->getFirstJobStep(link);
  Step* b = p.job->getNextJobStep(link);
  // Three letters each for owner, group and others, showing what the mask takes away: 027 gives
  // "---", "-W-" and "RWX".
  EXPECT_STREQ(a->umask.data(), "----W-RWX");
  EXPECT_EQ(a->parallelThreads, 4);
  // Zero threads is a valid request and replaces the 4 carried over from the first step.
  EXPECT_EQ(b->parallelThreads, 0);
}

TEST(JobCommandFile, RefusedKeywordValues) {
  struct Case {
    std::string statement;
    const char* why;
  } cases[] = {
      {"wall_clock_limit = 1:2:3:4", "wall_clock_limit \"1:2:3:4\" is not [[hh:]mm:]ss"},
      {"wall_clock_limit = ten", "wall_clock_limit \"ten\" is not [[hh:]mm:]ss"},
      {"cpu_limit = 10,20", "cpu_limit \"10,20\": the soft limit is above the hard limit"},
      {"data_limit = 1zb", "data_limit \"1zb\" is not a size"},
      {"data_limit = 99999999999 eb", "data_limit \"99999999999 eb\" is not a size"},
      {"nproc_limit = 5mb", "nproc_limit \"5mb\" is not a whole number"},
      {"nofile_limit = 2kb", "nofile_limit \"2kb\" is not a whole number"},
      {"requirements = (Memory >= ", "requirements \"(Memory >=\" is not a valid expression"},
      {"preferences = ((Disk)", "preferences \"((Disk)\" is not a valid expression"},
      {"node = 4,2", "node \"4,2\" is not min[,max]"},
      {"node = 0", "node \"0\" is not min[,max]"},
      {"tasks_per_node = 0", "tasks_per_node \"0\" is not a whole number"},
      {"checkpoint = sometimes", "checkpoint \"sometimes\" is not no, yes or interval"},
      {"ckpt_execute_dir = ckpt/exec", "ckpt_execute_dir \"ckpt/exec\" is no absolute path"},
      {"parallel_threads = -1", "parallel_threads \"-1\" is not a whole number"},
      {"parallel_threads = 4x", "parallel_threads \"4x\" is not a whole number"},
      {"restart = maybe", "restart \"maybe\" is not yes or no"},
      {"restart_on_same_nodes = always", "restart_on_same_nodes \"always\" is not yes or no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    Parsed p;
    parse("# @ job_type = parallel\n# @ " + c.statement + "\n# @ queue\n", p);
    // Exactly one error: a bad value must not bring a second complaint when the step is queued.
    EXPECT_EQ(p.rc, 1) << p.errors;
    EXPECT_EQ(p.job, nullptr);
    EXPECT_NE(p.errors.find("line 2: " + std::string(c.why)), std::string::npos) << p.errors;
  }
  // More than one machine or task for a serial step says which keyword asked for it.
  Parsed serial;
  // The value 2 is good in itself and clashes only when a serial step is made from it. The error
  // therefore carries the line of the queue statement, 2, and names the keyword.
  parse("# @ node = 2\n# @ queue\n", serial);
  EXPECT_EQ(serial.rc, 1);
  EXPECT_NE(serial.errors.find("line 2: \"node\" asks for more than one task of a serial step"),
            std::string::npos)
      << serial.errors;
}

namespace {

// The statements the job builder writes beyond the basic ones: each value read into the step,
// each bad value refused with the keyword named.
TEST(JobCommandFile, BuilderStatementsReachTheStep) {
  // Two steps from one file: the first sets nearly everything, the second overrides a few
  // statements to show what replaces a carried value.
  Parsed p;
  parse(
      "# @ executable = /bin/a\n# @ job_type = parallel\n# @ coschedule = yes \n"
      "# @ image_size = 3mb\n# @ hold = usersys\n# @ env_copy = all\n# @ bulkxfer = NO\n"
      "# @ smt = yes\n# @ large_page = Y\n# @ node_usage = slice_not_shared\n"
      "# @ blocking = unlimited\n# @ rset = rset_mcm_affinity\n"
      "# @ mcm_affinity_options = mcm_mem_req MCM_SNI_NONE mcm_distribute\n"
      "# @ restart_from_ckpt = yes\n# @ startdate = 10:15:30\n"
      "# @ network.MPI = sn_single,,US,,instances=2,rcxtblocks=8\n# @ network.TRUX = eth0\n"
      "# @ node = ,3\n# @ tasks_per_node = 2\n# @ resources = ConsumableMemory(512) Lic(1)\n"
      "# @ queue\n"
      "# @ network.MPI_TRUX = sn_all\n# @ blocking = 4\n# @ task_geometry = {(0,2) (1)}\n"
      "# @ image_size = 100\n# @ queue\n",
      p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  UiLink<Step>* link = nullptr;
  Step* a = p.job->getFirstJobStep(link);
  Step* b = p.job->getNextJobStep(link);
  StepVars& v = a->stepVars();
  EXPECT_NE(v.flags & StepVars::COSCHEDULED, 0);
  EXPECT_NE(v.flags & StepVars::RESTART_FROM_CKPT, 0);
  // The image size is kept in kilobytes: 3mb becomes 3072, and the plain 100 of the second step
  // stays 100.
  EXPECT_EQ(v.imageSize, 3 * 1024);
  // usersys sets both hold bits; comparing the masked flags for equality makes sure that neither
  // is missing.
  EXPECT_EQ(a->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD), Step::USER_HOLD | Step::SYSTEM_HOLD);
  EXPECT_EQ(v.envCopy, 1);
  EXPECT_EQ(v.bulkxfer, 0);
  EXPECT_EQ(v.smt, 1);
  EXPECT_EQ(v.largePage, 1);
  EXPECT_EQ(v.nodeUsage, 4);
  // "unlimited" is stored as 1. That value is therefore not free as a count, and the next test
  // expects "blocking = 1" to be refused.
  EXPECT_EQ(v.blocking, 1);
  // The options are stored in lower case with single blanks, whatever case they were written in.
  EXPECT_STREQ(v.rare.view().mcmAffinity.data(), "mcm_mem_req mcm_sni_none mcm_distribute");
  struct tm t {};
  // A start date without a day depends on when the test runs, so only the time of day is compared,
  // in local time because that is how the statement is read.
  const time_t when = static_cast<time_t>(v.startDate);
  localtime_r(&when, &t);
  EXPECT_EQ(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, 10 * 3600 + 15 * 60 + 30);
  ASSERT_EQ(a->adapterReqCount(), 2);
  ContextList<AdapterReq>::cursor_t c = nullptr;
  // The requests come back in the order of their statements. In the first, the empty fields
  // between the commas are skipped over and the US mode, two instances and eight rcxtblocks are
  // read from their places.
  AdapterReq* mpi = a->nextAdapterReq(c);
  AdapterReq* trux = a->nextAdapterReq(c);
  EXPECT_STREQ(mpi->name.data(), "sn_single");
  EXPECT_EQ(mpi->subsystem, AdapterReq::SUBSYSTEM_US);
  EXPECT_EQ(mpi->instances, 2);
  EXPECT_EQ(mpi->rcxtBlocks, 8);
  EXPECT_STREQ(trux->protocol.data(), "TRUX");
  // The second request names nothing but a network, so its subsystem falls back to IP.
  EXPECT_EQ(trux->subsystem, AdapterReq::SUBSYSTEM_IP);
  UiLink<Node>* nl = nullptr;
  Node* n = a->getFirstNode(nl);
  // With the minimum left out, as in ",3", it is taken as 1.
  EXPECT_EQ(n->minInstances, 1);
  EXPECT_EQ(n->maxInstances, 3);
  // The resources go on the parallel tasks, not on the master task as well.
  ContextList<Task>::cursor_t tc = nullptr;
  // The master task comes first in the list and the parallel tasks follow; the checks below rely
  // on this order.
  Task* master = n->tasks.list.next(tc);
  Task* tasks = n->tasks.list.next(tc);
  ASSERT_NE(tasks, nullptr);
  EXPECT_EQ(master->resourceReqs.list.count, 0);
  EXPECT_EQ(tasks->resourceReqs.list.count, 2);
  // The combined statement replaces both protocols carried from the step before.
  ASSERT_EQ(b->adapterReqCount(), 1);
  // The cursor still points into the first step's list and has to be reset for the second step.
  c = nullptr;
  EXPECT_STREQ(b->nextAdapterReq(c)->protocol.data(), "MPI_TRUX");
  EXPECT_EQ(b->stepVars().blocking, 4);
  // {(0,2) (1)} has two bracketed groups, and the count is of groups, not of the three task
  // numbers.
  EXPECT_EQ(b->taskGeometryCount(), 2);
  EXPECT_EQ(b->stepVars().imageSize, 100);
}

TEST(JobCommandFile, BadBuilderStatementsAreRefusedByName) {
  // Beside plain bad values there are statements whose parts do not fit together, such as
  // rcxtblocks in IP mode, and keywords that are known but "not taken", which is a different
  // answer from an unknown keyword.
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"coschedule = maybe", "coschedule \"maybe\" is not yes or no"},
      {"hold = forever", "hold \"forever\" is not user, system or usersys"},
      {"startdate = 13/40/2026", "startdate \"13/40/2026\""},
      {"startdate = soon", "startdate \"soon\""},
      {"image_size = lots", "image_size \"lots\""},
      {"env_copy = some", "env_copy \"some\""},
      {"smt = on", "smt \"on\""},
      {"large_page = X", "large_page \"X\""},
      {"node_usage = exclusive", "node_usage \"exclusive\""},
      {"blocking = 1", "blocking \"1\""},
      {"blocking = -2", "blocking \"-2\""},
      {"task_geometry = {(0,0)}", "task_geometry \"{(0,0)}\""},
      {"rset = a b", "rset \"a b\""},
      {"mcm_affinity_options = mcm_fast", "\"mcm_fast\" is no MCM affinity option"},
      {"network.MPI = ,shared", "network.MPI \",shared\" names no network"},
      {"network.MPI = sn_all,shared,IP,,rcxtblocks=2", "rcxtblocks needs the US mode"},
      {"network.MPI = sn_all,fast", "\"fast\" is none of"},
      {"network.MPI = sn_all,,US,,instances=max", "instances is not a whole number"},
      {"network.LAPI = sn_all", "\"network.lapi\" names no protocol"},
      {"resources = ConsumableCpus", "resources \"ConsumableCpus\" is not a list"},
      {"resources = ConsumableCpus(2 mb)", "resources \"ConsumableCpus(2 mb)\""},
      {"total_tasks = 8", "total_tasks is not taken"},
      {"cluster_list = east", "cluster_list is not taken"},
      {"gx_node_mode = VN", "gx_node_mode is not taken"},
      {"restart_from_ckpt = later", "restart_from_ckpt \"later\""},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse(std::string("# @ executable = /bin/a\n# @ ") + c.line + "\n# @ queue\n", p);
    EXPECT_EQ(p.rc, 1) << c.line << ": " << p.errors;
    // Position 0 means the message starts with file and line, so this error is also the first one
    // reported.
    EXPECT_EQ(p.errors.find("job.cmd: line 2: "), 0u) << c.line << ": " << p.errors;
    EXPECT_NE(p.errors.find(c.why), std::string::npos) << c.line << ": " << p.errors;
  }
}

// The splitter the job builder reads with: the parser's own directive rule and bounds.
TEST(JcfStatements, SplitsAsTheParserReads) {
  const std::string text =
      "#!/bin/sh\n#@Executable=/bin/a\n  #  @  class =  long  \n# @ odd\n# not one\n# @ QUEUE\n"
      "echo # @ x = y\n# @ comment =\n";
  std::vector<ZqJcfStatement> out;
  std::string why;
  ASSERT_TRUE(zq_jcf_statements(text.data(), text.size(), out, why)) << why;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].keyword, "Executable");
  EXPECT_EQ(out[0].value, "/bin/a");
  EXPECT_EQ(out[0].line, 2);
  EXPECT_EQ(out[1].keyword, "class");
  EXPECT_EQ(out[1].value, "long");
  EXPECT_TRUE(out[2].queue);
  EXPECT_EQ(out[2].line, 6);
  // An empty value is still a statement, unlike the line without an equals sign.
  EXPECT_EQ(out[3].keyword, "comment");
  EXPECT_EQ(out[3].value, "");
  // The value alone is as long as a whole line may be, so with the keyword in front the line is
  // over the bound.
  const std::string longLine = "# @ comment = " + std::string(ZQ_JCF_MAX_LINE, 'x') + "\n";
  EXPECT_FALSE(zq_jcf_statements(longLine.data(), longLine.size(), out, why));
  EXPECT_NE(why.find("line 1 is longer"), std::string::npos) << why;
  // The length 12 is given because the literal has a zero byte in the middle.
  const std::string nul("# @ a = b\0c\n", 12);
  EXPECT_FALSE(zq_jcf_statements(nul.data(), nul.size(), out, why));
  // Newlines only, one more than the file bound: no line is too long, so it is the total size that
  // refuses it.
  const std::string big(static_cast<size_t>(ZQ_JCF_MAX_BYTES) + 1, '\n');
  EXPECT_FALSE(zq_jcf_statements(big.data(), big.size(), out, why));
}

}  // namespace

namespace {

// The Grallix statements: each form read into the step's request, the last of partition,
// size and shape replacing the others, and every bad value refused with its file, line and
// keyword and no job.
TEST(JobCommandFile, GrallixStatementsReachTheRequest) {
  // The statements are put behind a first "# @ ", so a row with several brings that prefix for the
  // later ones. The fields after them are the complete expected request; in the "replaces" rows
  // the earlier choice must be back at empty or 0, not just outvoted.
  struct Case {
    const char* name;
    std::string statements;
    std::string partition, shape;
    int size, connection, partitionType;
    bool rotate;
    std::string requirements;
    std::vector<std::string> users;
  } cases[] = {
      {"defaults", "gx_size = 32", "", "", 32, StepVarsGrallix::MESH, StepVarsGrallix::HPC, true, "", {}},
      {"shape, torus, no rotation", "gx_shape = 2X1x3\n# @ gx_connection = TORUS\n# @ gx_rotate = false",
       "", "2x1x3", 0, StepVarsGrallix::TORUS, StepVarsGrallix::HPC, false, "", {}},
      {"prefer torus in any case, rotate yes", "gx_shape = 1x1x1\n# @ gx_connection = prefer_Torus\n# @ gx_rotate = YES",
       "", "1x1x1", 0, StepVarsGrallix::PREFER_TORUS, StepVarsGrallix::HPC, true, "", {}},
      {"named partition with users", "gx_partition = ZQ26123101020301\n# @ gx_partition_type = htc_vn\n"
       "# @ gx_user_list = ann  bob\tcarl",
       "ZQ26123101020301", "", 0, StepVarsGrallix::MESH, StepVarsGrallix::HTC_VN, true, "", {"ann", "bob", "carl"}},
      {"size replaces shape", "gx_shape = 2x2x2\n# @ gx_size = 513", "", "", 513, 0, 0, true, "", {}},
      {"shape replaces partition", "gx_partition = P1\n# @ gx_shape = 4x1x1", "", "4x1x1", 0, 0, 0, true, "", {}},
      {"partition replaces size", "gx_size = 64\n# @ gx_partition = P2", "P2", "", 0, 0, 0, true, "", {}},
      {"requirements and the largest size", "gx_size = 1048576\n# @ gx_requirements = (Memory >= 512)\n"
       "# @ gx_partition_type = HTC_LINUX_SMP",
       "", "", 1 << 20, 0, StepVarsGrallix::HTC_LINUX_SMP, true, "(Memory >= 512)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    parse("# @ executable = /bin/a\n# @ job_type = grallix\n# @ " + c.statements + "\n# @ queue\n", p);
    ASSERT_EQ(p.rc, 0) << p.errors;
    EXPECT_EQ(p.job->jobType, Job::GRALLIX);
    UiLink<Step>* link = nullptr;
    Step* s = p.job->getFirstJobStep(link);
    EXPECT_EQ(s->jobType, Step::JOB_GRALLIX);
    StepVars& v = s->stepVars();
    const StepVarsGrallix& g = v.grallix.view();
    EXPECT_EQ(g.gxPartition.data(), c.partition);
    // The shape is stored in lower case: "2X1x3" is kept as "2x1x3".
    EXPECT_EQ(g.gxShape.data(), c.shape);
    // The size is kept as asked, not rounded: 513 stays 513, and 1 << 20 is the largest value
    // accepted.
    EXPECT_EQ(g.gxSize, c.size);
    EXPECT_EQ(g.gxConnection, c.connection);
    EXPECT_EQ(g.gxPartitionType, c.partitionType);
    // Rotation is on unless the file turns it off, so rows without the statement expect the flag
    // set.
    EXPECT_EQ((v.flags & StepVars::GX_ROTATE) != 0, c.rotate);
    EXPECT_EQ(g.gxRequirements.data(), c.requirements);
    // The length is asserted first because the loop below indexes the list by the expected count.
    ASSERT_EQ(g.gxUserList.size(), static_cast<int>(c.users.size()));
    for (size_t i = 0; i < c.users.size(); ++i) EXPECT_EQ(g.gxUserList[static_cast<int>(i)].data(), c.users[i]);
    // The expression is read once at submission and kept on the step.
    if (!c.requirements.empty()) {
      // The expression exists right after parsing, and the accessor must return the same object; a
      // different pointer would mean the text had been read again.
      const EXPR* kept = g.gxRequirementsExpr.get();
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(gx_requirements_expr(v), kept);
    }
  }
}

TEST(JobCommandFile, BadGrallixValuesSubmitNothing) {
  struct Case {
    std::string statement;
    std::string why;
  } cases[] = {
      {"gx_shape = 2x0x1", "gx_shape \"2x0x1\" is not XxYxZ base partitions, each side a whole number from 1 to 255"},
      {"gx_shape = 0x1x1", "gx_shape \"0x1x1\" is not XxYxZ"},
      {"gx_shape = 1x1x0", "gx_shape \"1x1x0\" is not XxYxZ"},
      {"gx_shape = 1x1", "gx_shape \"1x1\" is not XxYxZ"},
      {"gx_shape = 1x1x1x1", "gx_shape \"1x1x1x1\" is not XxYxZ"},
      {"gx_shape = 1x-1x1", "gx_shape \"1x-1x1\" is not XxYxZ"},
      {"gx_shape = 256x1x1", "gx_shape \"256x1x1\" is not XxYxZ"},
      {"gx_size = 0", "gx_size \"0\" is not a whole number of c-nodes from 1 to 1048576"},
      {"gx_size = -16", "gx_size \"-16\" is not a whole number of c-nodes"},
      {"gx_size = 2147483648", "gx_size \"2147483648\" is not a whole number of c-nodes"},
      {"gx_size = 1048577", "gx_size \"1048577\" is not a whole number of c-nodes"},
      {"gx_connection = RING", "gx_connection \"RING\" is not TORUS, MESH or PREFER_TORUS"},
      {"gx_rotate = sometimes", "gx_rotate \"sometimes\" is not true or false"},
      {"gx_partition_type = HTC", "gx_partition_type \"HTC\" is not HPC, HTC_SMP, HTC_DUAL, HTC_VN or HTC_LINUX_SMP"},
      {"gx_partition = two names", "gx_partition \"two names\" is not one partition name"},
      {"gx_requirements = (Memory >=", "gx_requirements \"(Memory >=\" is not a valid expression"},
      {"gx_user_list = " + std::string(257, 'u'), "gx_user_list: the user name \"" + std::string(32, 'u') +
                                                   "...\" is longer than 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    Parsed p;
    parse("# @ job_type = grallix\n# @ gx_size = 32\n# @ " + c.statement + "\n# @ queue\n", p);
    EXPECT_EQ(p.rc, 1) << p.errors;
    EXPECT_EQ(p.job, nullptr);
    EXPECT_NE(p.errors.find("job.cmd: line 3: " + c.why), std::string::npos) << p.errors;
  }
  // A Grallix step is no step of the checkpoint product.
  Parsed drovane;
  // checkpoint = yes is given, so the job type is what remains as the reason for the refusal.
  parse("# @ job_type = grallix\n# @ gx_size = 32\n# @ checkpoint = yes\n# @ drovane_job = yes\n# @ queue\n", drovane);
  EXPECT_EQ(drovane.rc, 1) << drovane.errors;
  EXPECT_EQ(drovane.job, nullptr);
  EXPECT_NE(drovane.errors.find("\"drovane_job = yes\" needs a checkpointable serial or parallel step"), std::string::npos)
      << drovane.errors;
  // The user list is bounded in names as well as in their length.
  std::string many;
  // The loop includes its bound and so writes one name too many: u0 to u1024 are 1025 names
  // against a limit of 1024.
  for (int i = 0; i <= ZQ_GX_MAX_USERS; ++i) many += "u" + std::to_string(i) + " ";
  Parsed tooMany;
  parse("# @ job_type = grallix\n# @ gx_size = 32\n# @ gx_user_list = " + many + "\n# @ queue\n", tooMany);
  EXPECT_EQ(tooMany.rc, 1);
  EXPECT_NE(tooMany.errors.find("line 3: gx_user_list names more than 1024 users"), std::string::npos)
      << tooMany.errors;
  // Cuts off the last name, which leaves u0 to u1023, exactly the limit. The literal is tied to
  // the value 1024; with another limit it has to change too, or rfind finds nothing and resize
  // throws.
  many.resize(many.rfind("u1024 "));
  Parsed atLimit;
  parse("# @ job_type = grallix\n# @ gx_size = 32\n# @ gx_user_list = " + many + "\n# @ queue\n", atLimit);
  ASSERT_EQ(atLimit.rc, 0) << atLimit.errors;
}

// A Grallix step must say how its partition is found; gx_ statements on a job with no Grallix
// step are refused at the first of them, once; a later serial step may follow a Grallix one.
TEST(JobCommandFile, GrallixStepsAndTheJobType) {
  struct Case {
    const char* name;
    std::string text;
    int rc;
    std::string why;
  } cases[] = {
      {"no request", "# @ job_type = grallix\n# @ gx_connection = torus\n# @ queue\n", 1,
       "job.cmd: line 3: a Grallix step (job_type = grallix) names no gx_partition, gx_size or gx_shape"},
      {"forgotten job type", "# @ class = a\n# @ gx_size = 32\n# @ gx_rotate = false\n# @ queue\n# @ queue\n", 1,
       "job.cmd: line 2: \"gx_size\" is for Grallix steps (job_type = grallix)"},
      {"serial after Grallix", "# @ job_type = grallix\n# @ gx_size = 32\n# @ queue\n# @ job_type = serial\n# @ queue\n",
       0, ""},
      {"unknown job type", "# @ job_type = bgl\n# @ queue\n", 1,
       "job.cmd: line 1: job_type \"bgl\" is not serial, parallel, mpich or grallix"},
      {"many nodes", "# @ job_type = grallix\n# @ gx_size = 32\n# @ node = 2\n# @ queue\n", 1,
       "job.cmd: line 4: \"node\" asks for more than one task of a Grallix step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    parse(c.text, p);
    EXPECT_EQ(p.rc, c.rc) << p.errors;
    if (!c.why.empty()) {
      EXPECT_NE(p.errors.find(c.why), std::string::npos) << p.errors;
    }
    // Only the accepted row has a job to look at; its second step shows that gx_size is not
    // carried into a serial step.
    if (c.rc == 0) {
      UiLink<Step>* link = nullptr;
      Step* a = p.job->getFirstJobStep(link);
      Step* b = p.job->getNextJobStep(link);
      EXPECT_EQ(a->jobType, Step::JOB_GRALLIX);
      EXPECT_EQ(b->jobType, Step::JOB_SERIAL);
      EXPECT_EQ(b->stepVars().grallix.find(), nullptr);  // a serial step keeps no Grallix request
    }
  }
}

// What a Grallix step asks for reaches the negotiator with the job (job arrival, 7) and the
// job queue store: the request's fields and the rotate flag; the receiver reads the
// expression once from the text.
TEST(JobCommandFile, TheGrallixRequestTravelsWithTheJob) {
  register_shared_records();
  Parsed p;
  parse("# @ executable = /bin/a\n# @ job_type = grallix\n# @ gx_shape = 2x1x1\n# @ gx_connection = prefer_torus\n"
        "# @ gx_rotate = false\n# @ gx_partition_type = HTC_DUAL\n# @ gx_requirements = (Memory >= 256)\n"
        "# @ gx_user_list = ann bob\n# @ queue\n",
        p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  // The same job is sent once under each flag, and writer and reader are given the same one. Both
  // routes must carry the complete request.
  for (RouteFlag_t flag : {RouteFlag_t{7}, RouteFlag_t{0x26000000}}) {
    SCOPED_TRACE(flag);
    objtest::Wire wire;
    wire.out().setRouteFlag(flag);
    ASSERT_TRUE(p.job->route(wire.out()));
    auto reader = wire.reader();
    reader->setRouteFlag(flag);
    // Starts as null and is filled by the decoder. The decoded type is known only at run time, so
    // the cast below checks that it is a job.
    Element* element = nullptr;
    ASSERT_TRUE(Element::route_decode(*reader, element));
    Job* back = dynamic_cast<Job*>(element);
    ASSERT_NE(back, nullptr);
    // The test takes its own reference on the decoded job and drops it at the end of the round, so
    // that each pass of the loop cleans up after itself.
    back->get_ref("test");
    EXPECT_EQ(back->jobType, Job::GRALLIX);
    UiLink<Step>* link = nullptr;
    Step* s = back->getFirstJobStep(link);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->jobType, Step::JOB_GRALLIX);
    StepVars& v = s->stepVars();
    const StepVarsGrallix& g = v.grallix.view();
    EXPECT_STREQ(g.gxShape.data(), "2x1x1");
    // The request named a shape, so the size has to arrive as 0 and not as a number worked out
    // from the shape.
    EXPECT_EQ(g.gxSize, 0);
    EXPECT_EQ(g.gxConnection, StepVarsGrallix::PREFER_TORUS);
    EXPECT_EQ(g.gxPartitionType, StepVarsGrallix::HTC_DUAL);
    EXPECT_FALSE(v.flags & StepVars::GX_ROTATE);
    EXPECT_STREQ(g.gxRequirements.data(), "(Memory >= 256)");
    ASSERT_EQ(g.gxUserList.size(), 2);
    EXPECT_STREQ(g.gxUserList[1].data(), "bob");
    // The parsed expression does not travel, only its text. The first call below parses that text
    // and keeps the result, so the second call returns the same pointer.
    EXPECT_EQ(g.gxRequirementsExpr, nullptr);
    const EXPR* e = gx_requirements_expr(v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(gx_requirements_expr(v), e);
    // A changed text is read again; one that is no expression gives none, with the reason.
    v.grallix.make().gxRequirements = "(Memory >=";
    string why;
    EXPECT_EQ(gx_requirements_expr(v, &why), nullptr);
    EXPECT_NE(std::string(why.data()).find("position"), std::string::npos) << why.data();
    back->rel_ref("test");
  }
}

}  // namespace

// The kind of a job file, and an NQS script's options under their NQS names: an option that
// takes no value gets the one it stands for and never swallows the next option.
TEST(JobFileKinds, NqsScriptsAndTheirOptions) {
  // A keyword directive outweighs an option line: the file with both is a keyword file. Leading
  // blanks before #QSUB are allowed, but the word must end there, so #QSUBX does not count, and a
  // script with neither is a keyword file.
  struct Kind {
    std::string text;
    int kind;
  } kinds[] = {
      {"#!/bin/sh\n#QSUB -o out\nls\n", ZQ_NQS_FILE},
      {"#QSUB -o out\n# @ queue\n", ZQ_KEYWORD_FILE},
      {"  #QSUB\n", ZQ_NQS_FILE},
      {"#QSUBX -o out\n", ZQ_KEYWORD_FILE},
      {"#!/bin/sh\nls\n", ZQ_KEYWORD_FILE},
  };
  for (const Kind& k : kinds) EXPECT_EQ(zq_job_file_kind(k.text.data(), k.text.size()), k.kind) << k.text;

  const std::string text = "#QSUB -me -o out -x\necho\n#QSUB -r name -lt\n";
  std::vector<ZqJcfStatement> out;
  std::string why;
  ASSERT_TRUE(zq_nqs_statements(text.data(), text.size(), out, why)) << why;
  std::string got;
  // Folds the statements into one string of keyword=value@line, so order, values and line numbers
  // are compared together. -me and -x stand before another option or the line's end and get
  // "complete" and "COPY_ALL"; -lt has no value to stand for and stays empty.
  for (const ZqJcfStatement& st : out) got += st.keyword + "=" + st.value + "@" + std::to_string(st.line) + " ";
  EXPECT_EQ(got, "-me=complete@1 -o=out@1 -x=COPY_ALL@1 -r=name@3 -lt=@3 ");
  // The same line bound as for keyword files applies, and the message again names the line.
  const std::string longLine = "#QSUB -o " + std::string(ZQ_JCF_MAX_LINE, 'x') + "\n";
  EXPECT_FALSE(zq_nqs_statements(longLine.data(), longLine.size(), out, why));
  EXPECT_NE(why.find("line 1 is longer"), std::string::npos) << why;
}
