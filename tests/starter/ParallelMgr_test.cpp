// The parallel job manager in the starter of one machine of a two-machine step: the machine
// file and readiness (with and without the master task here), tasks started on passed
// connections and the answers to those it refuses, and the order to run the master task and
// what the master task's end means for the tasks left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <thread>

#include "lib/model/CkptParms.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/SwitchWindows.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqSwitchTable.h"
#include "lib/thread/Clock.h"
#include "lib/trans/MpichSpawn.h"
#include "lib/trans/StarterLinks.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"
#include "starter/StatusMgr.h"
#include "tests/helpers/HelperRun.h"
#include "tests/starter/TestStarter.h"
#include "zqapi/store/StatusFile.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

using namespace startertest;

namespace {

const std::string& userName() {
  static const std::string name = "zqpar" + std::to_string(getpid());
  return name;
}

const char* const kPeer = kPeerHost;

// The wire as a task manager writes it: records of XDR values.
std::string xint(int v) {
  const uint32_t n = htonl(static_cast<uint32_t>(v));
  return std::string(reinterpret_cast<const char*>(&n), 4);
}
std::string xstr(const std::string& s) {
  return xint(static_cast<int>(s.size())) + s + std::string((4 - s.size() % 4) % 4, '\0');
}
std::string record(const std::string& body) { return xint(static_cast<int>(0x80000000u | body.size())) + body; }

// One int record from fd, INT_MIN when none came within 5 s.
int readReply(int fd) {
  unsigned char buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return INT_MIN;
    const ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n <= 0) return INT_MIN;
    got += static_cast<size_t>(n);
  }
  uint32_t mark, v;
  memcpy(&mark, buf, 4);
  memcpy(&v, buf + 4, 4);
  return ntohl(mark) == 0x80000004u ? static_cast<int>(ntohl(v)) : INT_MIN;
}

