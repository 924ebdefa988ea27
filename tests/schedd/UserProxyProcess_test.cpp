// The job queue daemon's side of zquserproxy: against the real helper (as the user nobody)
// for what it does, and against a scripted child (this test program, started under the
// helper's name) for the answers the real helper never gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/FileDesc.h"
#include "schedd/cluster/UserProxyProcess.h"
#include "tests/helpers/HelperRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/stream/PipedNetFile.h"

namespace {

using zqtest::TempDir;

// ---- the scripted child ----------------------------------------------------------------
// Run instead of the test's main when ZQ_TEST_SCRIPTED_PROXY names a script: it reads the
// credential like the helper and answers as the script says.
void writeInt(ZqStream& out, int v) {
  // Each number is closed as a record of its own, so the daemon's side can read the answers one
  // step at a time.
  out.encode();
  out.route(v);
  out.endofrecord(1);
}

// The job is returned holding a "test" reference that the caller must release. Its steps are named
// reparsed0, reparsed1 and so on, and the group id is simply set to the user id.
Job* makeJob(const char* name, int steps, const char* user, int uid) {
  auto* job = new Job;
  job->get_ref("test");
  job->name = name;
  job->number = 7;
  job->jobQueueKey = 7;
  job->credential().userName = user;
  job->credential().uid = uid;
  job->credential().gid = uid;
  for (int i = 0; i < steps; ++i) {
    auto* s = new Step;
    s->stepId = (std::string(name) + "." + std::to_string(i)).c_str();
    s->name = (std::string("reparsed") + std::to_string(i)).c_str();
    job->addStep(s);
  }
  return job;
}

template <class F>
void eachTaskOf(Step* s, F f) {
  // A null cursor starts the walk at the first element. The task cursor is declared inside the
  // loop so that it starts afresh for every node.
  UiLink<Node>* nodes = nullptr;
  for (Node* n = s->getFirstNode(nodes); n; n = s->getNextNode(nodes)) {
    UiLink<Task>* tasks = nullptr;
    for (Task* t = n->tasks.list.next(tasks); t; t = n->tasks.list.next(tasks)) f(*t);
  }
}

// A node with a master task and a parallel task, each running exe with args.
void addTasks(Step* s, const char* exe, const char* args) {
  auto* n = new Node;
  for (int type : {Task::MASTER, Task::PARALLEL}) {
    auto* t = new Task;
    t->type = type;
    t->taskVars().setExecutable(string(exe));
    t->taskVars().setTaskExecutable(string(exe));
    t->taskVars().execArgs = args;
    t->taskVars().taskExecArgs = args;
    // A size of 1 marks tasks as built here; a test that sets another size can then tell which
    // task's values survived a merge.
    t->taskVars().execSize = 1;
    n->addTask(t);
  }
  s->addNode(n);
}

// Speaks the helper's protocol on standard input and output: read the credential, report ready,
// then answer as the script name says. Every branch ends in _exit, so the child does not go on to
// the test program's main or its exit handlers.
[[noreturn]] void runScript(const std::string& script) {
  register_shared_records();
  signal(SIGPIPE, SIG_IGN);
  ZqStream in(new FdConnection(0, false)), out(new FdConnection(1, false));
  in.setTimeout(30);
  out.setTimeout(30);
  in.decode();
  in.skiprecord();
  Element* cred = nullptr;
  // The credential is read and thrown away. It has to be consumed, because the command file
  // arrives later on the same stream.
  Element::route_decode(in, cred);
  Element::free_elem(cred);
  // Zero means not ready, and the reason follows in the same record. The daemon's side is expected
  // to quote that text in its own message.
  if (script == "notready") {
    out.encode();
    int zero = 0;
    string why("the home directory is gone\n");
    out.route(zero);
    out.route(why);
    out.endofrecord(1);
    _exit(1);
  }
  if (script == "trickle") {
    // One record [1], a byte at a time.
    const unsigned char bytes[] = {0x80, 0, 0, 4, 0, 0, 0, 1};
    // Eight bytes at half a second each make the record last 4 seconds, although no single gap is
    // longer than half a second.
    for (unsigned char b : bytes) {
      usleep(500 * 1000);
      if (write(1, &b, 1) != 1) _exit(2);
    }
    _exit(0);
  }
  writeInt(out, 1);  // ready, as the owner
  // The number after the prefix is the answer: "ack5" sends 5 and "ack-1" sends -1.
  if (script.rfind("ack", 0) == 0) {
    writeInt(out, atoi(script.c_str() + 3));
    _exit(0);
  }
  // The command-file step: ready to receive, the file, the answer.
  writeInt(out, 1);
  in.decode();
  in.skiprecord();
  // A file that can be synced, as the helper's own copy.
  FileDesc* null = new FileDesc(memfd_create("jcf", 0));
  PipedNetFile file("jcf", null, &in, &out);
  try {
    file.receiveFile();
  } catch (ZqError* e) {
    string why;
    dprintf(2, "scripted: %s\n", e->explain(why).data());
    delete e;
    _exit(3);
  }
  // Tested before the general flag branch, whose prefix matches it too. This answer comes with a
  // parser message on standard error, which the daemon's side has to pick up.
  if (script == "flag2") {
    dprintf(2, "job.cmd: line 3: unknown keyword \"clas\".\n");
    writeInt(out, 2);
    _exit(255);
  }
  // "flag7" sends 7 and "flag3" sends 3, with no job object after the number.
  if (script.rfind("flag", 0) == 0) {
    writeInt(out, atoi(script.c_str() + 4));
    _exit(0);
  }
  // "steps<n>": a job object of n steps that claims another owner, id and key; "tasks2": two
  // steps whose tasks run the program the owner names, the first step's scale-across option
  // in capitals, the second claiming the scale-across mark with option "none".
  const bool tasks = script == "tasks2";
  // "steps3" gives 3 from its sixth character on, whereas "tasks2" has a fixed count of two.
  int steps = tasks ? 2 : atoi(script.c_str() + 5);
  // The answer 1 announces that a job object follows.
  writeInt(out, 1);
  Job* job = makeJob("intruder.1", steps, "root", 0);
  if (tasks) {
    UiLink<Step>* link = nullptr;
    int i = 0;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link), ++i) {
      addTasks(s, "/owner/says", "--owner");
      // The first step has the option but not the mark, the second has the mark but not the
      // option. A merge that trusted the mark as sent would get both steps wrong.
      s->stepVars().rare.make().clusterOption = i == 0 ? "Scale_Across" : "none";
      if (i == 1) s->stepVars().flags |= StepVars::SCALE_ACROSS;
    }
  }
  // The key and the cluster name differ from the receiving job's, as do the name and owner above,
  // so a merge that copied any of them would be noticed.
  job->jobQueueKey = 99;
  job->makeClusterInfo().submittingCluster = "elsewhere";
  out.encode();
  out.setRouteFlag(0x8200008C);
  job->routeFastPath(out);
  out.endofrecord(1);
  _exit(0);
}

