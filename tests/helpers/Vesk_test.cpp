// The checkpoint helpers through the programs, built against a test library in the product's
// place (and against our product stand-in): the common frame, zq_vesk-checkpoint's exit
// statuses and directory handling, zq_vesk-execute, zq_vesk-restart and the restarter's relay.
// The helpers run as "nobody": they refuse root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/model/Job.h"
#include "lib/model/JobStep.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/TaskInstance.h"
#include "lib/model/ZqMachine.h"
#include "tests/helpers/HelperRun.h"
#include "tests/helpers/SpawnDoubles.h"
#include "tests/support/DaemonTest.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chown(path.c_str(), kNobody, kNobody);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string linkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string lastComponentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The instances of one task: machine names; type 1 is the master task.
struct TaskSpec {
  int type;
  std::vector<const char*> machines;
};

class VeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the helpers as another user: needs root";
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
    record = dir / "record";
    useLibrary(VESK_FULL_LIB);
    register_jobstep_records();
    ZqMachine::register_model_kinds();
  }
  void TearDown() override { Machine::clear_registry(); }

  // Points the helpers' fixed library path at lib (empty: at nothing).
  static void useLibrary(const std::string& lib) {
    const std::string path = std::string(VESK_TEST_DIR) + "/libvesk.so";
    unlink(path.c_str());
    if (!lib.empty()) {
      ASSERT_EQ(symlink(lib.c_str(), path.c_str()), 0);
    }
  }

  // Writes the job information file of a step; an empty field is left unset.
  std::string jobFile(const std::string& jobid, const std::string& physnet,
                      const std::string& netmask, const std::string& ckptDir = "ckpt",
                      const std::vector<std::vector<TaskSpec>>& nodes = {{{0, {"m1", "m2"}}}},
                      bool usages = true, int stepFlags = 0) {
    Job* job = new Job;
    job->get_ref("test");
    job->name = "h.5";
    Step* step = new JobStep;
    step->stepId = "h.5.0";
    step->drovaneJobId = jobid.c_str();
    step->network.make().physnet = physnet.c_str();
    step->network.make().virtualNetmask = netmask.c_str();
    step->network.make().homeHost = home.c_str();
    step->network.make().masterAddress = "10.0.0.1";
    step->stepVars().ckptDir = ckptDir.c_str();
    step->stepVars().initialDir = dir.path().c_str();
    step->stepVars().flags |= stepFlags;
    int id = 0;
    for (const auto& spec : nodes) {
      Node* node = new Node;
      for (const TaskSpec& t : spec) {
        Task* task = new Task;
        task->type = t.type;
        for (const char* m : t.machines) {
          auto* instance = new TaskInstance;
          instance->taskId = id++;
          instance->machineName = m;
          task->addInstance(instance);
          if (t.type == 1) continue;
          auto* machine = dynamic_cast<ZqMachine*>(Machine::get_machine(m));
          NodeMachineUsage* usage = node->addMachine(machine);
          if (usages) usage->address = (std::string("10.1.0.") + std::to_string(id)).c_str();
        }
        node->addTask(task);
      }
      step->addNode(node);
    }
    job->addStep(step);
    const std::string path = dir / "zqjob.h.5.0";
    job->writeJobToFile(path.c_str());
    job->rel_ref("test");
    chown(path.c_str(), kNobody, kNobody);
    return path;
  }

  // Runs a test build of a helper as nobody.
  zqtest::RunResult run(const std::string& program, const std::vector<std::string>& args,
                        std::vector<std::string> env = {}, int quiet_s = 30) {
    std::vector<std::string> all{"-u", "nobody", "--", std::string(VESK_TEST_DIR) + "/bin/" + program};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back("VESK_TEST_RECORD=" + record);
    return zqtest::runProgram("/usr/sbin/runuser", all, env, "", quiet_s);
  }
  std::string recorded() { return readFile(record); }
  // words (a program and its arguments) started as nobody on "hostA" of the product, with the
  // run directory and env added, standard output thrown away; its pid.
  static pid_t startAsNobody(std::vector<std::string> words, const std::string& runDir,
                             const std::vector<std::string>& env = {}) {
    std::vector<std::string> changes{"VESK_RUN_DIR=" + runDir, "VESK_HOST=hostA"};
    changes.insert(changes.end(), env.begin(), env.end());
    zqtest::ChildEnv childEnv(changes);
    std::vector<char*> argv = zqtest::childArgv(words);
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(98);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execve(argv[0], argv.data(), childEnv.envp());
      _exit(127);
    }
    return pid;
  }
  static std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }

  zqtest::TempDir dir;
  std::string record;
  std::string home = "home";  // the step's master machine
};

