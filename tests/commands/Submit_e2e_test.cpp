// zqsubmit against the real job queue daemon on loopback: a job command file is parsed in the
// tool, a job number asked (30) and the job sent (34); the job then stands in the daemon's
// store with the values the file set. Files with errors name file, line and keyword and
// leave nothing in the store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMachine.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/trans/TransHeader.h"

using namespace zqtest;

namespace {


class Submit : public ScheddFixture {
 protected:
  Submit() : ScheddFixture({"batch", "small"}) { debug = "D_SCHEDD"; }
  void SetUp() override {
    ScheddFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(launch()) << daemon->output();
    exe = cluster.writeFile("job.sh", "#!/bin/sh\necho hello\n");
    chmod(exe.c_str(), 0755);
  }
  ToolRun submit(std::vector<std::string> args) {
    return runTool(cluster, std::move(args), conf, "commands/zqsubmit");
  }
  // The jobs of the store by id (the daemon stopped first); the caller releases them.
  std::map<std::string, Job*> stored() {
    if (daemon && daemon->running()) {
      daemon->signal(SIGTERM);
      daemon->waitExit(20);
    }
    std::map<std::string, Job*> jobs;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    for (Job* j : q.scan_all()) jobs[j->name.data()] = j;
    return jobs;
  }
  static std::vector<Step*> steps(Job* j) {
    std::vector<Step*> out;
    UiLink<Step>* link = nullptr;
    for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) out.push_back(s);
    return out;
  }

  // A negotiator that takes every announced job.
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    if ((h.route_flag & 0xFFFFFF) == 7) takeAnnouncedJob(s);
  }
  std::string exe;
};

TEST_F(Submit, FileValuesReachTheJobQueueDaemonsStore) {
  const std::string dir = cluster.dir();
  const std::string serial = cluster.writeFile(
      "serial.cmd",
      "#!/bin/sh\n"
      "# @ job_name = hello\n"
      "#@executable=" + exe + "\n"
      "# @ arguments = one two\n"
      "# @ initialdir = " + dir + "\n"
      "# @ input = in.txt\n"
      "# @ output = /tmp/out.$(jobid)\n"
      "# @ class = small\n"
      "# @ notification = never\n"
      "# @ user_priority = 70\n"
      "# @ queue\n");
  ToolRun r = submit({serial});
  ASSERT_EQ(r.status, 0) << r.out;
  // The daemon numbers the job: its host and number, as the daemon answered them.
  const size_t at = r.out.find("zqsubmit: The job \"");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string id = r.out.substr(at + 19, r.out.find('"', at + 19) - at - 19);
  EXPECT_NE(r.out.find("\" has been submitted.\n"), std::string::npos) << r.out;

  // Two steps, the second depending on the first, the script itself as executable.
  const std::string chain = cluster.writeFile(
      "chain.cmd",
      "# @ step_name = first\n# @ class = batch\n# @ queue\n"
      "# @ step_name = second\n# @ dependency = (first == 0)\n# @ queue\necho script\n");
  ToolRun two = submit({"-q", chain});
  ASSERT_EQ(two.status, 0) << two.out;
  EXPECT_EQ(two.out.find("has been submitted"), std::string::npos) << "-q: " << two.out;

  std::map<std::string, Job*> jobs = stored();
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_EQ(jobs.count(id), 1u) << id;
  Job* j = jobs[id];
  ASSERT_EQ(j->stepCount(), 1);
  StepVars& v = steps(j)[0]->stepVars();
  EXPECT_STREQ(v.jobName.data(), "hello");
  EXPECT_STREQ(v.executable.data(), exe.c_str());
  EXPECT_STREQ(v.arguments.data(), "one two");
  EXPECT_EQ(std::string(v.input.data()), dir + "/in.txt") << "resolved in the initial directory";
  EXPECT_STREQ(v.className.data(), "small");
  EXPECT_EQ(v.notification, StepVars::NOTIFY_NEVER);
  EXPECT_EQ(v.userPriority, 70);
  EXPECT_EQ(std::string(j->credential().userName.data()), std::string(user_name_of(geteuid()).data()));

  Job* c = nullptr;
  for (auto& [name, job] : jobs)
    if (name != id) c = job;
  ASSERT_NE(c, nullptr);
  std::vector<Step*> cs = steps(c);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_STREQ(cs[0]->name.data(), "first");
  EXPECT_STREQ(cs[1]->name.data(), "second");
  EXPECT_STREQ(cs[1]->dependency.data(), "(first == 0)");
  EXPECT_STREQ(cs[0]->dependency.data(), "");
  // The count keeps the second step back in the negotiator until the first has ended.
  EXPECT_EQ(cs[1]->dependencyCount, 1);
  EXPECT_EQ(cs[0]->dependencyCount, 0);
  EXPECT_EQ(std::string(cs[0]->stepVars().executable.data()), chain) << "the script runs";
  for (auto& [name, job] : jobs) job->rel_ref("test");
}