// The initializer runs before main, so a child started with the variable set plays its script and
// exits before any test begins. An empty value counts as unset.
const int scripted = [] {
  if (const char* s = getenv("ZQ_TEST_SCRIPTED_PROXY"); s && *s) runScript(s);
  return 0;
}();

// Drops the test's reference once the child's waiting thread has let go of its own, so that
// the object goes before the test ends.
void release(UserProxyProcess* p) {
  // A count of 1 means that just the test's own reference is left. The wait is bounded at 30
  // seconds, after which the reference is released anyway.
  zqtest::within(30, [&] { return p->display_ref() == 1; });
  p->rel_ref("test");
}

// ---- fixture ---------------------------------------------------------------------------

std::string readText(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void writeText(const std::string& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p) << text;
  // The mode is set explicitly after writing, so the umask has no say in it.
  chmod(p.c_str(), mode);
}
bool exists(const std::string& p) { return zqtest::pathExists(p); }
uid_t ownerOf(const std::string& p) { return zqtest::pathOwner(p); }
Vector<string> names(std::initializer_list<std::string> list) {
  Vector<string> v(0, 5);
  for (auto& s : list) v.insert(string(s.c_str()));
  return v;
}

// Gives each test a two-step job of the user nobody, a directory that user owns, one that root
// owns, and a directory in which this test program stands under the helper's name.
class UserProxyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_shared_records();
    signal(SIGPIPE, SIG_IGN);
    pw_ = getpwnam("nobody");
    ASSERT_NE(pw_, nullptr);
    ASSERT_EQ(geteuid(), 0u) << "the proxy takes on a user only when started as root";
    // The helper works as nobody and must be able to pass through this directory to reach the
    // files below it.
    chmod(dir_.path().c_str(), 0755);
    config_ = dir_ / "Zorq_config";
    writeText(config_, "BIN = " + zqtest::builtProgram("helpers") + "\n");
    // The setting goes through the environment, so the helper processes started later inherit it.
    setenv("ZORQ_CONFIG", config_.c_str(), 1);
    // The user's own directory, and one nobody cannot write.
    work_ = dir_ / "work";
    mkdir(work_.c_str(), 0755);
    chown(work_.c_str(), pw_->pw_uid, pw_->pw_gid);
    locked_ = dir_ / "locked";
    mkdir(locked_.c_str(), 0755);
    scriptBin_ = dir_ / "scripted";
    mkdir(scriptBin_.c_str(), 0755);
    char self[4096] = "";
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate what it writes, so the terminator is added here; the size passed
    // above leaves room for it.
    self[n] = 0;
    // The daemon's side looks for zquserproxy in the directory it is given. This link makes it
    // start the test program, which then plays the script.
    symlink(self, (scriptBin_ + "/zquserproxy").c_str());
    job_ = makeJob("here.7", 2, pw_->pw_name, static_cast<int>(pw_->pw_uid));
  }
  void TearDown() override {
    // Removed after each test so that no script name is inherited by children started in a later
    // one.
    unsetenv("ZQ_TEST_SCRIPTED_PROXY");
    job_->rel_ref("test");
  }
  // Creates a file in the user's directory and hands it to nobody, since the test itself writes as
  // root.
  std::string own(const std::string& name, const std::string& text) {
    std::string p = work_ + "/" + name;
    writeText(p, text);
    chown(p.c_str(), pw_->pw_uid, pw_->pw_gid);
    return p;
  }
  // Prepares an object that will start the real helper; nothing runs until an operation or
  // spawnChild is called. The caller ends with release(), which gives back the reference taken
  // here.
  UserProxyProcess* real(const char* op, Job* job = nullptr, ZqStream* tx = nullptr) {
    auto* p = new UserProxyProcess(message_, string("here"), string(zqtest::builtProgram("helpers").c_str()),
                                   string(op), job ? job : job_, UserProxyProcess::NO_ROUTE, tx);
    p->get_ref("test");
    return p;
  }
  UserProxyProcess* script(const char* script, const char* op = "-rw") {
    // Set before the child is started, because the child reads the script name from the
    // environment it inherits.
    setenv("ZQ_TEST_SCRIPTED_PROXY", script, 1);
    auto* p = new UserProxyProcess(message_, string("here"), string(scriptBin_.c_str()),
                                   string(op), job_, UserProxyProcess::ROUTE_REMOTE);
    p->get_ref("test");
    return p;
  }

  TempDir dir_;
  std::string config_, work_, locked_, scriptBin_;
  passwd* pw_ = nullptr;
  Job* job_ = nullptr;
  // Receives the error text of the operation under test. Tests that run several cases clear it
  // first, so that one case cannot pass on another's message.
  string message_;
};