std::string readAll(int fd, int seconds) {
  std::string out;
  char buf[256];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return out;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class ParallelMgrTest : public InProcessStarterTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_STARTER | D_FULLDEBUG);
    ASSERT_TRUE(cluster_.ready()) << cluster_.error();
    zqtest::userDb("userdel", userName());
    ASSERT_EQ(zqtest::userDb("useradd -M -N -s /bin/false", userName()), 0);
    struct passwd* pw = getpwnam(userName().c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    chmod(cluster_.dir().c_str(), 0755);
    work_ = cluster_.dir() + "/work";
    mkdir(work_.c_str(), 0700);
    ASSERT_EQ(chown(work_.c_str(), uid_, gid_), 0);
    // The starter's core directory (where job information files go) is the test's own, open
    // to every user as /tmp is: what other runs left in /tmp changes nothing here.
    core_ = cluster_.dir() + "/core";
    ASSERT_EQ(mkdir(core_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(core_.c_str(), 01777), 0);
    previous_core_ = Starter::coreDir();
    Starter::setCoreDir(core_.c_str());
    // The privilege check leaves a mark, so that a case sees whether it ran.
    check_ = cluster_.dir() + "/check";
    std::ofstream(check_) << "#!/bin/sh\ntouch " << work_ << "/checked\nexit 0\n";
    chmod(check_.c_str(), 0755);
    SingleThread::hold_signals();
    // A peer that went away is a failed write here, as in the starter.
    signal(SIGPIPE, SIG_IGN);
    port_ = zqtest::freePort();
  }
  // The configuration (with extra lines) and the double, which also answers the master
  // node's request for the whole job as the job queue daemon.
  void configure(const std::string& extra = "") {
    start("CHECKPRIV_PROGRAM = " + check_ + "\nSCHEDD_STREAM_PORT = " + std::to_string(port_) + "\n" + extra);
    startd_.reset();
    startd_ = std::make_unique<FakeStartd>(cluster_.comm(), true, port_);
    starter_->setLocalStartdPort(port_);
  }
  void TearDown() override {
    // The real clock again: nothing advances a fake one now.
    if (clock_) {
      Clock::install(nullptr);
      delete clock_;
      clock_ = nullptr;
    }
    // What the case left running ends on the dispatcher, while its manager still exists.
    if (mgr_) {
      signalAll(SIGKILL);
      onDispatcher(nullptr, [&] { return mgr_->processCount() == 0; }, 250);
      onDispatcher(nullptr, [] { return true; }, 2);
    }
    InProcessStarterTest::TearDown();
    zqtest::userDb("userdel", userName());
    if (!previous_core_.empty()) Starter::setCoreDir(previous_core_.c_str());
  }

  // A parallel step of two machines with per tasks each; this machine first (the master
  // node) or second.
  void makeStep(bool master_here, int per, const std::string& program = "/bin/true") {
    // A job of its own for each step: its status file is the step's alone.
    job_ = makeJob(61 + steps_++, 0, Step::JOB_PARALLEL, 1, Status::PENDING);
    job_->credential().uid = static_cast<int>(uid_);
    job_->credential().gid = static_cast<int>(gid_);
    job_->credential().userName = userName().c_str();
    job_->scheddHost = localOfficialHostname();
    UiLink<Step>* link = nullptr;
    step_ = job_->getFirstJobStep(link);
    StepVars& v = step_->stepVars();
    v.initialDir = work_.c_str();
    v.input = "/dev/null";
    v.output = "out.txt";
    v.error = "err.txt";
    UiLink<Node>* nl = nullptr;
    Node* n = step_->getFirstNode(nl);
    ContextList<Task>::cursor_t tl = nullptr;
    Task* master = n->tasks.list.next(tl);
    master->program.make().executable = program.c_str();
    ContextList<TaskInstance>::cursor_t il = nullptr;
    master->instances.list.next(il)->taskId = -1;
    auto* tasks = new Task;
    tasks->type = Task::PARALLEL;
    tasks->index = 1;
    tasks->instanceCount = per;
    n->addTask(tasks);
    auto* peer = dynamic_cast<ZqMachine*>(Machine::get_machine(kPeer));
    auto* a = new Step::MachineList::AttributedAssociation(peer);
    a->attribute->state_code = Status::PENDING;
    if (master_here)
      step_->machines.associations.insert_last(a);
    else
      step_->machines.associations.insert_first(a);
    startd_->setJob(job_);
    unlink((work_ + "/checked").c_str());
  }
  ParallelMgr* mgr() { return static_cast<ParallelMgr*>(mgr_); }
  // Runs on the dispatcher: first fn, then until done (bounded).
  void onDispatcher(std::function<void()> fn, std::function<bool()> done, int polls = 500) {
    Driver d(std::move(fn), std::move(done));
    d.max_polls_ = polls;
    d.run();
    // Between the runs a child's end waits for the next one, as in the starter, where the
    // dispatcher alone handles them.
    SingleThread::hold_signals();
  }
  void signalAll(int sig) {
    UiLink<StarterProcess>* l = nullptr;
    for (StarterProcess* p = mgr_->processes().next(l); p; p = mgr_->processes().next(l))
      if (p->pid() > 0) kill(-p->pid(), sig);
  }
  // The step set up to READY.
  void ready() {
    mgr_ = new ParallelMgr(job_);
    onDispatcher([&] { mgr_->runJob(); }, [&] { return startd_->lastState() == Status::READY ||
                                                      !starter_->exits.empty(); });
    ASSERT_EQ(startd_->lastState(), Status::READY) << "the step did not become ready";
  }
  // A connection passed with command, carrying request; the replies read (n of them) and
  // the peer's end (the caller's to close).
  std::vector<int> pass(int command, const std::string& request, int n, int* peer_end = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    if (!request.empty()) {
      EXPECT_EQ(write(sv[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    }
    onDispatcher([&] { mgr_->runSlaveTask(sv[0], command); }, [] { return true; }, 1);
    std::vector<int> got;
    for (int i = 0; i < n; ++i) got.push_back(readReply(sv[1]));
    if (peer_end)
      *peer_end = sv[1];
    else
      close(sv[1]);
    return got;
  }
  std::string hostFileVar() {
    for (const std::string& e : mgr_->environment().taskView())
      if (e.rfind("ZORQ_HOSTFILE=", 0) == 0) return e.substr(14);
    return "";
  }
  bool checked() { return access((work_ + "/checked").c_str(), F_OK) == 0; }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string work_, check_, core_, previous_core_;
  int port_ = 0;
  int steps_ = 0;
  Step* step_ = nullptr;
  FakeClock* clock_ = nullptr;
};

}  // namespace

TEST_F(ParallelMgrTest, EveryMachineWritesTheStepsMachineFileAndOnlyTheMasterNodeChecksAndFetches) {
  configure();
  const std::string me = localOfficialHostname();
  struct Case {
    const char* what;
    bool master_here;
    std::string lines;
  } cases[] = {
      {"the master node", true, me + "\n" + me + "\n" + kPeer + "\n" + kPeer + "\n"},
      {"another machine", false, std::string(kPeer) + "\n" + kPeer + "\n" + me + "\n" + me + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeStep(c.master_here, 2);
    const int fetches = startd_->count(88);
    ASSERT_NO_FATAL_FAILURE(ready());
    const std::string path = cluster_.dir() + "/execute/" + step_->id().data() + ".machinefile";
    EXPECT_EQ(zqtest::readFile(path), c.lines);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(hostFileVar(), path);
    EXPECT_EQ(mgr()->masterNode(), c.master_here);
    EXPECT_EQ(mgr()->totalTaskCount(), 4);
    // Only the master node runs the master task: it alone checks the standard files and
    // fetches the whole job from the job queue daemon.
    EXPECT_EQ(checked(), c.master_here);
    EXPECT_EQ(startd_->count(88) - fetches, c.master_here ? 1 : 0);
    // This machine's two tasks, and the master task on the master node, wait ready.
    std::vector<Received> got = startd_->received();
    EXPECT_EQ(got.back().taskStates.size(), c.master_here ? 3u : 2u);
    // The end removes the file.
    onDispatcher([&] { mgr_->completeOrder(); }, [&] { return !starter_->exits.empty(); });
    EXPECT_EQ(starter_->exits, std::vector<int>{0});
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    dropStep();
    starter_->exits.clear();
  }
}

// The machine file is written only as a plain file: a link planted at its name (to a file
// of root's) or a FIFO with a reader is refused, the step is rejected with the message naming
// the file, and what the link names is left as it was.
TEST_F(ParallelMgrTest, TheMachineFileIsNeverWrittenThroughALinkNorIntoAnythingButAPlainFile) {
  configure();
  const std::string precious = cluster_.dir() + "/precious";
  struct Case {
    const char* what;
    int error;
  } cases[] = {{"a link", ELOOP}, {"a FIFO", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(precious) << "root's\n";
    makeStep(true, 2);
    const std::string path = cluster_.dir() + "/execute/" + step_->id().data() + ".machinefile";
    unlink(path.c_str());
    int reader = -1;
    if (c.error == ELOOP) {
      ASSERT_EQ(symlink(precious.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
    }
    mgr_ = new ParallelMgr(job_);
    onDispatcher([&] { mgr_->runJob(); }, [&] { return !starter_->exits.empty(); });
    EXPECT_EQ(startd_->lastState(), Status::REJECTED);
    EXPECT_EQ(zqtest::readFile(precious), "root's\n");
    EXPECT_TRUE(contains(lines(), "2512-940 Could not open machine file: " + path + ", errno = " +
                                      std::to_string(c.error) + "."));
    if (reader >= 0) close(reader);
    unlink(path.c_str());
    dropStep();
    starter_->exits.clear();
  }
}

TEST_F(ParallelMgrTest, APassedConnectionStartsTasksOrGetsTheReasonWhyNot) {
  configure();
  makeStep(false, 2);
  ASSERT_NO_FATAL_FAILURE(ready());
  const int mine = 2;  // this machine's first task: machine 1 of two, two tasks each
  auto ask76 = [](int id, const std::string& command) { return record(xint(id) + xstr(command)); };
  // No such task of this machine.
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(0, "echo no"), 1), std::vector<int>{-1});
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(99, "echo no"), 1), std::vector<int>{-1});
  // 130: the first 0 before the command, then one process for both tasks, on the connection.
  int peer = -1;
  EXPECT_EQ(pass(SPAWN_PARALLEL_TASK_MANAGER, record(xstr("echo started; read x; echo ended")), 2, &peer),
            (std::vector<int>{0, 0}));
  EXPECT_EQ(mgr_->processCount(), 1);
  EXPECT_EQ(startd_->lastState(), Status::RUNNING);
  // The task runs: asked for again it is refused, as is a start of all when none is ready.
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(mine + 1, "echo no"), 1), std::vector<int>{-2});
  EXPECT_EQ(pass(SPAWN_PARALLEL_TASK_MANAGER, record(xstr("echo no")), 2), (std::vector<int>{0, -2}));
  // The task talks on its connection until the peer ends it; both tasks are ready again.
  ASSERT_EQ(write(peer, "x\n", 2), 2);
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0 && startd_->lastState() == Status::READY; });
  EXPECT_EQ(readAll(peer, 5), "started\nended\n");
  close(peer);
  EXPECT_EQ(startd_->lastState(), Status::READY);
  // Preempted, and ended: refused with their codes, and nothing starts.
  Status* s = mgr_->statusMgr()->statusRec();
  s->state_code = Status::PREEMPTED;
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(mine, "echo no"), 1), std::vector<int>{-13});
  s->state_code = Status::REMOVED;
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(mine, "echo no"), 1), std::vector<int>{-8});
  EXPECT_EQ(pass(SPAWN_PARALLEL_TASK_MANAGER, "", 1), std::vector<int>{-8});
  EXPECT_EQ(mgr_->processCount(), 0);
  // A task started by id, under its own id, as the owner.
  s->state_code = Status::READY;
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(mine, "id -u; echo $ZORQ_HOSTFILE"), 1, &peer), std::vector<int>{0});
  EXPECT_EQ(readAll(peer, 5), std::to_string(uid_) + "\n" + hostFileVar() + "\n");
  close(peer);
  EXPECT_TRUE(contains(lines(), "Parallel task started, task id = 2"));
  // A command of the spawner's limit is taken, one byte more drops the connection.
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0 && s->state_code == Status::READY; });
  const std::string at_limit = "true #" + std::string(ParallelMgr::MAX_COMMAND - 6, 'x');
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(mine + 1, at_limit + "x"), 1), std::vector<int>{INT_MIN});
  EXPECT_EQ(mgr_->processCount(), 0);
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(mine + 1, at_limit), 1), std::vector<int>{0});
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0 && s->state_code == Status::READY; });
  // Process ids named for the tasks (122) are taken only for processes of the step.
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, ask76(mine + 1, "echo $$; exec sleep 30"), 1, &peer), std::vector<int>{0});
  std::string line;
  ASSERT_TRUE(zqtest::within(5, [&] {
    line += readAll(peer, 1);
    return line.find('\n') != std::string::npos;
  }));
  const int task = std::stoi(line);
  TaskInstance* first = mgr_->findTaskInstance(mine, 1);
  ASSERT_NE(first, nullptr);
  const int before = first->pid;
  onDispatcher([&] { mgr_->updateTaskPids(new int[1]{1}, 1); }, [] { return true; }, 1);
  EXPECT_EQ(first->pid, before);
  EXPECT_TRUE(contains(lines(), "Process 1 named for task 2 is not a process of the step; refused."));
  onDispatcher([&] { mgr_->updateTaskPids(new int[1]{task}, 1); }, [] { return true; }, 1);
  EXPECT_EQ(first->pid, task);
  close(peer);
  signalAll(SIGKILL);
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0; });
}

