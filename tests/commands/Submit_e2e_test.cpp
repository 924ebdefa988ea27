// zqsubmit against the real job queue daemon on loopback: a job command file is parsed in the
// tool, a job number asked (30) and the job sent (34); the job then stands in the daemon's
// store with the values the file set. Files with errors name file, line and keyword and
// leave nothing in the store.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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
       "line 1: the executable \"" + cluster.dir() + "/missing\" cannot be read"},
      // A relative executable is taken in the initial directory.
      {"relative.cmd",
       "# @ initialdir = " + cluster.dir() + "\n# @ executable = nothere\n# @ queue\n",
       "line 2: the executable \"" + cluster.dir() + "/nothere\" cannot be read"},
      // The script of the second step is the file itself, named by its queue line.
      {"second.cmd", x + "# @ queue\n# @ executable = " + cluster.dir() + "/gone\n# @ queue\n",
       "line 3: the executable \"" + cluster.dir() + "/gone\" cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = cluster.writeFile(c.name, c.text);
    ToolRun r = submit({path});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (std::string(c.name) != "noqueue.cmd") {
      EXPECT_NE(r.out.find(path + ": line "), std::string::npos) << "names the file: " << r.out;
    }
    EXPECT_NE(r.out.find("zqsubmit: 2512-051 This job has not been submitted to Zorqen.\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(stored().empty()) << "a file with an error submits nothing";
}

TEST_F(Submit, ARelativeExecutableIsTakenInTheInitialDirectory) {
  const std::string dir = cluster.dir();
  const std::string f = cluster.writeFile("rel.cmd", "# @ initialdir = " + dir +
                                                         "\n# @ executable = job.sh\n# @ class = batch\n# @ queue\n");
  ToolRun r = submit({f});
  ASSERT_EQ(r.status, 0) << r.out;
  auto jobs = stored();
  ASSERT_EQ(jobs.size(), 1u);
  std::vector<Step*> ss = steps(jobs.begin()->second);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(std::string(ss[0]->stepVars().executable.data()), exe);
  EXPECT_EQ(std::string(ss[0]->stepVars().initialDir.data()), dir);
  for (auto& [name, job] : jobs) job->rel_ref("test");
}

// A job the daemon refuses after its files came (here: its input file cannot be copied for
// it, as no proxy runs for root) is reported with the daemon's reason and not kept.
TEST_F(Submit, ARefusalAfterTheFilesCarriesTheDaemonsReason) {
  const std::string f = cluster.writeFile(
      "in.cmd", "# @ executable = " + exe + "\n# @ class = batch\n# @ cluster_input_file = " +
                    exe + ", " + cluster.dir() + "/copy\n# @ queue\n");
  ToolRun r = submit({f});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("refused the job: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2539-8"), std::string::npos) << "the user proxy's message: " << r.out;
  EXPECT_FALSE(access((cluster.dir() + "/copy").c_str(), F_OK) == 0);
  auto jobs = stored();
  EXPECT_TRUE(jobs.empty());
  for (auto& [name, job] : jobs) job->rel_ref("test");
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

// Many users submitting at once all get their jobs in: on the local socket (128 at once) and
// over TCP alone (32 at once, tools whose communication directory has no socket), where the
// daemon keeps far fewer unproven connections per address than that and a tool whose
// connection it closed before the proof sends its request again.
TEST_F(Submit, ManySubmittersAtOnceAreAllTaken) {
  const std::string f = cluster.writeFile(
      "many.cmd", "# @ executable = " + exe + "\n# @ class = batch\n# @ queue\n");
  const std::string elsewhere = cluster.dir() + "/no-sockets";
  mkdir(elsewhere.c_str(), 0755);
  struct Case {
    const char* name;
    std::string extra;
    int submitters;
  };
  int sent = 0;
  for (const Case& c : {Case{"local socket", "", 128}, Case{"tcp", "COMM = " + elsewhere + "\n", 32}}) {
    SCOPED_TRACE(c.name);
    const std::string config =
        cluster.writeConfig(conf + c.extra, std::string("many-") + std::to_string(sent) + ".conf");
    std::vector<std::unique_ptr<DaemonProcess>> tools;
    for (int i = 0; i < c.submitters; ++i) {
      tools.push_back(std::make_unique<DaemonProcess>(
          "commands/zqsubmit", config, std::vector<std::string>{"-q", f},
          cluster.dir() + "/many-" + std::to_string(sent + i) + ".out"));
      ASSERT_TRUE(tools.back()->start());
    }
    int failed = 0;
    for (auto& t : tools) {
      const int st = t->waitExit(120);
      if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        if (++failed <= 3) ADD_FAILURE() << "status " << st << ": " << t->output();
      }
    }
    EXPECT_EQ(failed, 0);
    sent += c.submitters;
  }
  std::map<std::string, Job*> jobs = stored();
  EXPECT_EQ(static_cast<int>(jobs.size()), sent);
  for (auto& [id, j] : jobs) j->rel_ref("test");
}

TEST_F(Submit, WithoutAJobQueueDaemonTheToolEndsAndSaysSo) {
  const std::string f = cluster.writeFile("a.cmd", "# @ executable = " + exe + "\n# @ queue\n");
  ASSERT_TRUE(stored().empty());  // stops the daemon
  ToolRun r = submit({f});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("zqsubmit: Unable to obtain a job number from "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("2512-051"), std::string::npos) << r.out;
}

// The job queue daemon is killed at the journal's sync, the commit of the arrival, before its
// last answer: the job is on disk, the tool never hears so. It asks the daemon, started again
// meanwhile, whether the job is queued, and reports it submitted; the job is queued once.
TEST_F(Submit, AJobStoredByADaemonKilledBeforeItsLastAnswerIsReportedSubmitted) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  const std::string f = cluster.writeFile(
      "a.cmd", "# @ executable = " + exe + "\n# @ class = batch\n# @ queue\n");
  PowerLossDisk disk(spool, cluster.dir() + "/shadow");
  stop();
  const size_t startup = startupSyncs(disk);
  ASSERT_GT(startup, 0u);
  ASSERT_TRUE(launchOnDisk(disk, long(startup) + 1));
  DaemonProcess tool("commands/zqsubmit", cluster.writeConfig(conf), {f},
                     cluster.dir() + "/zqsubmit.out");
  ASSERT_TRUE(tool.start());
  const int killed = daemon->waitExit(40);
  ASSERT_TRUE(killed != -1 && WIFSIGNALED(killed)) << "the daemon was not killed at the commit";
  EXPECT_TRUE(tool.running()) << "the tool did not wait for the daemon:\n" << tool.output();
  ASSERT_TRUE(launch()) << daemon->output();
  const int st = tool.waitExit(120);
  const std::string out = tool.output();
  ASSERT_TRUE(st != -1 && WIFEXITED(st)) << out;
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  EXPECT_EQ(out.find("2512-051"), std::string::npos) << out;
  const size_t at = out.find("zqsubmit: The job \"");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string id = out.substr(at + 19, out.find('"', at + 19) - at - 19);
  EXPECT_NE(out.find("\" has been submitted.\n"), std::string::npos) << out;
  daemon->signal(SIGTERM);
  daemon->waitExit(20);
  std::map<std::string, int> ids;
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
  for (Job* j : q.scan_all()) {
    ++ids[j->name.data()];
    j->rel_ref("test");
  }
  EXPECT_EQ(ids, (std::map<std::string, int>{{id, 1}}));
}

}  // namespace