std::string text(const string& s) { return s.data(); }

// ---- the start and the identity --------------------------------------------------------

TEST_F(UserProxyProcessTest, MissingProgramFailsTheStartWithItsPathAndErrno) {
  auto* p = new UserProxyProcess(message_, string("here"), string((dir_ / "nobin").c_str()),
                                 string("-rw"), job_);
  p->get_ref("test");
  // The directory does not exist, so the start itself fails with errno 2, no such file.
  EXPECT_EQ(p->spawnChild(), -2);
  EXPECT_NE(text(message_).find("2539-884 The Schedd on here cannot spawn the process to call " +
                                dir_ / "nobin/zquserproxy" + ", errno = 2 ["),
            std::string::npos)
      << text(message_);
  // A successful start leaves a waiting thread with a reference of its own; a failed one must
  // leave just the test's.
  EXPECT_EQ(p->display_ref(), 1) << "no thread took a reference";
  release(p);
}

TEST_F(UserProxyProcessTest, ChildNotReadyGivesItsMessageAndStopsBeforeAnyList) {
  auto* p = script("notready");
  std::string dest = work_ + "/never";
  Vector<string> src = names({own("a", "x")}), dst = names({dest});
  // This one call starts the child, hands over the identity and would then send the lists. The
  // child reports not ready, so the result is -2 and the copy is not attempted.
  EXPECT_EQ(p->copyLocalFiles(src, dst, 1), -2);
  EXPECT_NE(text(message_).find("2539-887 The zquserproxy child process cannot continue on "
                                "here.\nthe home directory is gone"),
            std::string::npos)
      << text(message_);
  release(p);
}