TEST_F(ParallelMgrTest, TheMasterTaskStartsOnlyWhenReadyAndIdleAndItsEndDuringACheckpointSignalsNothing) {
  configure();
  clock_ = new FakeClock;
  Clock::install(clock_);
  ClockTicker ticker(clock_, 20);
  const std::string go = work_ + "/go", ran = work_ + "/master.ran";
  makeStep(true, 1, work_ + "/master");
  std::ofstream(work_ + "/master") << "#!/bin/sh\ntouch " << ran << "\nwhile [ ! -e " << go
                                    << " ]; do sleep 0.05; done\n";
  chmod((work_ + "/master").c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(ready());
  Status* s = mgr_->statusMgr()->statusRec();
  // Not READY: ignored.
  s->state_code = Status::PENDING;
  onDispatcher([&] { mgr_->initiateExecOrder(); }, [] { return true; }, 1);
  EXPECT_TRUE(contains(lines(), "because step is not in a READY state (state = Pending)"));
  EXPECT_EQ(mgr_->processCount(), 0);
  s->state_code = Status::READY;
  // While a task of this machine runs: ignored. Its end before the master task ran leaves
  // the step ready for it.
  int peer = -1;
  EXPECT_EQ(pass(SPAWN_PARALLEL_TASK_MANAGER, record(xstr("read x")), 2, &peer), (std::vector<int>{0, 0}));
  onDispatcher([&] { mgr_->initiateExecOrder(); }, [] { return true; }, 1);
  EXPECT_TRUE(contains(lines(), "because step is not in a READY state (state = Some Running)"));
  s->state_code = Status::READY;
  onDispatcher([&] { mgr_->initiateExecOrder(); }, [] { return true; }, 1);
  EXPECT_TRUE(contains(lines(), "because active process count is not zero (process count = 1)"));
  ASSERT_EQ(write(peer, "x\n", 2), 2);
  close(peer);
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0 && s->state_code == Status::READY; });
  ASSERT_EQ(s->state_code, Status::READY);
  EXPECT_TRUE(starter_->exits.empty()) << "the task's end ended the step";
  EXPECT_NE(access(ran.c_str(), F_OK), 0);
  // Ready and idle: the master task runs, and a task beside it.
  onDispatcher([&] { mgr_->initiateExecOrder(); }, [&] { return access(ran.c_str(), F_OK) == 0; });
  ASSERT_EQ(access(ran.c_str(), F_OK), 0);
  EXPECT_EQ(pass(SPAWN_PARALLEL_TASK_MANAGER, record(xstr("echo $$; exec sleep 300")), 2, &peer),
            (std::vector<int>{0, 0}));
  std::string line;
  ASSERT_TRUE(zqtest::within(5, [&] {
    line += readAll(peer, 1);
    return line.find('\n') != std::string::npos;
  }));
  const pid_t task = static_cast<pid_t>(std::stoi(line));
  // The master task ends during a terminating checkpoint: the task gets the checkpoint's
  // time and no signal; then it is killed.
  mgr_->statusMgr()->ckptPending = 1;
  std::ofstream(go) << "go\n";
  const std::string arms = "master task completed, waiting for checkpoint and other tasks to complete";
  int polls = 0;
  onDispatcher(nullptr, [&] { return contains(lines(), arms) && ++polls > 25; });
  EXPECT_TRUE(contains(lines(), arms));
  EXPECT_TRUE(zqtest::running(task)) << "the task was signalled";
  EXPECT_FALSE(contains(lines(), "waiting for all other tasks to terminate"));
  ticker.jump(ParallelMgr::CHECKPOINT_WAIT_MS);
  onDispatcher(nullptr, [&] { return !starter_->exits.empty(); }, 3000);
  EXPECT_EQ(starter_->exits, std::vector<int>{0});
  EXPECT_TRUE(zqtest::within(5, [&] { return !zqtest::running(task); }));
  close(peer);
}

// A parallel step under the checkpoint product starts behind its launch helper: the program
// runs with the helper's insert in front of it and VESK_INSERT, VESK_JOBID and the product's
// fixed variables in its environment (a variable the user set stays the user's); on a restart
// the restart helper gives the insert and the product's restarter runs in the program's place.
// The helpers find the whole job in the job information file, the owner's; the checkpoint
// subdirectory is made for the owner unless the step restarts.
TEST_F(ParallelMgrTest, AStepUnderTheCheckpointProductStartsBehindItsLaunchHelper) {
  configure();
  struct Case {
    bool restart;
    const char* user;  // the user's own environment
    const char* seen;
  };
  const Case cases[] = {
      {false, "", "program launched=yes insert=env LAUNCHED=yes  job=job.7 strict 1\n"},
      {false, "YORL_FD_RESTORESTDIO=mine", "program launched=yes insert=env LAUNCHED=yes  job=job.7 mine 1\n"},
      {true, "", "restarter insert=from-ckpt  job=job.7\n"},
  };
  const std::string bin = cluster_.dir() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  auto program = [&](const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  };
  const std::string seen = work_ + "/seen", info = work_ + "/info", ran = work_ + "/ran";
  // The job information file as the step's program finds it: its owner and mode, and a copy.
  const std::string keep = "stat -c '%u %a' \"$ZORQ_JOBINFO_FILE\" > " + work_ + "/info.stat; cp \"$ZORQ_JOBINFO_FILE\" " +
                           work_ + "/info.copy; ";
  program(bin + "/zq_vesk-execute", "echo \"$ZORQ_JOBINFO_FILE\" > " + info + "; echo 'env LAUNCHED=yes '");
  program(bin + "/zq_vesk-restart", "echo \"$ZORQ_JOBINFO_FILE\" > " + info + "; echo 'from-ckpt '");
  program(bin + "/zq_vesk-restarter", keep + "echo \"restarter insert=$VESK_INSERT job=$VESK_JOBID\" > " + seen + "; touch " + ran);
  program(work_ + "/job", keep + "echo \"program launched=$LAUNCHED insert=$VESK_INSERT job=$VESK_JOBID $YORL_FD_RESTORESTDIO "
                          "$YORL_PROC_IGNORE_ORPHANGROUPS\" > " + seen + "; touch " + ran);
  starter_->setProgramPath(string((bin + "/Zorq_starter").c_str()));
  bool planted = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    for (const std::string& f : {seen, info, ran, work_ + "/info.stat", work_ + "/info.copy"}) unlink(f.c_str());
    rmdir((work_ + "/img").c_str());
    makeStep(true, 1, work_ + "/job");
    // Another user's step of this id, whose starter was killed, left its file: the owner
    // makes this step's own all the same.
    if (!planted) {
      planted = true;
      const std::string left = core_ + "/zqjob." + step_->id().data();
      std::ofstream(left) << "stale\n";
      ASSERT_EQ(chown(left.c_str(), 65534, 65534), 0);
    }
    StepVars& v = step_->stepVars();
    v.flags |= StepVars::DROVANE;
    if (c.restart) v.flags |= StepVars::RESTART_FROM_CKPT;
    v.ckptDir = (work_ + "/img").c_str();
    v.rare.make().ckptFile = "f";
    v.environment = c.user;
    step_->drovaneJobId = "job.7";
    ASSERT_NO_FATAL_FAILURE(ready());
    onDispatcher([&] { mgr_->initiateExecOrder(); }, [&] { return access(ran.c_str(), F_OK) == 0; });
    EXPECT_EQ(zqtest::readFile(seen), c.seen);
    const std::string file = core_ + "/zqjob." + step_->id().data();
    EXPECT_EQ(zqtest::readFile(info), file + "\n");
    struct stat st;
    EXPECT_EQ(zqtest::readFile(work_ + "/info.stat"), std::to_string(uid_) + " 600\n");
    string why;
    Job* written = Job::readJobFromFile((work_ + "/info.copy").c_str(), why);
    ASSERT_NE(written, nullptr) << why.data();
    UiLink<Step>* wl = nullptr;
    EXPECT_STREQ(written->getFirstJobStep(wl)->id().data(), step_->id().data());
    written->rel_ref(nullptr);
    // The checkpoint directory, the owner's, made for a fresh start only.
    if (c.restart) {
      EXPECT_NE(lstat((work_ + "/img").c_str(), &st), 0);
    } else {
      ASSERT_EQ(lstat((work_ + "/img").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, uid_);
    }
    // The step ends with its program.
    onDispatcher(nullptr, [&] { return !starter_->exits.empty(); }, 1500);
    EXPECT_EQ(starter_->exits, std::vector<int>{0});
    // Its job information file goes with it.
    EXPECT_NE(lstat(file.c_str(), &st), 0);
    unlink(file.c_str());
    dropStep();
    starter_->exits.clear();
  }
}

