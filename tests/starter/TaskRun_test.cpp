// A serial step run to its end by the starter: its program runs as a user this test makes,
// with the job environment, its limits and its standard files; its exit, usage and the
// epilogs reach the final report; an order ends it and nothing of it survives.
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/thread/Clock.h"
#include "starter/JobMgr.h"
#include "starter/Environment.h"
#include "starter/StatusMgr.h"
#include "zqapi/store/StatusFile.h"
#include "tests/starter/FakeStartd.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Mailer.h"
#include "tests/starter/TestStarter.h"

using namespace startertest;

namespace {

const std::string& userName() {
  static const std::string name = "zqtask" + std::to_string(getpid());
  return name;
}

bool alive(pid_t pid) { return zqtest::running(pid); }

class TaskRunTest : public InProcessStarterTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_STARTER);
    ASSERT_TRUE(cluster_.ready()) << cluster_.error();
    if (system(("userdel " + userName() + " 2>/dev/null").c_str()) != 0) {
    }
    ASSERT_EQ(userDb("useradd -M -N -s /bin/false", userName()), 0);
    struct passwd* pw = getpwnam(userName().c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    chmod(cluster_.dir().c_str(), 0755);
    // The initial directory belongs to the user: what the program writes is the user's.
    work_ = cluster_.dir() + "/work";
    mkdir(work_.c_str(), 0700);
    ASSERT_EQ(chown(work_.c_str(), uid_, gid_), 0);
    admin_ = cluster_.dir() + "/admin";
    mkdir(admin_.c_str(), 0777);
    chmod(admin_.c_str(), 0777);
    script("check", "exit 0");
  }
  void TearDown() override {
    InProcessStarterTest::TearDown();
    if (clock_) {
      Clock::install(nullptr);
      delete clock_;
    }
    userDb("userdel", userName());
  }
  std::string script(const std::string& name, const std::string& body) {
    std::string path = cluster_.dir() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  void configure(const std::string& extra = "") {
    start("CHECKPRIV_PROGRAM = " + cluster_.dir() + "/check\n" + extra);
  }
  // A serial step of the user running program with arguments.
  StepVars& makeStep(const std::string& program, const std::string& args = "") {
    job_ = makeJob(51, 0, Step::JOB_SERIAL, 1, Status::PENDING);
    job_->credential().uid = static_cast<int>(uid_);
    job_->credential().gid = static_cast<int>(gid_);
    job_->credential().userName = userName().c_str();
    UiLink<Step>* link = nullptr;
    Step* step = job_->getFirstJobStep(link);
    step->name = "first";
    // As a job queue daemon with a user environment prolog sends it.
    step->flags |= Step::SCHEDD_UE_PROLOG;
    step_ = step;
    StepVars& v = step->stepVars();
    v.initialDir = work_.c_str();
    v.input = "/dev/null";
    v.output = "out.txt";
    v.error = "err.txt";
    v.className = "small";
    v.account = "acct9";
    v.group = "grp";
    UiLink<Node>* nl = nullptr;
    Node* n = step->getFirstNode(nl);
    ContextList<Task>::cursor_t tl = nullptr;
    Task* t = n->tasks.list.next(tl);
    t->program.make().executable = program.c_str();
    t->program.make().arguments = args.c_str();
    return v;
  }
  // Runs the step on the dispatcher until the starter ended (bounded); during is called at
  // each poll.
  void run(std::function<void()> during = nullptr, int max_polls = 1000) {
    mgr_ = new SerialMgr(job_);
    Driver d([&] { mgr_->runJob(); },
             [&] {
               if (during) during();
               return !starter_->exits.empty();
             });
    d.max_polls_ = max_polls;
    d.run();
  }
  Received last() {
    std::vector<Received> got = startd_->received();
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if (it->number == 63) return *it;
    return Received{};
  }
  std::string work(const std::string& name) const { return work_ + "/" + name; }
  uid_t ownerOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  // name=value lines of an env dump.
  std::map<std::string, std::string> envOf(const std::string& path) {
    std::map<std::string, std::string> out;
    std::istringstream in(zqtest::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string work_, admin_;
  FakeClock* clock_ = nullptr;
  Step* step_ = nullptr;  // of job_
};

}  // namespace

TEST_F(TaskRunTest, TheProgramRunsAsItsOwnerWithTheJobEnvironmentAndItsFiles) {
  configure();
  std::ofstream(work("in.txt")) << "hello\n";
  chown(work("in.txt").c_str(), uid_, gid_);
  std::string prog = script("prog",
                            "env > env.txt\nid -u\ncat\necho \"args $*\"\necho oops >&2\n"
                            "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done\nexit 3");
  StepVars& v = makeStep(prog, "a1 a2");
  v.input = "in.txt";
  run();
  ASSERT_EQ(starter_->exits, std::vector<int>{0});
  Received r = last();
  EXPECT_EQ(r.state, Status::COMPLETED);
  EXPECT_EQ(r.exitStatus, 3 << 8);
  EXPECT_GT(r.stepUserTime, 0);
  EXPECT_NE(r.message.find("exited normally and returned an exit code of 3"), std::string::npos)
      << r.message;
  EXPECT_EQ(zqtest::readFile(work("out.txt")), std::to_string(uid_) + "\nhello\nargs a1 a2\n");
  EXPECT_EQ(zqtest::readFile(work("err.txt")), "oops\n");
  EXPECT_EQ(ownerOf(work("out.txt")), uid_);
  EXPECT_EQ(ownerOf(work("err.txt")), uid_);

  std::map<std::string, std::string> env = envOf(work("env.txt"));
  const std::pair<const char*, std::string> want[] = {
      {"ZORQBATCH", "yes"},
      {"ZORQ_COMM_DIR", cluster_.comm()},
      {"ZORQ_STEP_ID", std::string(job_->name.data()) + ".0"},
      {"ZORQ_JOB_NAME", job_->name.data()},
      {"ZORQ_STEP_NAME", "first"},
      {"ZORQ_STEP_OWNER", userName()},
      {"ZORQ_STEP_COMMAND", prog},
      {"ZORQ_STEP_ARGS", "a1 a2"},
      {"ZORQ_STEP_IN", "in.txt"},
      {"ZORQ_STEP_OUT", "out.txt"},
      {"ZORQ_STEP_ERR", "err.txt"},
      {"ZORQ_STEP_INITDIR", work_},
      {"ZORQ_STEP_CLASS", "small"},
      {"ZORQ_STEP_ACCT", "acct9"},
      {"ZORQ_STEP_GROUP", "grp"},
      {"ZORQ_STEP_TYPE", "SERIAL"},
      {"ZORQ_STARTD_PORT", "9611"},
      {"ZORQ_STEP_NICE", "0"},
      {"ZORQ_PID", std::to_string(getpid())},
      {"ZORQ_PROCESSOR_LIST", std::string(localOfficialHostname()) + " "},
      {"PWD", work_},
      {"PATH", "/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11"},
  };
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(env.count(name)) << name;
    EXPECT_EQ(env[name], value) << name;
  }
  EXPECT_TRUE(env.count("ZORQ_ACTIVE"));
}