TEST_F(UserProxyProcessTest, RealHelperRefusesARootJob) {
  // The job is turned into one of root's before the helper starts, so the refusal comes from the
  // real program on reading the credential.
  job_->credential().userName = "root";
  job_->credential().uid = 0;
  job_->credential().gid = 0;
  auto* p = real("-rw");
  Vector<string> src = names({own("a", "x")}), dst = names({work_ + "/b"});
  EXPECT_EQ(p->copyLocalFiles(src, dst, 1), -2);
  EXPECT_NE(text(message_).find("2539-887"), std::string::npos) << text(message_);
  EXPECT_NE(text(message_).find("Jobs of root are not run through the proxy."), std::string::npos)
      << text(message_);
  EXPECT_FALSE(exists(work_ + "/b"));
  release(p);
}

// A child that trickles its bytes is held to one deadline for the whole operation.
TEST_F(UserProxyProcessTest, TricklingChildIsHeldToOneDeadline) {
  auto* p = script("trickle");
  // A timeout renewed at each byte would not expire here, as the gaps are half a second. A single
  // 2 second limit cuts the 4 second record off halfway.
  p->setOperationSeconds(2);
  ASSERT_EQ(p->spawnChild(), 0);
  EXPECT_EQ(p->giveChildIdentity(), -2) << "the 4 s record outlasted a 2 s operation";
  EXPECT_NE(text(message_).find("2539-886"), std::string::npos) << text(message_);
  // The steps are driven by hand in this test, so the child also has to be ended by hand before
  // release() waits for its thread.
  p->childTermination();
  release(p);
}

// ---- acknowledgements and the re-parse (scripted) --------------------------------------

TEST_F(UserProxyProcessTest, AcknowledgementsTheHelperNeverGives) {
  struct Case {
    const char* script;
    int result;
  } cases[] = {{"ack5", 0}, {"ack-1", -1}, {"ack1", 0}};
  // A negative answer is passed on as it is, while 5 and 1 both count as success. None of the
  // three adds a message.
  for (const Case& c : cases) {
    message_ = "";
    auto* p = script(c.script);
    ASSERT_EQ(p->spawnChild(), 0);
    // The ready answer has to be consumed first; otherwise receiveAck would read that 1 in place
    // of the scripted number.
    ASSERT_EQ(p->giveChildIdentity(), 0) << c.script;
    EXPECT_EQ(p->receiveAck("copy"), c.result) << c.script;
    EXPECT_EQ(text(message_), "") << c.script << ": no message";
    p->childTermination();
    release(p);
  }
}