namespace {

// The values of every dump line labelled name, in order.
std::vector<std::string> dumped(const std::string& out, const std::string& name) {
  std::vector<std::string> values;
  char label[64];
  snprintf(label, sizeof label, "%-26s:", name.c_str());
  for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
    if (at > 0 && out[at - 1] != '\n') continue;
    const size_t from = at + strlen(label);
    values.push_back(out.substr(from, out.find('\n', from) - from));
  }
  return values;
}

// A raw connection to the waiting tool that sends bytes of its own; empty bytes send none.
void fakeNotice(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && !bytes.empty())
    (void)!write(fd, bytes.data(), bytes.size());
  close(fd);
}

// -s names the notification program with this host and the tool's port for every step, and
// the tool ends once each step was told done by a proven notice: connections that only
// carry the token, carry nothing or tell of a running step count for nothing.
TEST_F(Submit, WaitsForOneProvenNoticePerStep) {
  const std::string f = cluster.writeFile(
      "three.cmd",
      "# @ executable = " + exe + "\n# @ class = batch\n# @ queue\n# @ queue\n# @ queue\n");
  DaemonProcess tool("commands/zqsubmit", cluster.writeConfig(conf), {"-s", "-P", f},
                     cluster.dir() + "/wait.out");
  ASSERT_TRUE(tool.start());
  ASSERT_TRUE(tool.waitOutput("with 3 job steps has been submitted", 30)) << tool.output();
  const std::string out = tool.output();
  const std::vector<std::string> programs = dumped(out, "Step::tracker");
  const std::vector<std::string> args = dumped(out, "Step::trackerArgs");
  ASSERT_EQ(programs.size(), 3u) << out;
  ASSERT_EQ(args.size(), 3u) << out;
  EXPECT_EQ(programs[0], "/opt/velkorzq/Zorq/full/bin/zqstepnotify");
  char host[256] = "";
  gethostname(host, sizeof host);
  ASSERT_EQ(args[0].rfind(std::string(host) + ":", 0), 0u) << args[0];
  EXPECT_EQ(args[1], args[0]);
  const int port = std::stoi(args[0].substr(args[0].rfind(':') + 1));
  // What the program is started with by the job queue daemon: the step, the argument, the
  // state's name and the completion code.
  auto notify = [&](int step, const char* state) {
    ToolRun n = runTool(cluster,
                        {"h.1." + std::to_string(step), "127.0.0.1:" + std::to_string(port), state, "0"},
                        conf, "helpers/zqstepnotify");
    EXPECT_EQ(n.out, "") << state;
    return n.status;
  };
  fakeNotice(port, "ZQSTEP");
  fakeNotice(port, "ZQSTEP MUNGE:forged:");
  fakeNotice(port, "");
  EXPECT_EQ(notify(0, "Running"), 0) << "a running step sends nothing";
  EXPECT_EQ(notify(0, "Completed"), 0);
  EXPECT_EQ(notify(1, "Removed"), 0);
  EXPECT_TRUE(tool.running()) << "two of three steps told: " << tool.output();
  EXPECT_EQ(notify(2, "Not Run"), 0) << "the tool still waits for the last step";
  const int st = tool.waitExit(20);
  ASSERT_NE(st, -1) << tool.output();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << tool.output();
  EXPECT_EQ(tool.output().find("2512-096"), std::string::npos) << tool.output();
}