// The step's state goes to its status file in one write, two syncs, per moment it must be on
// disk before the starter acts on it, not one per value: under a loaded disk each sync cost the
// set-up and the end of a step up to a few hundred milliseconds.
TEST_F(TaskRunTest, TheStatusFileIsWrittenOncePerActNotOncePerValue) {
  configure();
  makeStep(script("prog", "exit 0"));
  const std::string dir = cluster_.dir() + "/execute";
  const std::string name = std::string(step_->id().data()) + ".status";
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Each write creates a fresh file and renames it into place; watched both, so that no two
  // like events in a row are merged into one.
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  run();
  ASSERT_EQ(last().state, Status::COMPLETED) << last().message;
  int writes = 0;
  alignas(struct inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      if ((e->mask & IN_MOVED_TO) && e->len > 0 && name == e->name) ++writes;
      p += sizeof(struct inotify_event) + e->len;
    }
  close(watch);
  // The job variables with the epilog due; the user environment epilog due; the program's
  // exit status; the user environment epilog's end; the epilog's end with the final status.
  EXPECT_EQ(writes, 5);
  // Nothing held back was lost: every value is in the file.
  StatusFile kept(string(dir.c_str()), step_->id());
  SimpleVector<string> vars(0, 8);
  ASSERT_EQ(kept.restore(Environment::ITEM_PROLOG_VARS, &vars), StatusFile::OK);
  std::vector<std::string> got;
  for (int i = 0; i < vars.size(); ++i) got.push_back(vars[i].data());
  for (const std::string& want : {std::string("ZORQ_STEP_ID=") + step_->id().data(),
                                 std::string("ZORQ_STEP_TYPE=SERIAL"),
                                 std::string("ZORQ_JOB_STEP_EXIT_CODE=0")})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  int epilog = -1;
  ASSERT_EQ(kept.restore(StatusMgr::ITEM_EPILOG_PENDING, &epilog), StatusFile::OK);
  EXPECT_EQ(epilog, 0);
  SimpleVector<string> final_report(0, 2);
  EXPECT_EQ(kept.restore(StatusMgr::ITEM_FINAL_REPORT, &final_report), StatusFile::OK);
  EXPECT_EQ(final_report.size(), 1);
}