// A starter started again (-r) for a step under the product whose starter was killed removes
// the job information file that one left on the master node (else the next step of this id
// could not make its own), and only there: another machine's starter leaves the master
// node's file alone (test hosts may share one core directory).
TEST_F(ParallelMgrTest, ARecoveringStarterRemovesTheJobInformationFileOfTheMasterNode) {
  configure();
  for (const bool master_here : {true, false}) {
    SCOPED_TRACE(master_here ? "master node" : "other node");
    makeStep(master_here, 1);
    step_->stepVars().flags |= StepVars::DROVANE;
    step_->stepVars().checkpoint = StepVars::CKPT_YES;
    const std::string file = core_ + "/zqjob." + step_->id().data();
    std::ofstream(file) << "left\n";
    ASSERT_EQ(chown(file.c_str(), uid_, gid_), 0);
    Step::MachineList::cursor_t link = nullptr;
    for (auto* a = step_->machines.associations.next(link); a; a = step_->machines.associations.next(link))
      a->attribute->state_code = Status::RUNNING;
    mgr_ = new MpichMgr(job_);
    onDispatcher([&] { mgr_->jobRecovery(); }, [&] { return !starter_->exits.empty(); });
    EXPECT_EQ(starter_->exits, std::vector<int>{0});
    EXPECT_EQ(access(file.c_str(), F_OK) == 0, !master_here) << file;
    unlink(file.c_str());
    StatusFile(string((cluster_.dir() + "/execute").c_str()), step_->id()).remove();
    dropStep();
    starter_->exits.clear();
  }
}

// A parallel step under the checkpoint product is ended by the product: a remove order starts
// the product's halt program (beside the starter, as the step's owner, with the step's job id
// of the product), which ends the master task the product's server runs. A remove order while the product's checkpoint runs waits for
// its end, then ends the step the same way.
TEST_F(ParallelMgrTest, AStepUnderTheProductIsEndedThroughItsHaltProgram) {
  configure();
  const std::string bin = cluster_.dir() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  auto program = [&](const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  };
  const std::string ran = work_ + "/ran", halted = work_ + "/halted", go = work_ + "/go", term = work_ + "/term";
  // The master runs under the product's server; a SIGTERM from the starter would leave a mark.
  program(bin + "/zq_vesk-execute", "echo '" + zqtest::builtProgram("platform/vesk/vesk/vesk-run") + " --jobid job.9 -- '");
  program(bin + "/zq_vesk-halt", "echo \"$(id -u) $0 $*\" > " + halted + "; exec " +
                                     zqtest::builtProgram("starter/zq_vesk-halt") + " \"$@\"");
  // The product's checkpoint program, which ends when the case lets it.
  program(bin + "/zq_vesk-checkpoint", "while [ ! -e " + go + " ]; do sleep 0.02; done; echo done; exit 0");
  program(work_ + "/job", "trap 'touch " + term + "; exit 1' TERM\ntouch " + ran + "\nwhile :; do sleep 0.02; done");
  starter_->setProgramPath(string((bin + "/Zorq_starter").c_str()));
  for (const bool duringCkpt : {false, true}) {
    SCOPED_TRACE(duringCkpt ? "during a checkpoint" : "at once");
    for (const std::string& f : {ran, halted, go, term}) unlink(f.c_str());
    makeStep(true, 1, work_ + "/job");
    StepVars& v = step_->stepVars();
    v.flags |= StepVars::DROVANE;
    v.checkpoint = StepVars::CKPT_YES;
    v.ckptDir = (work_ + "/img").c_str();
    v.environment = ("VESK_RUN_DIR=" + work_ + "/run").c_str();
    step_->drovaneJobId = "job.9";
    startd_->setCkptAnswer(1);
    ASSERT_NO_FATAL_FAILURE(ready());
    onDispatcher([&] { mgr_->initiateExecOrder(); }, [&] { return access(ran.c_str(), F_OK) == 0; });
    ASSERT_EQ(access(ran.c_str(), F_OK), 0) << "the master task never ran" << [&] {
      std::string all;
      for (const std::string& l : lines()) all += l;
      return all;
    }();
    install(D_ALWAYS | D_STARTER | D_FULLDEBUG);
    if (duringCkpt) {
      auto* order = new CkptParms(CmdParms::CMD_SCHEDD);
      order->get_ref("test");
      order->ckpt_type = CkptParms::CKPT_CONTINUE;
      onDispatcher([&] { mgr_->ckptOrder(order); }, [&] { return mgr_->statusMgr()->ckptProcessRunning != 0; });
      order->rel_ref("test");
      ASSERT_NE(mgr_->statusMgr()->ckptProcessRunning, 0) << "the checkpoint never ran";
      onDispatcher([&] { mgr_->removeOrder(); }, [] { return false; }, 50);
      EXPECT_TRUE(contains(lines(), "when checkpoint was in progress. Delaying step termination until checkpoint "
                                    "completes."));
      EXPECT_NE(access(halted.c_str(), F_OK), 0) << "halted while the checkpoint ran";
      EXPECT_TRUE(starter_->exits.empty()) << "the step ended while the checkpoint ran";
      std::ofstream(go) << "";
    } else {
      onDispatcher([&] { mgr_->removeOrder(); }, [] { return true; }, 1);
    }
    onDispatcher(nullptr, [&] { return !starter_->exits.empty(); }, 1500);
    EXPECT_EQ(starter_->exits, std::vector<int>{0});
    EXPECT_EQ(zqtest::readFile(halted), std::to_string(uid_) + " " + bin + "/zq_vesk-halt job.9\n");
    EXPECT_TRUE(contains(lines(), "Sending zq_vesk-halt command to drovane jobid job.9."));
    EXPECT_EQ(access(term.c_str(), F_OK), 0) << "the master task did not get the halt program's SIGTERM";
    if (duringCkpt) {
      EXPECT_TRUE(contains(lines(), "after checkpoint completed."));
    }
    EXPECT_EQ(startd_->lastState(), Status::REMOVED);
    dropStep();
    starter_->exits.clear();
  }
}

// A checkpoint order for a parallel step of an interactive job, not under the product: the
// running master task gets the checkpoint signal (28) and checkpoints itself.
TEST_F(ParallelMgrTest, AnInteractiveStepsTasksAreSignalledToCheckpointThemselves) {
  configure();
  const std::string ran = work_ + "/ran", signalled = work_ + "/signalled";
  makeStep(true, 1, work_ + "/master");
  std::ofstream(work_ + "/master") << "#!/bin/sh\ntrap 'touch " << signalled << "' 28\ntouch " << ran
                                    << "\nn=0; while [ ! -e " << signalled << " ] && [ $n -lt 600 ]; do sleep 0.05; "
                                    << "n=$((n+1)); done\n";
  chmod((work_ + "/master").c_str(), 0755);
  step_->stepVars().checkpoint = StepVars::CKPT_YES;
  job_->interactive = 1;
  ASSERT_NO_FATAL_FAILURE(ready());
  onDispatcher([&] { mgr_->initiateExecOrder(); }, [&] { return access(ran.c_str(), F_OK) == 0; });
  ASSERT_EQ(access(ran.c_str(), F_OK), 0);
  auto* order = new CkptParms(CmdParms::CMD_SCHEDD);
  order->get_ref("test");
  order->ckpt_type = CkptParms::CKPT_CONTINUE;
  onDispatcher([&] { mgr_->ckptOrder(order); }, [&] { return access(signalled.c_str(), F_OK) == 0; });
  order->rel_ref("test");
  EXPECT_EQ(access(signalled.c_str(), F_OK), 0) << "the master task was not signalled";
  EXPECT_TRUE(contains(lines(), "Received checkpoint order (continue) for parallel interactive job."));
  EXPECT_TRUE(contains(lines(), "Sending checkpoint signal 28 to task"));
  onDispatcher(nullptr, [&] { return !starter_->exits.empty(); }, 1500);
  EXPECT_EQ(starter_->exits, std::vector<int>{0});
}