TEST_F(Submit, FilesWithErrorsNameFileLineAndKeywordAndSubmitNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the error, after "<file>: "
  };
  const std::string x = "# @ executable = " + exe + "\n";
  const std::vector<Case> cases = {
      {"unknown.cmd", x + "# @ clas = batch\n# @ queue\n", "line 2: unknown keyword \"clas\""},
      {"value.cmd", x + "# @ notification = sometimes\n# @ queue\n",
       "line 2: notification \"sometimes\" is not"},
      {"priority.cmd", x + "# @ user_priority = 101\n# @ queue\n",
       "line 2: user_priority \"101\" is not a whole number from 0 to 100"},
      {"noqueue.cmd", x + "# @ class = batch\n", "no \"queue\" statement"},
      {"depend.cmd",
       x + "# @ step_name = a\n# @ queue\n# @ dependency = (b == 0)\n# @ queue\n",
       "line 5: dependency \"(b == 0)\" names step \"b\", which is not an earlier step"},
      {"ascii.cmd", x + "# @ comment = caf\xc3\xa9\n# @ queue\n",
       "line 2: the statement \"comment\" holds non-ASCII text"},
      {"exe.cmd", "# @ executable = " + cluster.dir() + "/missing\n# @ queue\n",
       "the executable cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = cluster.writeFile(c.name, c.text);
    ToolRun r = submit({path});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (std::string(c.name) != "exe.cmd") {
      EXPECT_NE(r.out.find(path + ": line "), std::string::npos) << "names the file: " << r.out;
    }
    EXPECT_NE(r.out.find("zqsubmit: 2512-051 This job has not been submitted to Zorqen.\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(stored().empty()) << "a file with an error submits nothing";
}

TEST_F(Submit, CommandLine) {
  const std::string f = cluster.writeFile("a.cmd", "# @ executable = " + exe + "\n# @ queue\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{f, "extra"}, 1, "Usage: zqsubmit"},
      {{f, "-X", "c1"}, 1, "Usage: zqsubmit"},
      {{"-X"}, 0, "Usage: zqsubmit"},
      {{"-bogus", f}, 1, "Usage: zqsubmit"},
      {{}, 1, "Usage: zqsubmit"},
      {{"-q", "-?", f}, 0, "Usage: zqsubmit"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "-v", "10"}, 0, "zqsubmit"},
      {{"-H"}, 0, "\t        -s  Specifies that the zqsubmit command will not exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    ToolRun r = submit(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("has been submitted"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(stored().empty());
}

}  // namespace

namespace {

TEST_F(Submit, WithoutAJobQueueDaemonTheToolEndsAndSaysSo) {
  const std::string f = cluster.writeFile("a.cmd", "# @ executable = " + exe + "\n# @ queue\n");
  ASSERT_TRUE(stored().empty());  // stops the daemon
  ToolRun r = submit({f});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("zqsubmit: Unable to obtain a job number from "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("2512-051"), std::string::npos) << r.out;
}

}  // namespace