// The common frame: the log, the library's entry points, the init callback.
TEST_F(VeskTest, CommonFrameCases) {
  const std::string info = jobFile("J1", "net0", "255.255.0.0");
  struct Case {
    const char* what;
    std::string lib;
    std::vector<std::string> env;
    int status;
    std::string out;         // standard output, whole
    std::vector<std::string> err, rec;  // parts of standard error and of the record
    std::vector<std::string> notRec;
  } cases[] = {
      {"a log that cannot be opened", VESK_FULL_LIB,
       {"-ZORQ_JOBINFO_FILE", "ZQ_VESK_LOG=" + dir.path() + "/no/such/log"}, 1, "",
       {"No jobinfo file has been provided.\n"}, {}, {"execute="}},
      {"no vesk_restart", VESK_NORESTART_LIB, {"ZORQ_JOBINFO_FILE=" + info}, 1, "",
       {"2512-713 Dynamic symbol vesk_restart not found in library " + std::string(VESK_TEST_DIR) +
        "/libvesk.so"},
       {}, {"execute="}},
      {"no library", "", {"ZORQ_JOBINFO_FILE=" + info}, 1, "", {"2512-027 Dynamic load of"}, {},
       {"execute="}},
      {"three arguments", VESK_FULL_LIB, {"ZORQ_JOBINFO_FILE=" + info, "VESK_TEST_ARGS=x -y z"}, 0,
       "x -y z \n", {}, {"callback=0", "stdout=closed"}, {}},
      {"mode 2", VESK_FULL_LIB, {"ZORQ_JOBINFO_FILE=" + info, "VESK_TEST_MODE=2"}, 1, "",
       {"vesk_init_callback invoked with mode 2.\n", "vesk_execute returns VESK_TEST: failure on request"},
       {"callback=1", "stdout=open"}, {}},
      {"no arguments for the servers", VESK_FULL_LIB,
       {"ZORQ_JOBINFO_FILE=" + info, "VESK_TEST_ARGS="}, 1, "",
       {"vesk_init_callback received 0 arguments for vesks.\n"}, {"callback=1"}, {}},
      {"an unreadable job file", VESK_FULL_LIB, {"ZORQ_JOBINFO_FILE=" + dir.path() + "/none"}, 1,
       "", {"Unable to read job information file"}, {}, {"execute="}},
  };
  for (const auto& c : cases) {
    unlink(record.c_str());
    useLibrary(c.lib);
    auto r = run("zq_vesk-execute", {}, c.env);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    for (const auto& e : c.err) EXPECT_TRUE(has(r.err, e)) << c.what << ": " << r.err;
    for (const auto& e : c.rec) EXPECT_TRUE(has(recorded(), e)) << c.what << ": " << recorded();
    for (const auto& e : c.notRec) EXPECT_FALSE(has(recorded(), e)) << c.what << ": " << recorded();
  }
}

// With a log the traces go there and the errors still reach standard error.
TEST_F(VeskTest, TheLogTakesTracesAndErrorsStillReachStandardError) {
  const std::string info = jobFile("J1", "net0", "255.255.0.0");
  const std::string log = dir / "log";
  auto ok = run("zq_vesk-execute", {}, {"ZORQ_JOBINFO_FILE=" + info, "ZQ_VESK_LOG=" + log});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  const std::string text = readFile(log);
  for (const char* part : {"zq_vesk-execute:   jobid: J1\n", "   cooperate: true\n",
                           "      nodes[0] = home\n", "      vnodes[2] = 10.1.0.2\n",
                           "In vesk_init_callback.\n", "   a_vesks_argv[1]=-a\n"})
    EXPECT_TRUE(has(text, part)) << part << " in\n" << text;
  auto bad = run("zq_vesk-execute", {}, {"ZORQ_JOBINFO_FILE=" + dir.path() + "/none", "ZQ_VESK_LOG=" + log});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(has(bad.err, "Unable to read job information file")) << bad.err;
}