// The switch tables of a step of this machine (not the master node) on five switch adapters
// whose stanzas set how they answer; each case's tables name the networks and lids of the
// adapters it is about. After each step no window stays loaded but those that could not be
// cleaned, which are reported once.
TEST_F(ParallelMgrTest, SwitchTablesLoadPerProtocolAndAreUnloadedAtTheEndAlsoAfterARecovery) {
  const std::string me = localOfficialHostname();
  const std::string admin = cluster_.writeFile(
      "Zorq_admin",
      "default: type = class\n" + me +
          ": type = machine\n\tadapter_stanzas = swA swB swD swC swE\n"
          "swA: type = adapter\n\tadapter_name = swA\n\tnetwork_type = switch\n\tmax_windows = 16\n\tlogical_id = 1\n\tnetwork_id = 11\n"
          "swB: type = adapter\n\tadapter_name = swB\n\tnetwork_type = switch\n\tmax_windows = 16\n\tlogical_id = 2\n\tnetwork_id = 11\n"
          "\tswitch_test_load_result = 1\n"
          "swC: type = adapter\n\tadapter_name = swC\n\tnetwork_type = switch\n\tmax_windows = 16\n\tlogical_id = 3\n\tnetwork_id = 13\n"
          "\tswitch_test_load_result = 1\n\tall_tables_required = true\n"
          "swD: type = adapter\n\tadapter_name = swD\n\tnetwork_type = switch\n\tmax_windows = 16\n\tlogical_id = 4\n\tnetwork_id = 13\n"
          "swE: type = adapter\n\tadapter_name = swE\n\tnetwork_type = switch\n\tmax_windows = 16\n\tlogical_id = 5\n\tnetwork_id = 15\n"
          "\tswitch_test_unload_result = 1\n\tswitch_test_clean_results = 1:-3 2:-1\n");
  configure("ADMIN_FILE = " + admin + "\nSWITCH_STATE_DIR = " + cluster_.dir() + "/switch\n");
  struct Entry {
    int window, lid, network;
  };
  struct Table {
    int protocol;
    std::vector<Entry> entries;
  };
  struct Case {
    const char* what;
    std::vector<Table> tables;
    int state;                 // after the set-up
    bool recover;              // the starter is lost and a recovery starter ends the step
    std::vector<int> reported;  // windows of swE reported not cleaned
    std::vector<std::string> logged;
  } cases[] = {
      {"one protocol in two tables, one of them loaded", {{0, {{1, 1, 11}}}, {0, {{2, 2, 11}}}}, Status::READY,
       false, {}, {"at least one switch table is loaded for all protocols"}},
      {"a table of no lid here", {{1, {{3, 9, 11}}}}, Status::READY, false, {}, {}},
      {"an adapter that requires all tables fails", {{0, {{1, 4, 13}, {2, 3, 13}}}}, Status::REJECTED, false, {},
       {"1 windows to be unloaded on adapter with lid = 4.", "1 windows to be unloaded on adapter with lid = 3.",
        "0 windows to be unloaded on adapter with lid = 1."}},
      {"windows that cannot be unloaded are cleaned", {{0, {{1, 5, 15}, {2, 5, 15}}}}, Status::READY, false, {1, 2},
       {"Reporting failure to clean switch table (Adapter swE, Window ids (1, 2)) to startd"}},
      {"a recovery starter unloads what the lost one loaded", {{2, {{6, 1, 11}}}}, Status::READY, true, {}, {}},
  };
  auto loaded = [](const char* adapter, int lid) {
    std::vector<int> out;
    for (const auto& [w, step] : SwitchWindows::loaded(adapter, lid)) out.push_back(w);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeStep(false, 1);
    for (const Table& t : c.tables) {
      auto* table = new ZqSwitchTable;
      table->protocol = t.protocol;
      for (const Entry& e : t.entries) table->addEntry(e.window, e.lid, e.network);
      ContextList<ZqSwitchTable>::cursor_t cursor = nullptr;
      step_->network.make().switchTables.insert_last(table, cursor);
    }
    const int failures = startd_->count(92);
    mgr_ = new ParallelMgr(job_);
    onDispatcher([&] { mgr_->runJob(); },
                 [&] { return startd_->lastState() == c.state || !starter_->exits.empty(); });
    EXPECT_EQ(startd_->lastState(), c.state);
    if (c.state == Status::READY) {
      if (c.recover) {
        EXPECT_EQ(loaded("swA", 1), std::vector<int>{6}) << "nothing was loaded";
        // The starter is gone without its clean-up; its recovery has the status file.
        delete mgr_;
        mgr_ = new MpichMgr(job_);
        onDispatcher([&] { mgr_->jobRecovery(); }, [&] { return !starter_->exits.empty(); });
      } else {
        onDispatcher([&] { mgr_->completeOrder(); }, [&] { return !starter_->exits.empty(); });
      }
    }
    EXPECT_EQ(starter_->exits, std::vector<int>{0});
    for (const std::string& l : c.logged) EXPECT_TRUE(contains(lines(), l)) << l;
    const struct {
      const char* name;
      int lid;
    } adapters[] = {{"swA", 1}, {"swB", 2}, {"swC", 3}, {"swD", 4}};
    for (const auto& a : adapters) EXPECT_EQ(loaded(a.name, a.lid), std::vector<int>{}) << a.name;
    if (HasFailure()) {
      for (const std::string& l : lines())
        if (l.find("indow") != std::string::npos || l.find("ecovery") != std::string::npos ||
            l.find("witch") != std::string::npos || l.find("Restored") != std::string::npos)
          fprintf(stderr, "%s\n", l.c_str());
      return;
    }
    // What could not be cleaned stays, and is reported once.
    EXPECT_EQ(loaded("swE", 5), c.reported);
    EXPECT_EQ(startd_->count(92) - failures, c.reported.empty() ? 0 : 1);
    if (!c.reported.empty()) {
      Received r;
      for (const Received& x : startd_->received())
        if (x.number == 92) r = x;
      EXPECT_EQ(r.message, "swE");
      EXPECT_EQ(r.taskStates, c.reported);
      unlink((cluster_.dir() + "/switch/swE.5.windows").c_str());
    }
    dropStep();
    starter_->exits.clear();
  }
}