TEST_F(UserProxyProcessTest, ReparseAnswers) {
  std::string jcf = dir_ / "job000007.jcf";
  // Two queue statements match the two steps of the fixture's job.
  writeText(jcf, "# @ queue\n# @ queue\n");
  // The result and the merged mark are separate: "flag7" returns 0 yet merges nothing, and
  // "steps2" returns 0 and merges. "steps2" stands last because it changes the job the other cases
  // rely on.
  struct Case {
    const char* script;
    int result;
    const char* inMessage;  // null: nothing
    bool merged;
  } cases[] = {
      {"flag7", 0, nullptr, false},
      {"flag2", -3, "unknown keyword \"clas\"", false},
      {"flag3", -3, "2539-878", false},
      // The child's flag 1 with three steps for a job of two: counted here too.
      {"steps3", -3, "2539-878", false},
      {"notready", -2, "2539-876", false},
      {"steps2", 0, nullptr, true},
  };
  for (const Case& c : cases) {
    message_ = "";
    auto* p = script(c.script, ("-p /home 7 here 2 exe 140"));
    ASSERT_EQ(p->spawnChild(), 0);
    // The identity exchange is part of this call, so unlike the acknowledgement test there is no
    // giveChildIdentity before it. That is also why "notready" shows up as this call's -2.
    EXPECT_EQ(p->mergeJobObjects(jcf.c_str(), 0), c.result) << c.script;
    if (c.inMessage) {
      EXPECT_NE(text(message_).find(c.inMessage), std::string::npos) << c.script << ": "
                                                                      << text(message_);
    }
    EXPECT_EQ(p->merged(), c.merged) << c.script << ": " << text(message_);
    release(p);
  }
  // The merge took the steps and kept whose job it is.
  EXPECT_EQ(text(job_->name), "here.7");
  // The child sent key 99, owner root with id 0, and a submitting cluster. The job must still have
  // its own key and owner, and no cluster information.
  EXPECT_EQ(job_->jobQueueKey, 7);
  EXPECT_EQ(text(job_->credential().userName), pw_->pw_name);
  EXPECT_EQ(job_->credential().uid, static_cast<int>(pw_->pw_uid));
  EXPECT_EQ(job_->clusterInfo(), nullptr);
  EXPECT_EQ(job_->stepCount(), 2);
  UiLink<Step>* link = nullptr;
  EXPECT_EQ(text(job_->getFirstJobStep(link)->name), "reparsed0");
}

// Route code 140: every task of a re-parsed step runs the program its step's master task
// had when the job arrived (a step that arrived without one keeps the parse's), and the
// scale-across mark follows the step's option as parsed, whatever its case.
TEST_F(UserProxyProcessTest, ReparseKeepsTheArrivedProgramAndSetsTheScaleAcrossMarkFromTheOption) {
  std::string jcf = dir_ / "job000007.jcf";
  writeText(jcf, "# @ queue\n# @ queue\n");
  UiLink<Step>* link = nullptr;
  Step* first = job_->getFirstJobStep(link);
  // Just the first step gets tasks before the re-parse, so the second one shows what happens to a
  // step that arrived without a program.
  addTasks(first, "/arrived/exe", "-x 1");
  // The child's tasks carry size 1, so finding 42 later proves that the value came from the
  // arrived step.
  eachTaskOf(first, [](Task& t) { t.taskVars().execSize = 42; });
  auto* p = script("tasks2", "-p /home 7 here 2 exe 140");
  ASSERT_EQ(p->spawnChild(), 0);
  ASSERT_EQ(p->mergeJobObjects(jcf.c_str(), 0), 0) << text(message_);
  release(p);
  ASSERT_EQ(job_->stepCount(), 2);
  Step* s0 = job_->getFirstJobStep(link);
  Step* s1 = job_->getNextJobStep(link);
  // Counted because the checks inside the loop would pass unnoticed if the merged step had no
  // tasks.
  int tasks = 0;
  eachTaskOf(s0, [&](Task& t) {
    ++tasks;
    EXPECT_EQ(text(t.taskVars().executable), "/arrived/exe");
    // The path is the directory part of the arrived program, so it has to change together with the
    // program's name.
    EXPECT_EQ(text(t.taskVars().execPath), "/arrived");
    EXPECT_EQ(text(t.taskVars().taskExec), "/arrived/exe");
    EXPECT_EQ(text(t.taskVars().execArgs), "-x 1");
    EXPECT_EQ(t.taskVars().execSize, 42);
  });
  EXPECT_EQ(tasks, 2) << "both tasks of the re-parsed step";
  eachTaskOf(s1, [&](Task& t) { EXPECT_EQ(text(t.taskVars().executable), "/owner/says"); });
  // This step was sent without the mark, so the mark can only come from its option, compared
  // without regard to case.
  EXPECT_NE(s0->stepVars().flags & StepVars::SCALE_ACROSS, 0) << "\"Scale_Across\" marks the step";
  EXPECT_EQ(s1->stepVars().flags & StepVars::SCALE_ACROSS, 0) << "\"none\" clears the claimed mark";
}

// ---- the file operations against the real helper ---------------------------------------