TEST_F(VeskTest, ExecuteAndRestartCases) {
  struct Case {
    const char* what;
    std::string program;
    std::string jobid, physnet, netmask, ckptDir;
    std::vector<std::string> env;
    int status;
    std::string err, rec;
  } cases[] = {
      {"COOPERATE 0", "zq_vesk-execute", "J", "net0", "255.0.0.0", "c", {"COOPERATE=0"}, 0, "",
       "execute=J net0 1 255.0.0.0"},
      {"COOPERATE unset", "zq_vesk-execute", "J", "net0", "255.0.0.0", "c", {"-COOPERATE"}, 0, "",
       "execute=J net0 0 255.0.0.0"},
      {"COOPERATE 5", "zq_vesk-execute", "J", "net0", "255.0.0.0", "c", {"COOPERATE=5"}, 0, "",
       "execute=J net0 0 255.0.0.0"},
      {"no jobid", "zq_vesk-execute", "", "net0", "255.0.0.0", "c", {}, 1, "Unable to get the jobid.\n", ""},
      {"no physnet", "zq_vesk-execute", "J", "", "255.0.0.0", "c", {}, 1, "Unable to get the physnet.\n", ""},
      {"no netmask", "zq_vesk-execute", "J", "net0", "", "c", {}, 1,
       "Unable to get the vipserver netmask.\n", ""},
      {"product failure", "zq_vesk-execute", "J", "net0", "255.0.0.0", "c", {"VESK_TEST_FAIL=1"}, 1,
       "vesk_execute returns VESK_TEST: failure on request\n", "execute="},
      {"relative checkpoint directory", "zq_vesk-restart", "J", "net0", "", "sub/c", {}, 0, "",
       "restart=J net0 " + dir.path() + "/sub/c/ckpt_current"},
      {"absolute checkpoint directory", "zq_vesk-restart", "J", "net0", "", "/abs/c", {}, 0, "",
       "restart=J net0 /abs/c/ckpt_current"},
      {"restart without physnet", "zq_vesk-restart", "J", "", "", "c", {}, 1,
       "Unable to get physnet.\n", ""},
      {"restart failure", "zq_vesk-restart", "J", "net0", "", "c", {"VESK_TEST_FAIL=1"}, 1,
       "vesk_restart returns VESK_TEST: failure on request\n", "restart="},
  };
  for (const auto& c : cases) {
    unlink(record.c_str());
    const std::string info = jobFile(c.jobid, c.physnet, c.netmask, c.ckptDir);
    std::vector<std::string> env = c.env;
    env.push_back("ZORQ_JOBINFO_FILE=" + info);
    auto r = run(c.program, {}, env);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << c.what << ": " << r.err;
    EXPECT_TRUE(has(recorded(), c.rec)) << c.what << ": " << recorded();
    if (c.rec.empty()) {
      EXPECT_EQ(recorded(), "") << c.what;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.out, "srv -a b \n") << c.what;
    }
  }
  // A machine of the step without its usage record is refused by name.
  const std::string info = jobFile("J", "net0", "255.0.0.0", "c", {{{0, {"m1"}}}}, false);
  auto r = run("zq_vesk-execute", {}, {"ZORQ_JOBINFO_FILE=" + info});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "NodeMachineUsage object for machine m1 does not exist.\n")) << r.err;
}

// The argument rules, the exit statuses and what the directory looks like when the product
// is called and after.
TEST_F(VeskTest, CheckpointStatusesAndDirectoryCases) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the temporary directory
    std::vector<std::string> env;
    int status;
    std::string err, rec;
  } cases[] = {
      {"one argument", {"J"}, {}, 2, "Incorrect parameters passed (received 2 args).\n", ""},
      {"four arguments", {"J", "@/c", "-k", "x"}, {}, 2,
       "Incorrect parameters passed (received 5 args).\n", ""},
      {"empty jobid", {"", "@/c"}, {}, 2, "First argument must be the jobid.\n", ""},
      {"empty directory", {"J", ""}, {}, 2, "Second argument must be the checkpoint directory .\n", ""},
      {"two arguments: no option", {"J", "@/c1"}, {}, 0, "", "checkpoint=J @/c1 (null) entries=0"},
      {"a third other than -k is ignored", {"J", "@/c1b", "-x"}, {}, 0, "",
       "checkpoint=J @/c1b (null) entries=0"},
      {"-k is passed on", {"J", "@/c2", "-k"}, {}, 0, "", "checkpoint=J @/c2 -k entries=0"},
      {"product failure", {"J", "@/c3"}, {"VESK_TEST_FAIL=1"}, 1,
       "vesk_checkpoint returns \"VESK_TEST\" (failure on request)\n", "checkpoint="},
      {"parent missing", {"J", "@/none/c"}, {}, 3, "Unable to access @/none for write.", ""},
      {"the last complete checkpoint", {"J", "@/c2"}, {}, 3,
       "it holds the last complete checkpoint", ""},
  };
  for (const auto& c : cases) {
    unlink(record.c_str());
    std::vector<std::string> args;
    auto at = [&](std::string s) {
      for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, dir.path());
      return s;
    };
    for (const auto& a : c.args) args.push_back(at(a));
    const std::string before = linkOf(dir / "ckpt_current");
    auto r = run("zq_vesk-checkpoint", args, c.env);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_TRUE(has(r.err, at(c.err))) << c.what << ": " << r.err;
    EXPECT_TRUE(has(recorded(), at(c.rec))) << c.what << ": " << recorded();
    if (c.rec.empty()) {
      EXPECT_EQ(recorded(), "") << c.what;
    }
    if (c.status == 0) {
      EXPECT_EQ(linkOf(dir / "ckpt_current"), lastComponentOf(args[1])) << c.what;
      struct stat st;
      ASSERT_EQ(stat(args[1].c_str(), &st), 0) << c.what;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    } else {
      EXPECT_EQ(linkOf(dir / "ckpt_current"), before) << c.what << ": the link moved";
    }
  }
}