// The backfill scheduler's execute-node daemons handle the tables: the starter neither loads
// nor unloads, and records no window.
// A Grallix launcher asks its starter for the step's partition and name (151) and reports the
// partition's failure to boot (188) from the step's own processes: the master task, and one
// it left in a session of its own. The same requests from outside the step are refused and
// reject nothing.
TEST_F(ParallelMgrTest, TheGrallixRequestsAreServedToTheStepsOwnProcessesOnly) {
  configure();
  const char* bin = getenv("ZQ_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string gx = std::string(bin) + "/tests/starter/zq_test_gxrequest";
  const std::string go = work_ + "/go";
  makeStep(true, 1, work_ + "/master");
  step_->grallix.make().gxPartitionId = "R00-M0";
  std::ofstream(work_ + "/master") << "#!/bin/sh\n" << gx << " 151 > " << work_ << "/asked 2>&1\n"
                                   << "setsid sh -c '" << gx << " 151 > " << work_ << "/detached 2>&1' < /dev/null &\n"
                                   << "while [ ! -e " << go << " ]; do sleep 0.05; done\n"
                                   << gx << " 188 > " << work_ << "/failed 2>&1\n"
                                   << "while :; do sleep 0.05; done\n";
  chmod((work_ + "/master").c_str(), 0755);
  mgr_ = new ParallelMgr(job_);
  starter_command_table();
  starter_->setJob(job_);
  starter_->setJobMgr(mgr_);
  for (const std::string& d : {cluster_.comm(), cluster_.dir() + "/munge"}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  onDispatcher([&] { mgr_->runJob(); },
               [&] { return startd_->lastState() == Status::READY || !starter_->exits.empty(); });
  ASSERT_EQ(startd_->lastState(), Status::READY);
  const std::string answer = "partition R00-M0 name " + std::string(step_->id().data()) + "\n";
  onDispatcher([&] { mgr_->initiateExecOrder(); }, [&] {
    return zqtest::readFile(work_ + "/asked").find('\n') != std::string::npos &&
           zqtest::readFile(work_ + "/detached").find('\n') != std::string::npos;
  });
  EXPECT_EQ(zqtest::readFile(work_ + "/asked"), answer);
  EXPECT_EQ(zqtest::readFile(work_ + "/detached"), answer) << "a process of the step in its own session";
  // From this process, root's and no process of the step: refused, nothing rejected.
  setenv("ZORQ_STEP_ID", step_->id().data(), 1);
  setenv("ZORQ_COMM_DIR", cluster_.comm().c_str(), 1);
  for (const char* number : {"151", "188"}) {
    SCOPED_TRACE(number);
    std::atomic<int> done{0};
    std::string said;
    std::thread outsider([&] {
      // Its exit status may go to the starter's reaping; its output is what counts.
      if (FILE* f = popen((gx + " " + number + " 2>&1").c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) said.append(buf, n);
        pclose(f);
      }
      done = 1;
    });
    onDispatcher(nullptr, [&] { return done.load() != 0; });
    outsider.join();
    EXPECT_EQ(said.find("partition"), std::string::npos) << said;
    EXPECT_TRUE(contains(lines(), std::string("transaction ") + number + " from pid"));
  }
  unsetenv("ZORQ_STEP_ID");
  unsetenv("ZORQ_COMM_DIR");
  EXPECT_FALSE(contains(lines(), "Received reject order"));
  // The partition failed to boot: the step is rejected with that reason.
  std::ofstream(go) << "go\n";
  onDispatcher(nullptr, [&] { return contains(lines(), "Received reject order"); });
  EXPECT_EQ(zqtest::readFile(work_ + "/failed"), answer);
  EXPECT_TRUE(contains(lines(), "Received reject order, step will be terminated. Grallix Step " +
                                    std::string(step_->id().data()) + " is rejected because partition R00-M0 failed to boot."));
  signalAll(SIGKILL);
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0; });
}

TEST_F(ParallelMgrTest, UnderTheBackfillSchedulerTheStarterLoadsNoSwitchTable) {
  const std::string me = localOfficialHostname();
  const std::string admin = cluster_.writeFile(
      "Zorq_admin", "default: type = class\n" + me + ": type = machine\n\tadapter_stanzas = swA\n"
                    "swA: type = adapter\n\tadapter_name = swA\n\tnetwork_type = switch\n\tmax_windows = 16\n"
                    "\tlogical_id = 1\n\tnetwork_id = 11\n");
  configure("ADMIN_FILE = " + admin + "\nSCHEDULER_TYPE = BACKFILL\nSWITCH_STATE_DIR = " + cluster_.dir() +
            "/switch\n");
  makeStep(false, 1);
  auto* table = new ZqSwitchTable;
  table->addEntry(1, 1, 11);
  ContextList<ZqSwitchTable>::cursor_t cursor = nullptr;
  step_->network.make().switchTables.insert_last(table, cursor);
  ASSERT_NO_FATAL_FAILURE(ready());
  EXPECT_TRUE(SwitchWindows::loaded("swA", 1).empty());
  EXPECT_TRUE(contains(lines(), "switch table loaded by Startd"));
  const std::string status = zqtest::readFile(cluster_.dir() + "/execute/" + step_->id().data() + ".status");
  EXPECT_EQ(status.find("\n104 "), std::string::npos) << status;
  onDispatcher([&] { mgr_->completeOrder(); }, [&] { return !starter_->exits.empty(); });
  EXPECT_TRUE(contains(lines(), "switch table handled by Startd"));
}