TEST_F(UserProxyProcessTest, LocalCopyAndDeletion) {
  std::string a = own("a", "alpha"), b = own("b", "beta");
  std::string a2 = work_ + "/a.copy", b2 = work_ + "/b.copy";
  {
    // Each operation gets a new object and with it a new helper process, as one helper serves one
    // operation here.
    auto* p = real("-rw");
    Vector<string> src = names({a, b}), dst = names({a2, b2});
    EXPECT_EQ(p->copyLocalFiles(src, dst, 1), 0) << text(message_);
    release(p);
  }
  EXPECT_EQ(readText(a2), "alpha");
  EXPECT_EQ(readText(b2), "beta");
  EXPECT_EQ(ownerOf(a2), pw_->pw_uid) << "made by the owner, not by root";
  {
    // Nothing announced, the empty lists and the final acknowledgement only.
    auto* p = real("-rw");
    Vector<string> none = names({});
    EXPECT_EQ(p->copyLocalFiles(none, none, 1), 0) << text(message_);
    release(p);
  }
  {
    message_ = "";
    auto* p = real("-rw");
    // The source is readable but the directory belongs to root, so the copy fails on the
    // destination side.
    Vector<string> src = names({a}), dst = names({locked_ + "/a"});
    EXPECT_EQ(p->copyLocalFiles(src, dst, 1), -2);
    EXPECT_NE(text(message_).find("2539-890 The zquserproxy child process of the Schedd on here "
                                  "could not copy all files."),
              std::string::npos)
        << text(message_);
    // The failing path is reported by the helper, so its presence shows that the child's own
    // output reached the message.
    EXPECT_NE(text(message_).find(locked_ + "/a"), std::string::npos) << "the child's own words";
    EXPECT_FALSE(exists(locked_ + "/a"));
    release(p);
  }
  {
    message_ = "";
    auto* p = real("-d");
    Vector<string> gone = names({a2, b2});
    EXPECT_EQ(p->deleteFiles(gone), 0) << text(message_);
    release(p);
  }
  EXPECT_FALSE(exists(a2));
  EXPECT_FALSE(exists(b2));
  {
    message_ = "";
    auto* p = real("-d");
    // The file went in the step before, so deleting it again is an error with result -2, not a
    // silent success.
    Vector<string> gone = names({a2});
    EXPECT_EQ(p->deleteFiles(gone), -2);
    EXPECT_NE(text(message_).find("2539-894"), std::string::npos) << text(message_);
    release(p);
  }
}

TEST_F(UserProxyProcessTest, ListBuildersFollowTheJobsFilesAndFlags) {
  std::string in = own("in", "input"), out = own("out.remote", "output");
  // The first argument is the local path and the second the remote one. An input file is copied
  // from local to remote, an output file from remote to local.
  job_->addClusterInputFile(string(in.c_str()), string((work_ + "/in.remote").c_str()));
  job_->addClusterInputFile(string(in.c_str()), string(in.c_str()));  // the same path: no copy
  job_->addClusterOutputFile(string((work_ + "/out").c_str()), string(out.c_str()));
  {
    auto* p = real("-d");
    EXPECT_EQ(p->deleteFiles(), 0) << "flags 2 and 4 clear: nothing to delete";
    release(p);
  }
  {
    auto* p = real("-rw");
    EXPECT_EQ(p->copyInputFiles(1), 0) << text(message_);
    release(p);
  }
  EXPECT_EQ(readText(work_ + "/in.remote"), "input");
  {
    auto* p = real("-rw");
    EXPECT_EQ(p->copyOutputFiles(), 0) << text(message_);
    release(p);
  }
  EXPECT_EQ(readText(work_ + "/out"), "output");
  // With both flags set, deletion covers the remote copies of input and output files. Here
  // in.remote and out.remote go, while the local result "out" and the input with two equal paths
  // stay.
  job_->clusterFileFlags = 2 | 4;
  {
    auto* p = real("-d");
    EXPECT_EQ(p->deleteFiles(), 0) << text(message_);
    release(p);
  }
  EXPECT_FALSE(exists(work_ + "/in.remote"));
  EXPECT_TRUE(exists(in)) << "an input file whose paths are equal is not deleted here";
  EXPECT_FALSE(exists(out)) << "the remote path of an output file goes";
  EXPECT_TRUE(exists(work_ + "/out"));
}