// -P prints the submitted job: its objects in order, each framed by its separator, with the
// values the file set and -1 for limits it left alone.
TEST_F(Submit, DumpPrintsTheSubmittedJob) {
  const std::string f = cluster.writeFile(
      "dump.cmd", "# @ executable = " + exe +
                      "\n# @ class = batch\n# @ wall_clock_limit = 1:00,30\n# @ queue\n"
                      "# @ step_name = two\n# @ queue\n");
  ToolRun r = submit({"-P", f});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> order;
  for (size_t at = r.out.find("---------- "); at != std::string::npos;
       at = r.out.find("\n---------- ", at + 1)) {
    const size_t from = r.out[at] == '\n' ? at + 1 : at;
    const std::string line = r.out.substr(from, r.out.find('\n', from) - from);
    EXPECT_EQ(line.size(), 38u) << line;
    order.push_back(line.substr(11, line.find(' ', 11) - 11));
  }
  const std::vector<std::string> step = {
      "print_step", "print_stepvars", "print_envref", "print_envref", "print_stepvars",
      "print_node", "print_task", "print_taskvars", "print_taskvars", "print_task",
      "print_node", "print_step"};
  std::vector<std::string> want = {"print_job",         "print_credential", "print_credential",
                                   "print_environment", "print_environment", "print_steplist",
                                   "print_steplist"};
  for (int i = 0; i < 2; ++i) want.insert(want.end(), step.begin(), step.end());
  want.push_back("print_job");
  EXPECT_EQ(order, want) << r.out;
  EXPECT_EQ(dumped(r.out, "Job::stepCount"), std::vector<std::string>{"2"});
  EXPECT_EQ(dumped(r.out, "Job::Environment").size(), 2u);
  EXPECT_EQ(dumped(r.out, "StepList::jobstep").size(), 2u);
  EXPECT_EQ(dumped(r.out, "Step::name"), (std::vector<std::string>{"0", "two"}));
  EXPECT_EQ(dumped(r.out, "Step::mode"), (std::vector<std::string>{"SERIAL", "SERIAL"}));
  EXPECT_EQ(dumped(r.out, "Step::isSerial")[0], "TRUE ");
  EXPECT_EQ(dumped(r.out, "StepVars::jobClass")[1], "batch");
  EXPECT_EQ(dumped(r.out, "StepVars::wallClockLimit")[0], " S = 30  H = 60");
  EXPECT_EQ(dumped(r.out, "StepVars::cpuLimit")[0], " S = -1  H = -1");
  EXPECT_NE(r.out.find("StepVars::restart_on_same_nodes:FALSE\n"), std::string::npos) << r.out;
  // No flag set: the two empty lines of the flags stand together.
  EXPECT_NE(r.out.find("Step::isSliceNotShared    :FALSE\n\n\n"), std::string::npos) << r.out;
  // The dump comes before the submitted line.
  EXPECT_LT(r.out.find("---------- print_job"), r.out.find("has been submitted")) << r.out;
}

// A Grallix step's dump names its mode and the requirements its file gave.
TEST_F(Submit, DumpShowsAGrallixStep) {
  const std::string f = cluster.writeFile(
      "gx.cmd", "# @ executable = " + exe +
                    "\n# @ class = batch\n# @ job_type = grallix\n# @ gx_size = 64\n# @ gx_requirements = (Memory >= 512)\n# @ queue\n");
  ToolRun r = submit({"-P", f});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dumped(r.out, "Step::mode"), std::vector<std::string>{"GRALLIX"});
  EXPECT_EQ(dumped(r.out, "StepVars::gxRequirements"), std::vector<std::string>{"(Memory >= 512)"});
}

}  // namespace