namespace {

// MPICH steps: the spawner's exchange (167), the master node's count of task ends and its
// requests to the job queue daemon (164, 166), which the double records.
class MpichMgrTest : public ParallelMgrTest {
 protected:
  // An MPICH step set up to READY under an MPICH manager; on the master node its master task
  // is a script that records its pid and waits for its signal.
  // With serve, the starter's doors and handlers serve this manager's step, as the starter's
  // own do, and the step's processes (its owner's) reach the child socket and munged.
  void mpichReady(bool master_here, int per, const std::string& before_wait = "", bool serve = false) {
    makeStep(master_here, per, work_ + "/manager");
    step_->stepVars().flags |= StepVars::MPICH;
    std::ofstream(work_ + "/manager") << "#!/bin/sh\necho $$ > " << work_ << "/manager.pid\n"
                                      << before_wait << "while :; do sleep 0.05; done\n";
    chmod((work_ + "/manager").c_str(), 0755);
    mgr_ = new MpichMgr(job_);
    if (serve) {
      starter_command_table();
      starter_->setJob(job_);
      starter_->setJobMgr(mgr_);
      for (const std::string& d : {cluster_.comm(), cluster_.dir() + "/munge"}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    }
    onDispatcher([&] { mgr_->runJob(); }, [&] { return startd_->lastState() == Status::READY ||
                                                      !starter_->exits.empty(); });
    ASSERT_EQ(startd_->lastState(), Status::READY) << "the step did not become ready";
  }
  MpichMgr* mpich() { return static_cast<MpichMgr*>(mgr_); }
  // The master task started: the manager's pid.
  pid_t startManager() {
    const std::string file = work_ + "/manager.pid";
    onDispatcher([&] { mgr_->initiateExecOrder(); },
                 [&] { return zqtest::readFile(file).find('\n') != std::string::npos; });
    const std::string pid = zqtest::readFile(file);
    return pid.empty() ? -1 : static_cast<pid_t>(std::stoi(pid));
  }
  // The spawner's request: the manager's pid (the master node's only), command, I/O flag.
  static std::string spawn(int manager, const std::string& command, int io) {
    return record((manager > 0 ? xint(manager) : std::string()) + xstr(command) + xint(io));
  }
  void ended(int task, unsigned status, int soft = 0) {
    onDispatcher([&] { mgr_->processTaskStatus(static_cast<unsigned>(task), status, string(kPeer), soft); },
                 [] { return true; }, 1);
  }
  // What the double recorded of number once it has served every connection made to it so
  // far: a delivery returns when its bytes are written, before the double has read them. It
  // serves one connection after another, so one more that it answers comes after them all.
  std::vector<std::string> sent(int number) {
    EXPECT_EQ(zqtest::askInt(zqtest::connectTcp(startd_->port()), 117, true), 1) << "the double did not answer";
    std::vector<std::string> out;
    for (const Received& r : startd_->received())
      if (r.number == number) out.push_back(r.message);
    return out;
  }
  std::string envVar(const std::vector<std::string>& view, const std::string& name) {
    for (const std::string& e : view)
      if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return "-";
  }
};

}  // namespace

TEST_F(MpichMgrTest, EveryTaskEndCountsOnceAndTheLastEndsTheManager) {
  configure();
  clock_ = new FakeClock;
  Clock::install(clock_);
  ClockTicker ticker(clock_, 20);
  ASSERT_NO_FATAL_FAILURE(mpichReady(true, 2));
  // The master node told the job queue daemon its listener's port.
  EXPECT_EQ(sent(164), std::vector<std::string>{std::to_string(mpich()->masterPort())});
  EXPECT_GT(mpich()->masterPort(), 0);
  const std::vector<std::string> env = mgr_->environment().taskView();
  EXPECT_EQ(envVar(env, "ZORQ_HOSTFILE"), mpich()->mpichMachineFile().data());
  EXPECT_EQ(envVar(env, "ZORQ_TOTAL_TASKS"), "4");
  const pid_t manager = startManager();
  ASSERT_GT(manager, 0);
  // The master node answers 1 and takes the manager's pid; the tasks' output goes to the
  // step's files (I/O flag 0). Task 0 waits to end with 1, task 1 ends with 0 at once.
  const std::string go = work_ + "/go";
  EXPECT_EQ(pass(MpichMgr::SPAWN_MPICH, spawn(manager, "while [ ! -e " + go + " ]; do sleep 0.05; done; exit 1", 0), 2),
            (std::vector<int>{1, 0}));
  EXPECT_EQ(pass(MpichMgr::SPAWN_MPICH, spawn(manager, "exit 0", 0), 2), (std::vector<int>{1, 0}));
  onDispatcher(nullptr, [&] { return mpich()->endedTaskCount() == 1; });
  EXPECT_EQ(mpich()->managerPid(), manager);
  // The other machine's ends (168): exit code 2 and SIGXCPU under no soft limit count; a
  // repeated end, ids outside the step and a negative one do not.
  ended(2, 2u << 8);
  for (int forged : {2, 4, 99, -1}) ended(forged, 0);
  ended(3, SIGXCPU);
  EXPECT_EQ(mpich()->endedTaskCount(), 3);
  EXPECT_FALSE(mpich()->stepCompleted());
  EXPECT_TRUE(zqtest::running(manager));
  // The last task's end (exit 1) completes the step; the manager, which does not end by
  // itself, is ended after its grace, and the step takes the tasks' highest exit code (2),
  // not the SIGTERM.
  std::ofstream(go) << "go\n";
  onDispatcher(nullptr, [&] { return mpich()->stepCompleted(); });
  ASSERT_TRUE(mpich()->stepCompleted());
  EXPECT_TRUE(zqtest::running(manager));
  ticker.jump(MpichMgr::MANAGER_GRACE_MS);
  onDispatcher(nullptr, [&] { return !starter_->exits.empty(); }, 1000);
  EXPECT_TRUE(mpich()->managerSignalled());
  EXPECT_EQ(starter_->exits, std::vector<int>{0});
  EXPECT_FALSE(zqtest::running(manager));
  EXPECT_EQ(mgr_->statusMgr()->statusRec()->exitStatus, 2 << 8);
  EXPECT_EQ(envVar(mgr_->environment().epilogView(), "ZORQ_JOB_STEP_EXIT_CODE"), std::to_string(2 << 8));
  EXPECT_TRUE(sent(166).empty()) << "a normal end asked for the step's removal";
  EXPECT_NE(access(mpich()->mpichMachineFile().data(), F_OK), 0);
}

// The launcher is still ending when its last rank's end is counted (its proxies' connections
// closing), and a signal then makes it fail ("unable to send signal downstream", 255). It gets
// its grace: ending by itself, the step has the launcher's own status; signalled after the
// grace, the step has its ranks' status, not the launcher's failure.
TEST_F(MpichMgrTest, TheManagerEndsByItselfInItsGraceOrTheStepHasItsRanksStatus) {
  struct Case {
    const char* name;
    bool endsByItself;
    int exitStatus;  // the step's
  } cases[] = {{"ends by itself", true, 0}, {"outlives its grace", false, 0}};
  configure();
  clock_ = new FakeClock;
  Clock::install(clock_);
  ClockTicker ticker(clock_, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string go = work_ + "/manager.go";
    unlink(go.c_str());
    unlink((work_ + "/manager.pid").c_str());
    // A stand-in launcher: a signal makes it fail as the real one does; it ends with 0 once
    // told that its proxies are gone.
    ASSERT_NO_FATAL_FAILURE(mpichReady(true, 1, "trap 'exit 255' TERM\nwhile [ ! -e " + go +
                                                    " ]; do sleep 0.05; done\nexit 0\n"));
    const pid_t manager = startManager();
    ASSERT_GT(manager, 0);
    EXPECT_EQ(pass(MpichMgr::SPAWN_MPICH, spawn(manager, "exit 0", 0), 2), (std::vector<int>{1, 0}));
    onDispatcher(nullptr, [&] { return mpich()->endedTaskCount() == 1; });
    ended(1, 0);
    ASSERT_TRUE(mpich()->stepCompleted());
    // Every rank has ended and the launcher has not been signalled.
    int polls = 0;
    onDispatcher(nullptr, [&] { return ++polls > 10; });
    EXPECT_TRUE(zqtest::running(manager));
    if (c.endsByItself)
      std::ofstream(go) << "go\n";
    else
      ticker.jump(MpichMgr::MANAGER_GRACE_MS);
    onDispatcher(nullptr, [&] { return !starter_->exits.empty(); }, 1000);
    EXPECT_EQ(mpich()->managerSignalled(), !c.endsByItself);
    EXPECT_FALSE(zqtest::running(manager));
    EXPECT_EQ(mgr_->statusMgr()->statusRec()->exitStatus, c.exitStatus);
    EXPECT_EQ(envVar(mgr_->environment().epilogView(), "ZORQ_JOB_STEP_EXIT_CODE"), std::to_string(c.exitStatus));
    EXPECT_TRUE(sent(166).empty());
    dropStep();
    starter_->exits.clear();
  }
}

TEST_F(MpichMgrTest, AnAbnormalEndAsksOnceForTheStepsRemoval) {
  configure();
  ASSERT_NO_FATAL_FAILURE(mpichReady(true, 1));
  struct Case {
    int task;
    unsigned status;
    int soft;
  } cases[] = {{1, SIGKILL, 0}, {0, SIGKILL, 0}, {1, SIGXCPU, 1}, {0, 0x80 | SIGSEGV, 0}};
  for (const Case& c : cases) ended(c.task, c.status, c.soft);
  const std::vector<std::string> asked = sent(166);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("The Task, 1,  on node (" + std::string(kPeer) + ") is terminated with a signal 9."),
            std::string::npos)
      << asked[0];
  EXPECT_TRUE(mpich()->terminateSent());
  EXPECT_EQ(mpich()->endedTaskCount(), 0);
}

TEST_F(MpichMgrTest, AnotherMachineAnswersZeroFirstAndReportsItsTaskEndsToTheMaster) {
  configure();
  ASSERT_NO_FATAL_FAILURE(mpichReady(false, 1));
  EXPECT_TRUE(sent(164).empty()) << "only the master node has a master port";
  // The task's end goes to the master node's starter, here the double on its port.
  onDispatcher([&] { mgr_->setMasterHostPort(string(localOfficialHostname()), port_); },
               [] { return true; }, 1);
  int peer = -1;
  // No manager pid is asked for; with I/O flag 1 the connection is the task's.
  EXPECT_EQ(pass(MpichMgr::SPAWN_MPICH, spawn(0, "id -u; exit 3", 1), 2, &peer), (std::vector<int>{0, 0}));
  EXPECT_EQ(readAll(peer, 5), std::to_string(uid_) + "\n");
  close(peer);
  onDispatcher(nullptr, [&] { return startd_->count(168) == 1; });
  EXPECT_EQ(startd_->count(168), 1);
  // All tasks here have started: -7.
  EXPECT_EQ(mgr_->processCount(), 0);
  Status* s = mgr_->statusMgr()->statusRec();
  EXPECT_EQ(s->state_code, Status::READY);
  EXPECT_EQ(pass(MpichMgr::SPAWN_MPICH, spawn(0, "sleep 30", 0), 2), (std::vector<int>{0, 0}));
  EXPECT_EQ(pass(MpichMgr::SPAWN_MPICH, spawn(0, "echo no", 0), 2), (std::vector<int>{0, -7}));
  // Preempted: dropped without an answer; another command: dropped.
  s->state_code = Status::PREEMPTED;
  EXPECT_EQ(pass(MpichMgr::SPAWN_MPICH, spawn(0, "echo no", 0), 1), std::vector<int>{INT_MIN});
  s->state_code = Status::RUNNING;
  EXPECT_EQ(pass(PASS_OPEN_SOCKET, spawn(0, "echo no", 0), 1), std::vector<int>{INT_MIN});
  EXPECT_EQ(mgr_->processCount(), 1);
  signalAll(SIGKILL);
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0; });
}