// An existing directory is emptied (nested content too) before the product runs and stays;
// a link to another directory goes as a link and its target is left whole.
TEST_F(VeskTest, CheckpointEmptiesTheDirectoryAndLeavesWhatLinksPointAt) {
  const std::string c = dir / "c3", outside = dir / "outside";
  ASSERT_EQ(system(("mkdir -p " + c + "/a/b/c " + outside + " && touch " + c + "/f " + c +
                    "/a/g " + c + "/a/b/c/h " + outside + "/keep && ln -s " + outside + " " + c +
                    "/link && ln -s " + outside + "/keep " + c + "/a/filelink && chown -R nobody " + dir.path())
                       .c_str()),
            0);
  ASSERT_EQ(symlink("old", (dir / "ckpt_current").c_str()), 0);
  auto r = run("zq_vesk-checkpoint", {"J", c});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(recorded(), "checkpoint=J " + c + " (null) entries=0")) << recorded();
  EXPECT_EQ(readFile(outside + "/keep"), "");
  EXPECT_EQ(access((outside + "/keep").c_str(), F_OK), 0) << "the link's target went";
  EXPECT_EQ(access((c + "/image").c_str(), F_OK), 0) << "the directory itself went";
  EXPECT_EQ(linkOf(dir / "ckpt_current"), "c3");  // relative, replacing "old"
}

// ZQ_VESK_SLEEP delays a helper's start by its seconds, up to the cap; anything that is no
// positive number delays nothing. The sleep is recorded, not waited for.
TEST_F(VeskTest, TheStartDelayIsCapped) {
  const struct {
    const char* value;
    const char* slept;
  } cases[] = {
      {"5", "5\n"},     {"300", "300\n"}, {"301", "300\n"}, {"99999999999999999999", "300\n"},
      {"0", ""},         {"-3", ""},        {"abc", ""},       {"", ""},
  };
  const std::string log = dir / "slept";
  const char* asan = getenv("ASAN_OPTIONS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::ofstream(log, std::ios::trunc).flush();
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    auto r = run("zq_vesk-checkpoint", {},
                 {"LD_PRELOAD=" + std::string(VESK_SLEEP_SHIM), "ZQ_SHIM_SLEEP_LOG=" + log,
                  "ZQ_VESK_SLEEP=" + std::string(c.value),
                  "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0"});
    EXPECT_EQ(r.status, 2) << r.err;  // then the missing arguments end it
    EXPECT_EQ(readFile(log), c.slept);
  }
}