// Two daemons' sides on one transaction stream, each with its real helper: the per-file table.
TEST_F(UserProxyProcessTest, CrossClusterTransfers) {
  // The sizes matter for the bounded case: "first" is 5 bytes and fits in a limit of 100, the
  // second file with 200000 bytes does not.
  std::string one = own("one", "first"), two = own("two", std::string(200000, 'z')),
              three = own("three", "third");
  std::string unreadable = work_ + "/unreadable";
  writeText(unreadable, "secret", 0600);  // root's: nobody cannot open it
  std::string dest = work_ + "/dest";
  mkdir(dest.c_str(), 0755);
  chown(dest.c_str(), pw_->pw_uid, pw_->pw_gid);
  // Each row gives the files, the result expected on either side, and which files arrive. A
  // failure ends the series: when the second file cannot be created, the third does not arrive
  // either. A sender value of -9 means its result is not checked, and a limit of -1 stands in the
  // rows without a bound.
  struct Case {
    const char* name;
    std::vector<std::string> sources, destinations;
    int sender, receiver;
    std::vector<bool> arrived;
    int64_t limit;
  } cases[] = {
      {"all arrive", {one, two, three}, {dest + "/1", dest + "/2", dest + "/3"}, 0, 0,
       {true, true, true}, -1},
      {"second not creatable", {one, two, three}, {dest + "/1", locked_ + "/2", dest + "/3"},
       -1, -2, {true, false, false}, -1},
      {"first unreadable", {unreadable, two, three}, {dest + "/1", dest + "/2", dest + "/3"},
       -2, -1, {false, false, false}, -1},
      {"over the job's bound", {one, two}, {dest + "/1", dest + "/2"}, -9, -1,
       {true, false}, 100},
  };
  for (const Case& c : cases) {
    // Leftovers of the previous case would spoil both the arrival checks and the count of entries.
    system(("rm -f '" + dest + "'/*").c_str());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto* sendStream = new ZqStream(new FdConnection(sv[0], true));
    auto* recvStream = new ZqStream(new FdConnection(sv[1], true));
    sendStream->setTimeout(30);
    recvStream->setTimeout(30);
    // Both sides get a job object of their own with the same file list, since the two run at the
    // same time on different threads.
    Job* sent = makeJob("there.3", 1, pw_->pw_name, static_cast<int>(pw_->pw_uid));
    Job* back = makeJob("here.3", 1, pw_->pw_name, static_cast<int>(pw_->pw_uid));
    for (size_t i = 0; i < c.sources.size(); ++i) {
      // For an output file the local path is where it is to arrive and the remote path is where it
      // lies now, hence destination before source.
      sent->addClusterOutputFile(string(c.destinations[i].c_str()), string(c.sources[i].c_str()));
      back->addClusterOutputFile(string(c.destinations[i].c_str()), string(c.sources[i].c_str()));
    }
    string sendMessage, recvMessage;
    // A value that no row expects, so a side that did not run cannot look like a success.
    int sendRc = -99, recvRc = -99;
    // Sender and receiver talk to each other over the socket pair, so they have to run at the same
    // time. The sender's message and result are read after the join.
    std::thread sender([&] {
      auto* p = new UserProxyProcess(sendMessage, string("there"),
                                     string(zqtest::builtProgram("helpers").c_str()), string("-r"),
                                     sent, UserProxyProcess::NO_ROUTE, sendStream);
      p->get_ref("test");
      sendRc = p->sendOutputFiles();
      release(p);
    });
    auto* r = new UserProxyProcess(recvMessage, string("here"),
                                   string(zqtest::builtProgram("helpers").c_str()), string("-w"),
                                   back, UserProxyProcess::NO_ROUTE, recvStream);
    r->get_ref("test");
    r->setReceiveLimit(c.limit);
    recvRc = r->receiveOutputFiles();
    release(r);
    // The receiving daemon's transaction ends: its stream goes.
    delete recvStream;
    // The receiving stream goes before this join, so a sender still waiting for its peer meets the
    // end of the stream. The sender's own stream must last until its thread is done.
    sender.join();
    delete sendStream;
    if (c.sender != -9) {
      EXPECT_EQ(sendRc, c.sender) << c.name << ": " << text(sendMessage);
    }
    EXPECT_EQ(recvRc, c.receiver) << c.name << ": " << text(recvMessage);
    for (size_t i = 0; i < c.arrived.size(); ++i) {
      EXPECT_EQ(exists(c.destinations[i]), c.arrived[i]) << c.name << ": " << c.destinations[i];
      if (c.arrived[i]) {
        EXPECT_EQ(readText(c.destinations[i]), readText(c.sources[i])) << c.name;
        EXPECT_EQ(ownerOf(c.destinations[i]), pw_->pw_uid) << c.name;
      }
    }
    // No partial or temporary file is left in the destination directory.
    int arrivedHere = 0, entries = 0;
    // Counts the files expected inside dest, leaving out destinations elsewhere. In the second row
    // that is 1, so any further visible entry fails the comparison below.
    for (size_t i = 0; i < c.arrived.size(); ++i)
      arrivedHere += c.arrived[i] && c.destinations[i].rfind(dest, 0) == 0;
    if (DIR* d = opendir(dest.c_str())) {
      while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
      closedir(d);
    }
    EXPECT_EQ(entries, arrivedHere) << c.name;
    sent->rel_ref("test");
    back->rel_ref("test");
  }
}