TEST_F(MpichMgrTest, AManagerPidOutsideTheStepIsRefusedAndNothingStarts) {
  configure();
  ASSERT_NO_FATAL_FAILURE(mpichReady(true, 1));
  ASSERT_GT(startManager(), 0);
  // Process 1 (or the test itself, root's) is no process of the step.
  for (int outsider : {1, static_cast<int>(getpid())}) {
    EXPECT_EQ(pass(MpichMgr::SPAWN_MPICH, spawn(outsider, "touch " + work_ + "/started", 0), 2),
              (std::vector<int>{1, INT_MIN}));
    EXPECT_TRUE(contains(lines(), "Manager process " + std::to_string(outsider) +
                                      " named by the spawner is not a process of the step; refused."));
  }
  EXPECT_EQ(mpich()->managerPid(), -1);
  EXPECT_EQ(mgr_->processCount(), 1) << "only the master task runs";
  EXPECT_NE(access((work_ + "/started").c_str(), F_OK), 0);
  signalAll(SIGKILL);
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0; });
}

TEST_F(MpichMgrTest, TheMasterSetUpRemovesOnlyTheOwnersOldPlainFiles) {
  configure();
  const std::string precious = cluster_.dir() + "/precious";
  std::ofstream(precious) << "root's\n";
  struct Case {
    const char* what;
    std::string output, error;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"a relative name is taken in the initial directory", "out.txt", "/dev/null", {work_ + "/out.txt"},
       {work_ + "/err.txt"}},
      {"a link is left, and what it names", work_ + "/link", work_ + "/err.txt", {work_ + "/err.txt"},
       {work_ + "/link", precious}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(work_ + "/out.txt") << "old\n";
    std::ofstream(work_ + "/err.txt") << "old\n";
    for (const char* f : {"out.txt", "err.txt"}) ASSERT_EQ(chown((work_ + "/" + f).c_str(), uid_, gid_), 0);
    unlink((work_ + "/link").c_str());
    ASSERT_EQ(symlink(precious.c_str(), (work_ + "/link").c_str()), 0);
    makeStep(true, 1, work_ + "/manager");
    step_->stepVars().flags |= StepVars::MPICH;
    step_->stepVars().output = c.output.c_str();
    step_->stepVars().error = c.error.c_str();
    mgr_ = new MpichMgr(job_);
    onDispatcher([&] { mgr_->runJob(); }, [&] { return startd_->lastState() == Status::READY ||
                                                      !starter_->exits.empty(); });
    EXPECT_EQ(startd_->lastState(), Status::READY);
    for (const std::string& f : c.gone) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
    for (const std::string& f : c.kept) EXPECT_EQ(access(f.c_str(), F_OK), 0) << f;
    EXPECT_EQ(access("/dev/null", F_OK), 0);
    onDispatcher([&] { mgr_->completeOrder(); }, [&] { return !starter_->exits.empty(); });
    dropStep();
    starter_->exits.clear();
  }
}

// A spawn that fails tells the step's starter (the spawner's error on the child socket): the
// job queue daemon is asked once to remove the step, with the spawner's text. The same
// request from a process outside the step is refused at the door and asks nothing.
TEST_F(MpichMgrTest, TheSpawnersErrorFromTheStepHasTheStepRemovedAndOneFromOutsideIsRefused) {
  configure();
  const char* bin = getenv("ZQ_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string spawned = work_ + "/spawned";
  ASSERT_NO_FATAL_FAILURE(mpichReady(true, 1,
                                     std::string("while [ ! -e ") + spawned + " ]; do sleep 0.05; done\n" + bin +
                                         "/helpers/zqspawn nosuch.invalid true\n",
                                     true));
  ASSERT_GT(startManager(), 0);
  // From this process (root's, no process of the step), with the step's names.
  setenv("ZORQ_STEP_ID", step_->id().data(), 1);
  setenv("ZORQ_COMM_DIR", cluster_.comm().c_str(), 1);
  std::atomic<bool> told{false};
  std::thread outsider([&] {
    zq_spawn_mpich_error("zqspawn: forged\n");
    told = true;
  });
  onDispatcher(nullptr, [&] { return told.load(); });
  outsider.join();
  unsetenv("ZORQ_STEP_ID");
  unsetenv("ZORQ_COMM_DIR");
  EXPECT_TRUE(contains(lines(), "transaction 189 from pid " + std::to_string(getpid())));
  EXPECT_TRUE(sent(166).empty()) << "an outsider's error asked for the step's removal";
  EXPECT_FALSE(mpich()->terminateSent());
  // The master task's spawner fails on a host nobody knows.
  std::ofstream(spawned) << "go\n";
  onDispatcher(nullptr, [&] { return startd_->count(166) > 0; }, 1000);
  const std::vector<std::string> asked = sent(166);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "zqspawn: 2512-942 A communication error occurred while trying to connect to Zorq_startd on nosuch.invalid.");
  EXPECT_TRUE(mpich()->terminateSent());
  signalAll(SIGKILL);
  onDispatcher(nullptr, [&] { return mgr_->processCount() == 0; });
}

namespace {

// A task end (168: task id, wait status 0, soft-limit flag 0) proven by MUNGE as whoever runs
// this, sent as number to the master port; true when it was written whole.
bool reportEnd(int port, int number, int task) {
  SocketConnection* c = zqtest::connectTcp(port, 10);
  if (c == nullptr) return false;
  ZqStream s(c);
  s.setTimeout(10);
  const std::string me = localOfficialHostname();
  if (!zqtest::sendHeader(s, number, true, ZqStream::CURRENT_VERSION, me, me)) return false;
  s.encode();
  int id = task, status = 0, soft = 0;
  return s.route(id) && s.route(status) && s.route(soft) && s.endofrecord(1);
}

}  // namespace

// The master port takes task ends from the starters of the step's machines alone (root or the
// administrative user, proven): the job's owner, or another transaction, is refused there and
// counts nothing.
TEST_F(MpichMgrTest, TheMasterPortTakesTaskEndsOnlyFromTheStepsStarters) {
  configure();
  ASSERT_NO_FATAL_FAILURE(mpichReady(true, 1, "", true));
  const int port = mpich()->masterPort();
  ASSERT_GT(port, 0);
  // The owner, from a machine of the step.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(gid_) != 0 || setuid(uid_) != 0) _exit(2);
    _exit(reportEnd(port, 168, 0) ? 0 : 1);
  }
  int status = -1;
  onDispatcher(nullptr, [&] { return waitpid(child, &status, WNOHANG) == child; });
  onDispatcher(nullptr, [] { return false; }, 10);
  EXPECT_TRUE(contains(lines(), "Transaction 168 from " + std::string(localOfficialHostname()) + " (uid " +
                                    std::to_string(uid_) + ") on the master port refused"));
  EXPECT_EQ(mpich()->endedTaskCount(), 0) << "the owner's report counted";
  // Root, with another number: refused too.
  std::atomic<int> sent{0};
  std::thread other([&] { sent = reportEnd(port, 75, 0) ? 1 : -1; });
  onDispatcher(nullptr, [&] { return sent.load() != 0; });
  other.join();
  onDispatcher(nullptr, [] { return false; }, 10);
  EXPECT_TRUE(contains(lines(), "Transaction 75 from"));
  EXPECT_EQ(mpich()->endedTaskCount(), 0);
  // Root's 168 from this machine of the step is a starter's: it counts.
  sent = 0;
  std::thread starter([&] { sent = reportEnd(port, 168, 1) ? 1 : -1; });
  onDispatcher(nullptr, [&] { return sent.load() != 0 && mpich()->endedTaskCount() == 1; });
  starter.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(mpich()->endedTaskCount(), 1);
}