// A subdirectory swapped for a link to another directory while the clean runs is removed as
// the link: nothing outside the checkpoint directory goes. The swap comes exactly between the
// clean's look at the entry (a directory) and its act on it, from a preloaded library.
TEST_F(VeskTest, ASubdirectorySwappedForALinkDuringTheCleanIsNeverFollowed) {
  const std::string c = dir / "c4", outside = dir / "victim";
  ASSERT_EQ(system(("mkdir -p " + c + "/d/e " + outside + " && touch " + c + "/d/f " + c +
                    "/d/e/g " + outside + "/keep1 " + outside + "/keep2 && ln -s " + outside +
                    " " + dir.path() + "/spare && chown -hR nobody " + dir.path()).c_str()),
            0);
  const char* asan = getenv("ASAN_OPTIONS");
  auto r = run("zq_vesk-checkpoint", {"J", c},
               {"LD_PRELOAD=" + std::string(VESK_SWAP_SHIM), "ZQ_SHIM_SWAP_NAME=d",
                "ZQ_SHIM_SWAP_WITH=" + dir.path() + "/spare",
                "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") +
                    "verify_asan_link_order=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* f : {"keep1", "keep2"})
    EXPECT_EQ(access((outside + "/" + f).c_str(), F_OK), 0) << f << " outside went";
  // The swap did happen: the directory is outside now, and the link in its place went.
  struct stat st;
  EXPECT_EQ(lstat((dir / "spare").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(lstat((c + "/d").c_str(), &st), 0);
}

// Killed in the middle of a checkpoint, the helper leaves "ckpt_current" on the previous
// complete checkpoint, and the restart takes that one.
TEST_F(VeskTest, AKillMidCheckpointLeavesTheLinkOnThePreviousCheckpoint) {
  auto first = run("zq_vesk-checkpoint", {"J", dir / "gen0"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(linkOf(dir / "ckpt_current"), "gen0");
  const std::string fifo = dir / "block";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(98);
    setenv("VESK_TEST_BLOCK", fifo.c_str(), 1);
    const std::string program = std::string(VESK_TEST_DIR) + "/bin/zq_vesk-checkpoint";
    const std::string target = dir / "gen1";
    execl(program.c_str(), program.c_str(), "J", target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The product has begun writing the new checkpoint.
  ASSERT_TRUE(zqtest::within(60, [&] { return access((dir / "gen1/part.1").c_str(), F_OK) == 0; }));
  kill(pid, SIGKILL);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(ws));
  EXPECT_EQ(linkOf(dir / "ckpt_current"), "gen0");
  unlink(record.c_str());
  auto r = run("zq_vesk-restart", {}, {"ZORQ_JOBINFO_FILE=" + jobFile("J", "net0", "", dir.path())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(recorded(), "resolved=" + dir.path() + "/gen0\n")) << recorded();
}

TEST_F(VeskTest, TheHelpersRefuseRoot) {
  for (const char* p : {"zq_vesk-checkpoint", "zq_vesk-execute", "zq_vesk-restart", "zq_vesk-restarter"}) {
    const std::string log = dir / (std::string(p) + ".log");
    auto r = zqtest::runProgram(std::string(VESK_TEST_DIR) + "/bin/" + p, {"J", dir / "rootc"},
                                {"ZQ_VESK_LOG=" + log, "VESK_TEST_RECORD=" + record});
    EXPECT_EQ(r.status, strcmp(p, "zq_vesk-checkpoint") == 0 ? 3 : 1) << p;
    EXPECT_NE(access(log.c_str(), F_OK), 0) << p << " opened its log as root";
    EXPECT_NE(access((dir / "rootc").c_str(), F_OK), 0) << p;
  }
  EXPECT_EQ(recorded(), "");
}

// The restarter against daemon doubles on two loopback addresses: machine "a" is
// 127.0.0.1, "b" 127.0.0.2 (one port, as one cluster's daemons have).
class RestarterTest : public VeskTest {
 protected:
  void SetUp() override {
    VeskTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    starter = std::make_unique<spawn_doubles::StarterDouble>(cluster.comm(), 0, 0);
    a = std::make_unique<spawn_doubles::StartdDouble>(starter->path());
    b = std::make_unique<spawn_doubles::StartdDouble>(starter->path(), a->port(), "127.0.0.2");
    config = cluster.writeConfig("STARTD_STREAM_PORT = " + std::to_string(a->port()) + "\n");
    // The helper runs as nobody: it reads the configuration and asks munged for credentials.
    ASSERT_EQ(system(("chmod -R a+rX " + cluster.dir() + " && chmod a+rwx " +
                      cluster.mungeSocket() + " $(dirname " + cluster.mungeSocket() + ")").c_str()),
              0);
    script = dir / "master.sh";
    writeFile(script, "#!/bin/sh\nprintf 'out\\0put %s\\n' \"$*\"; echo err-line >&2\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
  std::vector<std::string> env(const std::string& info, const std::string& insert) {
    std::vector<std::string> e{"ZORQ_CONFIG=" + config, "ZORQ_MUNGE_SOCKET=" + cluster.mungeSocket(),
                               "ZORQ_JOBINFO_FILE=" + info, "ZQ_VESK_LOG=" + (dir / "log")};
    e.push_back(insert.empty() ? "-VESK_INSERT" : "VESK_INSERT=" + insert);
    return e;
  }
  // Lines of the relayed output that came from descriptors other than the master's.
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }
  zqtest::TestCluster cluster;
  std::unique_ptr<spawn_doubles::StarterDouble> starter;
  std::unique_ptr<spawn_doubles::StartdDouble> a, b;
  std::string config, script;
};

// Instances on a, a, b (node 0) and b, a (node 1) start remote tasks on a, b and a again;
// the master task of type 1 on another machine is never started remotely. Everything is
// relayed with its prefix, bytes after a NUL included.
TEST_F(RestarterTest, StartsATaskAtEveryChangeOfMachineAndRelaysAllOutput) {
  const std::string info =
      jobFile("J", "net0", "", "c",
              {{{1, {"127.0.0.9"}}, {0, {"127.0.0.1", "127.0.0.1", "127.0.0.2"}}},
               {{0, {"127.0.0.2", "127.0.0.1"}}}});
  const std::string insert = "/bin/sh " + script + " --restart x";
  auto r = run("zq_vesk-restarter", {}, env(info, insert));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a->steps(), (std::vector<std::string>{"h.5.0", "h.5.0"}));
  EXPECT_EQ(b->steps(), (std::vector<std::string>{"h.5.0"}));
  const std::string log = readFile(dir / "log");
  const size_t first = log.find("startRemoteTask(127.0.0.1): Calling zq_spawn_connect.");
  const size_t second = log.find("startRemoteTask(127.0.0.2): Calling zq_spawn_connect.");
  const size_t third = log.find("startRemoteTask(127.0.0.1): Calling zq_spawn_connect.", first + 1);
  EXPECT_TRUE(first < second && second < third && third != std::string::npos) << log;
  EXPECT_FALSE(has(log, "127.0.0.9")) << log;
  // A parallel step's starters take the command as from a task manager (130), for the
  // machine's ready tasks.
  for (const auto& seen : starter->seen()) {
    EXPECT_EQ(seen.text, insert);
    EXPECT_EQ(seen.command, SPAWN_PARALLEL_TASK_MANAGER);
  }
  EXPECT_EQ(count(r.out, ">: task output for " + insert + "\n"), 3) << r.out;
  EXPECT_TRUE(has(r.out, std::string(">: out\0put --restart x\n", 22))) << r.out;
  EXPECT_TRUE(has(r.out, ">: err-line\n")) << r.out;
  EXPECT_EQ(count(r.out, "zq_vesk-restarter: <fd "), 5) << r.out;
  EXPECT_TRUE(has(log, "Master task has terminated. Exiting.")) << log;
}

// An MPICH step's starters take the spawner's exchange (167): each remote task is started
// with the insert and the spawner's output flag, and its output is relayed as a parallel
// step's is.
TEST_F(RestarterTest, AnMpichStepsRemoteTasksAreStartedThroughTheSpawnersExchange) {
  const std::string info = jobFile("J", "net0", "", "c", {{{0, {"127.0.0.1", "127.0.0.2"}}}}, true, StepVars::MPICH);
  const std::string insert = "/bin/sh " + script + " --restart x";
  auto r = run("zq_vesk-restarter", {}, env(info, insert));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a->steps(), std::vector<std::string>{"h.5.0"});
  EXPECT_EQ(b->steps(), std::vector<std::string>{"h.5.0"});
  const std::vector<spawn_doubles::Seen> seen = starter->seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.command, PASS_OPEN_SOCKET_MPICH);
    EXPECT_EQ(s.text, insert);
    EXPECT_EQ(s.flag, 0);
  }
  EXPECT_EQ(count(r.out, ">: task output for " + insert + "\n"), 2) << r.out;
  EXPECT_TRUE(has(readFile(dir / "log"), "Master task has terminated. Exiting.")) << readFile(dir / "log");
}

TEST_F(RestarterTest, InsertCases) {
  const std::string info = jobFile("J", "net0", "", "c", {{{1, {"127.0.0.9"}}}});
  struct Case {
    const char* what;
    std::string insert;
    int status;
    std::string out, err;
  } cases[] = {
      {"without a blank the whole text is the path", script, 0, ">: out", ""},
      {"unset", "", 1, "", "Unable to obtain VESK_INSERT executable string.\n"},
      {"blanks only", "   ", 1, "", "Unable to obtain VESK_INSERT executable string.\n"},
      // No shell reads the text: the ";" is an argument like any other.
      {"no shell", "/bin/echo x;touch " + (dir / "made"), 0, ">: x;touch " + (dir / "made") + "\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = run("zq_vesk-restarter", {}, env(info, c.insert));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_TRUE(has(r.out, c.out)) << c.what << ": " << r.out;
    EXPECT_TRUE(has(r.err, c.err)) << c.what << ": " << r.err;
  }
  EXPECT_NE(access((dir / "made").c_str(), F_OK), 0);
  EXPECT_TRUE(a->steps().empty());
}

// With 1100 descriptors open before it starts, the restarter's own descriptors lie above
// 1024: they are still watched and relayed to their end.
TEST_F(RestarterTest, RelaysDescriptorsAbove1024) {
  const std::string info = jobFile("J", "net0", "", "c", {{{0, {"127.0.0.2"}}}});
  const std::string insert = "/bin/sh " + script;
  std::string line = "ulimit -n 4096 && for i in $(seq 3 1102); do eval \"exec $i</dev/null\"; done && exec " +
                     std::string(VESK_TEST_DIR) + "/bin/zq_vesk-restarter";
  std::vector<std::string> e = env(info, insert);
  e.push_back("VESK_TEST_RECORD=" + record);
  auto r = zqtest::runProgram("/usr/bin/setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c", line},
                              e, "", 30);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "zq_vesk-restarter: <fd 11")) << r.out;
  EXPECT_EQ(count(r.out, "zq_vesk-restarter: <fd 1"), 3) << r.out;
  EXPECT_TRUE(has(r.out, ">: task output for " + insert + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, ">: err-line\n")) << r.out;
}

// Our product stand-in under the helpers: a task launched with the line zq_vesk-execute
// hands out keeps a counter in its state directory; zq_vesk-checkpoint -k saves and ends it;
// zq_vesk-restart and the restarter bring it back on another machine, counting on from the
// saved value.
TEST_F(VeskTest, TheProductRestartsATaskOnAnotherMachineWithItsState) {
  useLibrary(VESK_PRODUCT_LIB);
  const std::string run_dir = dir / "run", counter = dir / "counter.sh";
  writeFile(counter,
            "f=\"$VESK_STATE_DIR/count\"\n"
            "n=$(cat \"$f\" 2>/dev/null || echo 0)\n"
            "echo \"start at $n\"\n"
            "end=$((n + ${STEPS:-100000}))\n"
            "while [ $n -lt $end ]; do n=$((n + 1)); echo $n > \"$f.new\"; mv \"$f.new\" \"$f\"; sleep 0.01; done\n"
            "echo \"ended at $n\"\n");
  home = "hostA";
  auto exec = run("zq_vesk-execute", {}, {"ZORQ_JOBINFO_FILE=" + jobFile("J7", "net0", "255.0.0.0")});
  ASSERT_EQ(exec.status, 0) << exec.err;
  std::vector<std::string> words = wordsOf(exec.out);
  ASSERT_GE(words.size(), 2u) << exec.out;
  EXPECT_EQ(words.back(), "--") << exec.out;
  words.push_back("/bin/sh");
  words.push_back(counter);

  // The starter's part: the launcher line followed by the program, as the job's owner.
  const pid_t task = startAsNobody(words, run_dir);
  // Counting has begun.
  auto counted = [&]() {
    std::string found;
    FILE* p = popen(("cat " + run_dir + "/J7/state.*/count 2>/dev/null").c_str(), "r");
    char buf[64];
    while (p && fgets(buf, sizeof buf, p)) found = buf;
    if (p) pclose(p);
    return atoi(found.c_str());
  };
  ASSERT_TRUE(zqtest::within(60, [&] { return counted() >= 5; })) << counted();
  const std::string ck = dir / "ck";
  ASSERT_EQ(mkdir(ck.c_str(), 0755), 0);
  ASSERT_EQ(chown(ck.c_str(), kNobody, kNobody), 0);
  auto ckpt = run("zq_vesk-checkpoint", {"J7", ck + "/gen0", "-k"}, {"VESK_RUN_DIR=" + run_dir});
  EXPECT_EQ(ckpt.status, 0) << ckpt.err;
  int ws = 0;
  ASSERT_EQ(waitpid(task, &ws, 0), task);
  EXPECT_NE(WEXITSTATUS(ws), 0) << "the task was not ended by the -k checkpoint";
  EXPECT_EQ(linkOf(ck + "/ckpt_current"), "gen0");
  const int saved = atoi(readFile(ck + "/gen0/0.0/state/count").c_str());
  EXPECT_GE(saved, 5);

  // On another machine: its host is the step's first node now.
  home = "hostB";
  const std::string info = jobFile("J7", "net0", "", ck, {{{1, {"127.0.0.9"}}}});
  auto restart = run("zq_vesk-restart", {}, {"ZORQ_JOBINFO_FILE=" + info});
  ASSERT_EQ(restart.status, 0) << restart.err;
  EXPECT_TRUE(has(restart.out, "--restart " + ck + "/ckpt_current \n")) << restart.out;
  std::string insert = restart.out;
  insert.pop_back();
  auto relayed = run("zq_vesk-restarter", {},
                     {"ZORQ_JOBINFO_FILE=" + info, "VESK_INSERT=" + insert, "VESK_RUN_DIR=" + run_dir,
                      "VESK_HOST=hostB", "STEPS=3"});
  EXPECT_EQ(relayed.status, 0) << relayed.err;
  EXPECT_TRUE(has(relayed.out, ">: start at " + std::to_string(saved) + "\n")) << relayed.out;
  EXPECT_TRUE(has(relayed.out, ">: ended at " + std::to_string(saved + 3) + "\n")) << relayed.out;

  // The product's failures come back as its two texts: no running task of the job, and a
  // directory without a complete checkpoint (the manifest is written last).
  auto none = run("zq_vesk-checkpoint", {"J7", ck + "/gen1"}, {"VESK_RUN_DIR=" + run_dir});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(has(none.err, "vesk_checkpoint returns \"VESK_ENOJOB\" (job J7 has no running task)"))
      << none.err;
  EXPECT_EQ(linkOf(ck + "/ckpt_current"), "gen0");
  ASSERT_EQ(unlink((ck + "/gen0/vesk.manifest").c_str()), 0);
  auto incomplete = run("zq_vesk-restart", {}, {"ZORQ_JOBINFO_FILE=" + info});
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_TRUE(has(incomplete.err, "vesk_restart returns VESK_ENOCKPT: " + ck +
                                      "/ckpt_current holds no complete checkpoint"))
      << incomplete.err;
}

// Our product's own failure paths. A checkpoint whose process is killed while it holds the
// tasks stopped (their state saved, no manifest written) lets them go on, and leaves no
// complete checkpoint and no link. Two servers asked to restore one place of a job on one
// host restore it once: the second leaves it to the first.
TEST_F(VeskTest, TheProductLetsTasksGoWhenItsCheckpointDiesAndRestoresAPlaceOnce) {
  useLibrary(VESK_PRODUCT_LIB);
  const std::string run_dir = dir / "run", counter = dir / "counter.sh", hold = dir / "hold";
  writeFile(counter,
            "f=\"$VESK_STATE_DIR/count\"\nn=$(cat \"$f\" 2>/dev/null || echo 0)\n"
            "end=$((n + ${STEPS:-100000}))\n"
            "while [ $n -lt $end ]; do n=$((n + 1)); echo $n > \"$f.new\"; mv \"$f.new\" \"$f\"; sleep 0.01; done\n");
  home = "hostA";
  const std::string info = jobFile("J8", "net0", "255.0.0.0");
  auto exec = run("zq_vesk-execute", {}, {"ZORQ_JOBINFO_FILE=" + info});
  ASSERT_EQ(exec.status, 0) << exec.err;
  std::vector<std::string> words = wordsOf(exec.out);
  words.push_back("/bin/sh");
  words.push_back(counter);
  const pid_t task = startAsNobody(words, run_dir);
  // The counts of the job's tasks' state directories, summed, and how many there are.
  auto counts = [&](int* dirs = nullptr) {
    int sum = 0, n = 0;
    FILE* p = popen(("cat " + run_dir + "/J8/state.*/count 2>/dev/null").c_str(), "r");
    char buf[64];
    while (p && fgets(buf, sizeof buf, p)) sum += atoi(buf), ++n;
    if (p) pclose(p);
    if (dirs) *dirs = n;
    return sum;
  };
  ASSERT_TRUE(zqtest::within(60, [&] { return counts() >= 5; })) << counts();

  const std::string ck = dir / "ck";
  ASSERT_EQ(mkdir(ck.c_str(), 0755), 0);
  ASSERT_EQ(chown(ck.c_str(), kNobody, kNobody), 0);
  writeFile(hold, "");
  const pid_t helper = startAsNobody({std::string(VESK_TEST_DIR) + "/bin/zq_vesk-checkpoint", "J8", ck + "/gen0"},
                                     run_dir, {"VESK_CKPT_HOLD=" + hold});
  ASSERT_TRUE(zqtest::within(60, [&] { return access((ck + "/gen0/0.0/argv").c_str(), F_OK) == 0; }))
      << "the checkpoint did not reach its hold";
  const int stopped = counts();
  usleep(300000);
  EXPECT_EQ(counts(), stopped) << "the task is not held while its checkpoint runs";
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
  EXPECT_TRUE(zqtest::within(60, [&] { return counts() > stopped + 5; }))
      << "the task stays stopped after its checkpoint died";
  EXPECT_NE(access((ck + "/gen0/vesk.manifest").c_str(), F_OK), 0);
  EXPECT_EQ(linkOf(ck + "/ckpt_current"), "");
  unlink(hold.c_str());

  // A complete checkpoint ends the task; two servers then restore its place on hostA.
  auto ckpt = run("zq_vesk-checkpoint", {"J8", ck + "/gen1", "-k"}, {"VESK_RUN_DIR=" + run_dir});
  ASSERT_EQ(ckpt.status, 0) << ckpt.err;
  ASSERT_EQ(waitpid(task, nullptr, 0), task);
  auto restart = run("zq_vesk-restart", {}, {"ZORQ_JOBINFO_FILE=" + jobFile("J8", "net0", "", ck)});
  ASSERT_EQ(restart.status, 0) << restart.err;
  const std::vector<std::string> again = wordsOf(restart.out);
  const pid_t first = startAsNobody(again, run_dir, {"STEPS=300"});
  int dirs = 0;
  ASSERT_TRUE(zqtest::within(60, [&] { return (counts(&dirs), dirs) >= 1; }));
  ASSERT_EQ(dirs, 1);
  std::vector<std::string> second{"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  second.insert(second.end(), again.begin(), again.end());
  // One that restored the place again would count its 6,000 steps (a minute) silently and be
  // ended after 30 s; one that leaves it says so and ends at once, however loaded the machine.
  auto r = zqtest::runProgram("/usr/bin/setpriv", second,
                              {"VESK_RUN_DIR=" + run_dir, "VESK_HOST=hostA", "STEPS=6000"}, "", 30);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "vesk-run: place 0 (hostA) is restored by another server here")) << r.err;
  counts(&dirs);
  EXPECT_EQ(dirs, 1) << "the place was restored twice";
  // The first restores the task, which counts its 300 steps and ends.
  int ws = -1;
  ASSERT_EQ(waitpid(first, &ws, 0), first);
  EXPECT_EQ(ws, 0);
}

}  // namespace