// ---- helpers under the administrative user ---------------------------------------------

TEST(ZorqProcessTest, VeridoPassesEveryArgumentAsOneWordWithoutAShell) {
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  VeridoZorqProcess p("nobody");
  EXPECT_EQ(p.uid(), static_cast<int>(pw->pw_uid));
  FileDesc* fds[3] = {};
  // printf repeats its format for every remaining argument, so the brackets show where each word
  // begins and ends. A shell on the way would split at the space and the semicolon and run the
  // substitution.
  char* argv[] = {const_cast<char*>("printf"), const_cast<char*>("[%s]\\n"),
                  const_cast<char*>("a b;id"), const_cast<char*>("$(id -u)"), nullptr};
  ASSERT_EQ(p.open(nullptr, fds, "/usr/bin/printf", argv), 0);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = fds[1]->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The wait comes after reading to the end of the output; a child blocked on a full pipe would
  // not exit.
  p.wait_for_child();
  EXPECT_EQ(out, "[a b;id]\n[$(id -u)]\n");
  // open() fills the array, and the test deletes the descriptors itself.
  for (FileDesc* f : fds) delete f;
}

TEST(ZorqProcessTest, RunsAsTheAdministrativeUserOrNotAtAll) {
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  {
    ZorqProcess p("nobody");
    FileDesc* fds[3] = {};
    char* argv[] = {const_cast<char*>("id"), const_cast<char*>("-u"), nullptr};
    ASSERT_EQ(p.open(nullptr, fds, "/usr/bin/id", argv), 0);
    char buf[64] = "";
    ssize_t n = fds[1]->read(buf, sizeof buf - 1);
    // A failed read returns -1, which must not be used as an index; the buffer then becomes an
    // empty string and the check fails cleanly.
    buf[n > 0 ? n : 0] = 0;
    p.wait_for_child();
    EXPECT_EQ(atoi(buf), static_cast<int>(pw->pw_uid));
    for (FileDesc* f : fds) delete f;
  }
  {
    // A name that has no account gives the user id -1, and no process may run under the caller's
    // identity in its place.
    ZorqProcess p("no-such-zorq-user");
    EXPECT_EQ(p.uid(), -1);
    FileDesc* fds[3] = {};
    char* argv[] = {const_cast<char*>("id"), const_cast<char*>("-u"), nullptr};
    // The start still reports 0 for the unknown user. The refusal shows in what follows: no output
    // to read and a nonzero exit status.
    ASSERT_EQ(p.open(nullptr, fds, "/usr/bin/id", argv), 0);
    char buf[64] = "";
    ssize_t n = fds[1]->read(buf, sizeof buf - 1);
    int status = p.wait_for_child();
    EXPECT_LE(n, 0) << "nothing ran as root";
    EXPECT_NE(status, 0);
    for (FileDesc* f : fds) delete f;
  }
}

}  // namespace