// The program, the privilege check and the user's epilog create files with the
// submitter's mask; a step that carries none gets 022. The standard files the starter opens
// for the program are the owner's alone (0600), less what the mask takes away.
TEST_F(TaskRunTest, TheStepsProcessesCreateFilesWithTheSubmittersUmask) {
  const struct {
    const char* text;
    const char* shown;  // by the program's umask
    mode_t outMode;     // of the output file the starter opens for it
  } cases[] = {
      {"", "0022", 0600},
      {"---RWXRWX", "0077", 0600},
      {"----W----", "0020", 0600},
      {"-W-------", "0200", 0400},
  };
  std::string epilog = script("ueepilog", "umask > " + work_ + "/epilog.mask");
  configure("JOB_USER_EPILOG = " + epilog + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* f : {"out.txt", "mask.txt", "epilog.mask"}) unlink(work(f).c_str());
    makeStep(script("prog", "umask > mask.txt"));
    step_->umask = c.text;
    run();
    EXPECT_EQ(last().state, Status::COMPLETED) << last().message;
    EXPECT_EQ(zqtest::readFile(work("mask.txt")), std::string(c.shown) + "\n");
    EXPECT_EQ(zqtest::readFile(work("epilog.mask")), std::string(c.shown) + "\n");
    struct stat st;
    ASSERT_EQ(stat(work("out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.outMode);
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

TEST_F(TaskRunTest, AStepKilledByASignalReportsThatSignal) {
  configure();
  makeStep(script("prog", "kill -USR2 $$"));
  run();
  Received r = last();
  EXPECT_EQ(r.state, Status::COMPLETED);
  EXPECT_EQ(r.exitStatus & 0x7f, SIGUSR2);
  EXPECT_NE(r.message.find("terminated with a signal 12"), std::string::npos) << r.message;
}

TEST_F(TaskRunTest, AFailureBeforeTheProgramRejectsTheStepAndNothingRuns) {
  struct Case {
    const char* what;
    std::function<void(StepVars&)> change;
    const char* message;
  };
  std::string closed = cluster_.dir() + "/closed";
  mkdir(closed.c_str(), 0700);
  const Case cases[] = {
      {"initial directory", [&](StepVars& v) { v.initialDir = closed.c_str(); },
       "Cannot chdir to initial working directory"},
      {"input", [&](StepVars& v) { v.input = (closed + "/in").c_str(); }, "Cannot open file"},
  };
  configure();
  for (const Case& c : cases) {
    unlink(work("ran").c_str());
    c.change(makeStep(script("prog", "touch " + work("ran"))));
    run();
    Received r = last();
    EXPECT_EQ(r.state, Status::REJECTED) << c.what;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
    EXPECT_NE(access(work("ran").c_str(), F_OK), 0) << c.what;
    EXPECT_EQ(starter_->exits, std::vector<int>{0}) << c.what;
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

// A program that cannot be executed fails to start: the step is rejected with the exec's
// error, which the job's error file holds too, never a "completed with 127" of the shell.
TEST_F(TaskRunTest, AProgramThatCannotBeExecutedFailsToStartAndSaysWhy) {
  struct Case {
    const char* what;
    std::string program;
    std::string shell;  // "" for /bin/sh
    int error;
    const char* statCheck;  // the word whose stat failed, "" for none
  };
  std::string plain = work("plain");
  std::ofstream(plain) << "echo hi\n";
  chmod(plain.c_str(), 0644);
  // Executable, but no program the kernel can start: the exec itself fails.
  std::string garbage = cluster_.dir() + "/garbage";
  std::ofstream(garbage) << "\x7f\x01 not a program\n";
  chmod(garbage.c_str(), 0755);
  std::string orphan = work("orphan");
  std::ofstream(orphan) << "#!/nonexistent/interpreter -x\necho hi\n";
  chmod(orphan.c_str(), 0755);
  const Case cases[] = {
      {"missing program", work("nosuch"), "", ENOENT, "nosuch"},
      {"a script whose interpreter is missing", orphan, "", ENOENT, "/nonexistent/interpreter"},
      {"not executable", plain, "", EACCES, ""},
      {"a directory", work_, "", EACCES, ""},
      {"a name not on the search path", "zq-no-such-program", "", ENOENT, "zq-no-such-program"},
      {"missing shell", "/bin/true", "/nonexistent/sh", ENOENT, "/nonexistent/sh"},
      {"a shell the kernel cannot run", "/bin/true", garbage, ENOEXEC, ""},
  };
  configure();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(work("err.txt").c_str());
    StepVars& v = makeStep(c.program);
    if (!c.shell.empty()) v.shell = c.shell.c_str();
    run();
    Received r = last();
    EXPECT_EQ(r.state, Status::REJECTED) << r.message;
    const std::string head = "Cannot exec process for program. errno=" + std::to_string(c.error) +
                             " [" + strerror(c.error) + "]\nFailing command: " +
                             (c.shell.empty() ? "/bin/sh" : c.shell) + " -c exec " + c.program;
    EXPECT_NE(r.message.find(head), std::string::npos) << r.message;
    const std::string check = std::string("stat check of command \"");
    EXPECT_EQ(r.message.find(check) != std::string::npos, *c.statCheck != '\0') << r.message;
    if (*c.statCheck) {
      EXPECT_NE(r.message.find(c.statCheck), std::string::npos) << r.message;
    }
    EXPECT_NE(zqtest::readFile(work("err.txt")).find(head), std::string::npos)
        << zqtest::readFile(work("err.txt"));
    EXPECT_EQ(starter_->exits, std::vector<int>{0});
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

TEST_F(TaskRunTest, TheStepsLimitsReachTheProgram) {
  struct Case {
    int kind;
    int64_t soft, hard;
    const char* label;  // of /proc/<pid>/limits
  };
  const Case cases[] = {
      {ZqLimit::LIMIT_CPU, 100, 200, "Max cpu time"},
      {ZqLimit::LIMIT_FSIZE, 1 << 20, 2 << 20, "Max file size"},
      {ZqLimit::LIMIT_DATA, 1 << 30, 2LL << 30, "Max data size"},
      {ZqLimit::LIMIT_CORE, 0, 4096, "Max core file size"},
      {ZqLimit::LIMIT_STACK, 4 << 20, 16 << 20, "Max stack size"},
      // Far above what a sanitized starter has mapped: the limit binds the child before exec.
      {ZqLimit::LIMIT_AS, 1LL << 46, 1LL << 47, "Max address space"},
      {ZqLimit::LIMIT_MEMLOCK, 1 << 20, 8 << 20, "Max locked memory"},
      {ZqLimit::LIMIT_NOFILE, 100, 200, "Max open files"},
  };
  configure();
  StepVars& v = makeStep(script("prog", "cat /proc/self/limits > limits.txt"));
  for (const Case& c : cases) {
    v.limit(c.kind)->soft = c.soft;
    v.limit(c.kind)->hard = c.hard;
  }
  run();
  ASSERT_EQ(last().state, Status::COMPLETED);
  std::string limits = zqtest::readFile(work("limits.txt"));
  for (const Case& c : cases) {
    size_t at = limits.find(c.label);
    ASSERT_NE(at, std::string::npos) << c.label;
    std::istringstream line(limits.substr(at + strlen(c.label), 60));
    int64_t soft = -1, hard = -1;
    line >> soft >> hard;
    EXPECT_EQ(soft, c.soft) << c.label;
    EXPECT_EQ(hard, c.hard) << c.label;
  }
}

// The class's nice value reaches the program's priority as well as its environment.
TEST_F(TaskRunTest, TheProgramRunsAtItsClassesNiceValue) {
  const std::string admin = cluster_.writeFile("Zorq_admin", "small: type = class\n\tnice = 7\n");
  configure("ADMIN_FILE = " + admin + "\n");
  makeStep(script("prog", "nice > nice.txt\nenv > env.txt"));
  run();
  EXPECT_EQ(last().state, Status::COMPLETED) << last().message;
  EXPECT_EQ(zqtest::readFile(work("nice.txt")), "7\n");
  EXPECT_EQ(envOf(work("env.txt"))["ZORQ_STEP_NICE"], "7");
}

TEST_F(TaskRunTest, PrologAndEpilogsSeeTheJobEnvironmentAndAFailingPrologSkipsTheProgram) {
  struct Case {
    const char* prolog_exit;
    int state;
    bool ran;
    const char* epilog_sees;
  };
  const Case cases[] = {
      {"exit 0", Status::COMPLETED, true, "ZORQ_JOB_STEP_EXIT_CODE=512"},
      {"exit 1", Status::REMOVED, false, "ZORQ_PROLOG_EXIT_CODE=256"},
  };
  for (const Case& c : cases) {
    std::string prolog = script("prolog", "env > " + admin_ + "/prolog.env\n" + c.prolog_exit);
    std::string epilog = script("epilog", "env > " + admin_ + "/epilog.env\nexit 4");
    if (starter_ == nullptr) configure("JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n");
    unlink(work("ran").c_str());
    unlink((admin_ + "/epilog.env").c_str());
    makeStep(script("prog", "touch ran\nexit 2"));
    run();
    Received r = last();
    EXPECT_EQ(r.state, c.state) << c.prolog_exit << ": " << r.message;
    EXPECT_EQ(access(work("ran").c_str(), F_OK) == 0, c.ran) << c.prolog_exit;
    EXPECT_NE(envOf(admin_ + "/prolog.env").count("ZORQ_STEP_ID"), 0u);
    std::string epilog_env = zqtest::readFile(admin_ + "/epilog.env");
    EXPECT_NE(epilog_env.find(c.epilog_sees), std::string::npos) << c.prolog_exit;
    EXPECT_NE(r.message.find("The epilog program, " + epilog + ", exited with an exit status of 4"),
              std::string::npos)
        << r.message;
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

// The user environment prolog runs as the owner; its "env NAME=value" lines, also one split
// across two writes, reach the program and the user's epilog as plain variables; other lines
// are not; what it leaves running does not hold the step; a failing one skips the program.
TEST_F(TaskRunTest, TheUserEnvironmentPrologsVariablesReachTheProgram) {
  struct Case {
    const char* what;
    std::string body;
    int state;
    std::vector<std::pair<std::string, std::string>> seen;  // in the program's environment
    std::vector<std::string> unseen;
    bool scheddHasOne = true;  // the job queue daemon has a user environment prolog
  };
  const std::string longLine(1500, 'x');
  const Case cases[] = {
      {"commands",
       "echo \"env FOO=bar baz\"\necho \"envvar  SECOND_2=two=2\"\necho \"env BAD\"\n"
       "echo \"env =nothing\"\necho \"setenv X=1\"\necho \"env WHO=$(id -u)\"\n"
       "echo \"env QUOTE=\\$(touch ran-by-shell)\"\necho oops >&2\n"
       "printf 'env SPL'; sleep 0.2; printf 'IT=yes\\n'\n"
       "echo \"env LONG=" + longLine + "\"\necho \"env AFTER=long\"",
       Status::COMPLETED,
       {{"FOO", "bar baz"}, {"SECOND_2", "two=2"}, {"WHO", std::to_string(uid_)},
        {"QUOTE", "$(touch ran-by-shell)"}, {"SPLIT", "yes"}, {"AFTER", "long"}},
       {"BAD", "X", "LONG", ""}},
      {"a child left running", "sleep 300 &\necho env LEFT=1", Status::COMPLETED, {{"LEFT", "1"}}, {}},
      {"a failure", "echo env FAIL=1\nexit 3", Status::REMOVED, {}, {}},
      {"none at the job queue daemon", "echo env NOT=1\nexit 3", Status::COMPLETED, {},
       {"NOT"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string prolog = script("ueprolog", c.body);
    std::string epilog = script("ueepilog", "env > " + admin_ + "/ueepilog.env");
    if (starter_ == nullptr)
      configure("JOB_USER_PROLOG = " + prolog + "\nJOB_USER_EPILOG = " + epilog + "\n");
    for (const char* f : {"env.txt", "ran-by-shell"}) unlink(work(f).c_str());
    unlink((admin_ + "/ueepilog.env").c_str());
    makeStep(script("prog", "env > env.txt"));
    if (!c.scheddHasOne) step_->flags &= ~Step::SCHEDD_UE_PROLOG;
    run();
    Received r = last();
    EXPECT_EQ(r.state, c.state) << r.message;
    if (!c.scheddHasOne) {
      bool said = false;
      for (const std::string& l : lines())
        said = said || l.find("User environment prolog not run as not configured on schedd") !=
                           std::string::npos;
      EXPECT_TRUE(said);
    }
    std::map<std::string, std::string> env = envOf(work("env.txt"));
    for (const auto& [name, value] : c.seen) {
      ASSERT_TRUE(env.count(name)) << name;
      EXPECT_EQ(env[name], value) << name;
    }
    for (const std::string& name : c.unseen) EXPECT_EQ(env.count(name), 0u) << name;
    EXPECT_NE(access(work("ran-by-shell").c_str(), F_OK), 0) << "a value was evaluated";
    if (c.state == Status::COMPLETED) {
      EXPECT_EQ(ownerOf(work("env.txt")), uid_);
      if (!c.seen.empty()) {
        EXPECT_EQ(envOf(admin_ + "/ueepilog.env")[c.seen[0].first], c.seen[0].second);
      }
    } else {
      EXPECT_TRUE(env.empty()) << "the program ran";
      EXPECT_NE(r.message.find("The prolog program, " + prolog + ", exited with an exit status of 3"),
                std::string::npos)
          << r.message;
    }
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

TEST_F(TaskRunTest, AVacatedStepIsKilledAfterItsWaitAndNothingOfItSurvives) {
  configure();
  // The program and the child it starts ignore SIGTERM.
  makeStep(script("prog", "trap '' TERM\nsleep 300 &\necho $! > child.pid\necho $$ > self.pid\n"
                          "while :; do sleep 1; done"));
  clock_ = new FakeClock;
  Clock::install(clock_);
  std::atomic<bool> stop{false}, escalate{false};
  std::thread ticker([&] {
    while (!stop) {
      if (escalate.exchange(false)) clock_->advance(JobMgr::EXIT_WAIT_MS);
      clock_->advance(20);
      usleep(5000);
    }
  });
  bool ordered = false;
  int polls_after_order = 0;
  pid_t self = 0, child = 0;
  bool alive_before_kill = false;
  run([&] {
    if (!ordered) {
      std::string s = zqtest::readFile(work("self.pid")), c = zqtest::readFile(work("child.pid"));
      if (s.empty() || c.empty()) return;
      self = std::stoi(s);
      child = std::stoi(c);
      ordered = true;
      mgr_->vacateOrder();
    } else if (++polls_after_order == 20) {
      // The SIGTERM was ignored: the step waits for its time-out.
      alive_before_kill = alive(self) && alive(child);
      escalate = true;
    }
  }, 3000);
  stop = true;
  ticker.join();
  ASSERT_TRUE(ordered);
  EXPECT_TRUE(alive_before_kill);
  EXPECT_EQ(starter_->exits, std::vector<int>{0});
  Received r = last();
  EXPECT_EQ(r.state, Status::VACATED);
  EXPECT_NE(r.message.find("Received vacate order"), std::string::npos) << r.message;
  EXPECT_TRUE(zqtest::within(5, [&] { return !alive(self) && !alive(child); }));
}

TEST_F(TaskRunTest, AStepThatAsksForItIsAnnouncedByMailWhenItsProgramStarts) {
  struct Case {
    int notification;
    const char* notify_user;
    const char* to;  // empty: no mail
  };
  configure();
  const std::string owner = userName() + "@subhost";
  const Case cases[] = {
      {StepVars::NOTIFY_START, "", owner.c_str()},
      {StepVars::NOTIFY_ALWAYS, "someone", "someone"},
      {StepVars::NOTIFY_COMPLETE, "", ""},
  };
  for (const Case& c : cases) {
    std::string box = cluster_.dir() + "/mail";
    unlink(box.c_str());
    FileMailer mailer(box.c_str());
    Mailer::install(&mailer);
    std::string prog = script("prog", "exit 0");
    StepVars& v = makeStep(prog, "x y");
    v.notification = c.notification;
    v.notifyUser = c.notify_user;
    job_->submitHost = "subhost";
    run();
    Mailer::install(nullptr);
    std::string mail = zqtest::readFile(box);
    if (*c.to == 0) {
      EXPECT_EQ(mail, "") << c.notification;
    } else {
      EXPECT_NE(mail.find(std::string("To: ") + c.to), std::string::npos) << mail;
      EXPECT_NE(mail.find(std::string("Subject: ") + job_->name.data()), std::string::npos) << mail;
      EXPECT_NE(mail.find("Your job step, \"" + std::string(job_->name.data()) + ".0\" has started."),
                std::string::npos)
          << mail;
      EXPECT_NE(mail.find("       Executable: " + prog + "\n"), std::string::npos) << mail;
      EXPECT_NE(mail.find("    Job Step Type: NonParallel"), std::string::npos) << mail;
    }
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

// The execute-node daemon is killed while the step runs, and the step ends before another is
// up: the starter keeps the final report in the status file and sends it again, with a
// growing delay, until a daemon takes it, and only then ends. When no daemon comes back
// within the bound the starter ends and the status file keeps the report: a recovery starter
// of that dispatch reports it (the step completed), one of another dispatch does not.
TEST_F(TaskRunTest, AFinalReportThatReachesNoDaemonIsKeptUntilOneTakesIt) {
  configure();
  clock_ = new FakeClock;
  Clock::install(clock_);
  // The delays of the report's retries pass 200 times as fast as the program's own time.
  ClockTicker ticker(clock_, 1000);
  const int port = startd_->port();
  const std::string prog = script("prog", "touch started\nwhile [ ! -e go ]; do sleep 0.05; done");
  struct Case {
    const char* what;
    bool back;  // a daemon comes back on the port
  } cases[] = {{"a daemon comes back", true}, {"no daemon comes back", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(work("started").c_str());
    unlink(work("go").c_str());
    makeStep(prog);
    step_->dispatchTime = 1700000100;
    bool killed = false, restarted = false;
    run(
        [&] {
          if (!killed && access(work("started").c_str(), F_OK) == 0) {
            startd_.reset();  // neither its socket nor its port answers now
            std::ofstream(work("go")) << "go\n";
            killed = true;
          }
          if (c.back && killed && !restarted &&
              contains(lines(), "The final status reached no execute-node daemon")) {
            startd_ = std::make_unique<FakeStartd>(cluster_.comm(), true, port);
            restarted = true;
          }
        },
        1000000);
    ASSERT_TRUE(killed);
    ASSERT_EQ(starter_->exits, std::vector<int>{0}) << "the starter ended before its report went";
    EXPECT_TRUE(contains(lines(), "The final status reached no execute-node daemon"));
    std::string hex;
    string state;
    ASSERT_TRUE(mgr_->statusMgr()->keptFinalReport(hex, state));
    EXPECT_STREQ(state.data(), Status::stateName(Status::COMPLETED));
    if (c.back) {
      ASSERT_TRUE(restarted);
      EXPECT_EQ(startd_->count(63), 1);
      EXPECT_EQ(last().state, Status::COMPLETED);
      EXPECT_TRUE(contains(lines(), "The kept final status was sent."));
    } else {
      EXPECT_TRUE(contains(lines(), "No execute-node daemon took the final status within"));
    }
    dropStep();
    starter_->exits.clear();
    if (!startd_) startd_ = std::make_unique<FakeStartd>(cluster_.comm(), true, port);
  }
  // The recovery starters, each with the step as the daemon kept it (Pending).
  const struct {
    const char* what;
    int64_t dispatched;
    int reported;
  } recoveries[] = {
      {"the dispatch that ran to its end", 1700000100, Status::COMPLETED},
      {"another dispatch", 1700000200, Status::REJECTED},
  };
  for (const auto& r : recoveries) {
    SCOPED_TRACE(r.what);
    makeStep(prog);
    step_->dispatchTime = r.dispatched;
    mgr_ = new MpichMgr(job_);
    Driver d([&] { mgr_->jobRecovery(); }, [&] { return !starter_->exits.empty(); });
    d.max_polls_ = 1000000;
    d.run();
    ASSERT_EQ(starter_->exits, std::vector<int>{0});
    EXPECT_EQ(last().state, r.reported);
    dropStep();
    starter_->exits.clear();
    startd_.reset();
    startd_ = std::make_unique<FakeStartd>(cluster_.comm(), true, port);
  }
}
