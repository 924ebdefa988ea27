// The status manager and the report ladder, in this process, against the execute-node
// daemon's test double.
#include "starter/StatusMgr.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "tests/starter/TestStarter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"
#include "tests/starter/FakeStartd.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"

#include <sys/stat.h>

using namespace startertest;

namespace {

class StatusMgrTest : public InProcessStarterTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_STARTER | D_FULLDEBUG);
    start();
  }
  // A serial step of `tasks` instances at status code, with its manager and status manager.
  StatusMgr& step(int tasks, int code) {
    job_ = makeJob(21, 0, Step::JOB_SERIAL, tasks, code);
    mgr_ = new SerialMgr(job_);
    mgr_->initializeStatus();
    return *mgr_->statusMgr();
  }
  std::vector<TaskInstance*> instances() {
    std::vector<TaskInstance*> out;
    for (int id = 0;; ++id) {
      TaskInstance* i = mgr_->findTaskInstance(id, 1);
      if (i == nullptr) return out;
      out.push_back(i);
    }
  }
  std::vector<int> taskStates() {
    std::vector<int> out;
    for (TaskInstance* i : instances()) out.push_back(i->state_code);
    return out;
  }
  std::vector<int> reportedStates() {
    std::vector<int> out;
    for (const Received& r : startd_->received())
      if (r.number == 63) out.push_back(r.state);
    return out;
  }
};

// A child in a process group of its own that waits to be signalled.
pid_t sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    pause();
    _exit(0);
  }
  setpgid(pid, pid);
  return pid;
}

int endSignal(pid_t pid) {
  int status = 0;
  if (!zqtest::within(10, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

TEST_F(StatusMgrTest, SetUpAndTaskStartsReportEachChange) {
  StatusMgr& sm = step(2, Status::PENDING);
  EXPECT_EQ(taskStates(), (std::vector<int>{TaskInstance::NOT_STARTED, TaskInstance::NOT_STARTED}));
  EXPECT_EQ(sm.setupComplete(), 0);
  EXPECT_EQ(taskStates(), (std::vector<int>{TaskInstance::READY, TaskInstance::READY}));
  sm.taskStarted(instances()[0]);
  sm.taskStarted(instances()[1]);
  EXPECT_EQ(sm.runningTasks, 2);
  EXPECT_EQ(reportedStates(),
            (std::vector<int>{Status::READY, Status::SOME_RUNNING, Status::RUNNING}));
  // Every report went to the local socket.
  EXPECT_EQ(startd_->count(63, "path"), 3);
}

TEST_F(StatusMgrTest, PreemptedStepKeepsItsCodeAndReportsTheSavedOneAtTheEnd) {
  StatusMgr& sm = step(2, Status::READY);
  sm.statusRec()->state_code = Status::PREEMPTED;
  sm.savedStatus = Status::READY;
  sm.taskStarted(instances()[0]);
  EXPECT_EQ(sm.statusRec()->state_code, Status::PREEMPTED);
  EXPECT_EQ(sm.savedStatus, Status::SOME_RUNNING);
  EXPECT_EQ(startd_->count(63), 0);
  EXPECT_EQ(sm.stepComplete(), 0);
  EXPECT_EQ(reportedStates(), (std::vector<int>{Status::SOME_RUNNING}));
}

TEST_F(StatusMgrTest, TerminationGivesEveryTaskTheStateOfItsCode) {
  struct Case {
    int code;
    int task_state;
  };
  for (Case c : {Case{Status::COMPLETED, TaskInstance::COMPLETED},
                 Case{Status::REJECTED, TaskInstance::REJECTED},
                 Case{Status::REMOVED, TaskInstance::REMOVED},
                 Case{Status::VACATED, TaskInstance::VACATED}}) {
    StatusMgr& sm = step(2, Status::RUNNING);
    sm.stepTerminated(c.code);
    EXPECT_EQ(sm.statusRec()->state_code, c.code);
    EXPECT_EQ(taskStates(), (std::vector<int>{c.task_state, c.task_state})) << c.code;
    dropStep();
  }
  // A preempted step leaves the preemption: the code it would have had is put back.
  StatusMgr& sm = step(1, Status::RUNNING);
  sm.statusRec()->state_code = Status::PREEMPTED;
  sm.savedStatus = Status::RUNNING;
  string why = "gone";
  sm.stepTerminated(why, Status::REMOVED);
  EXPECT_EQ(sm.statusRec()->state_code, Status::REMOVED);
  EXPECT_EQ(sm.statusRec()->messageLevel, 2);
}

TEST_F(StatusMgrTest, TheMasterTasksEndSetsTheStepsCode) {
  struct Case {
    const char* name;
    int wait_status;  // as waitpid gives it
    int soft_limit;
    long hard_cpu;  // the step's hard cpu limit, -1 for none; the program used 2 s
    int task_state;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"exit 0", 0 << 8, 0, -1, TaskInstance::COMPLETED, Status::COMPLETED,
       "exited normally and returned an exit code of 0"},
      {"exit 3", 3 << 8, 0, -1, TaskInstance::COMPLETED, Status::COMPLETED, "exit code of 3"},
      // A kill the starter did not send (its own come once the step has ended): the program
      // was cut off, perhaps before it ran, and the step runs again.
      {"killed from outside", SIGKILL, 0, -1, TaskInstance::VACATED, Status::VACATED,
       "terminated with a signal 9"},
      {"killed from outside below the hard cpu limit", SIGKILL, 0, 3, TaskInstance::VACATED,
       Status::VACATED, "terminated with a signal 9"},
      // The kernel's kill at the hard cpu limit: the program ran, and would meet it again.
      {"kernel hard cpu", SIGKILL, 0, 2, TaskInstance::COMPLETED, Status::COMPLETED, ""},
      {"own soft cpu", SIGXCPU, 1, -1, TaskInstance::REMOVED, Status::REMOVED, ""},
      {"kernel soft cpu", SIGXCPU, 0, -1, TaskInstance::COMPLETED, Status::COMPLETED,
       "Soft cpu limit exceeded"},
      {"soft file", SIGXFSZ, 0, -1, TaskInstance::COMPLETED, Status::COMPLETED,
       "Soft file limit exceeded"},
      {"segv", SIGSEGV, 0, -1, TaskInstance::COMPLETED, Status::COMPLETED,
       "terminated with a signal 11"},
  };
  for (const Case& c : cases) {
    StatusMgr& sm = step(1, Status::RUNNING);
    sm.softLimit = c.soft_limit;
    if (c.hard_cpu >= 0) sm.step()->stepVars().limit(ZqLimit::LIMIT_CPU)->hard = c.hard_cpu;
    TaskProcess p(StarterProcess::PROGRAM, 1);
    p.setInstance(instances()[0]);
    p.setProgramName("/bin/job");
    p.setWaitStatus(c.wait_status);
    struct rusage used {};
    used.ru_utime.tv_sec = 1;
    used.ru_stime.tv_sec = 1;
    p.setUsage(used);
    instances()[0]->state_code = TaskInstance::RUNNING;
    sm.masterTaskCompleted(&p);
    EXPECT_EQ(instances()[0]->state_code, c.task_state) << c.name;
    EXPECT_EQ(sm.statusRec()->state_code, c.code) << c.name;
    EXPECT_NE(std::string(sm.statusRec()->message.data()).find(c.message), std::string::npos)
        << c.name << ": " << sm.statusRec()->message.data();
    if (*c.message == '\0') {
      EXPECT_EQ(sm.statusRec()->message.length(), 0) << c.name;
    }
    dropStep();
  }
  EXPECT_EQ(startd_->count(63), 0);  // reported with the step's end, not here
}

// The starter's own kill comes after the step's end is set: the program's end by SIGKILL
// then keeps that end, whatever it is, and says nothing more.
TEST_F(StatusMgrTest, TheStartersOwnKillKeepsTheEndItSet) {
  for (int code : {Status::REMOVED, Status::VACATED, Status::COMPLETED}) {
    StatusMgr& sm = step(1, Status::RUNNING);
    string why = "ordered";
    sm.stepTerminated(why, code);
    TaskProcess p(StarterProcess::PROGRAM, 1);
    p.setInstance(instances()[0]);
    p.setProgramName("/bin/job");
    p.setWaitStatus(SIGKILL);
    sm.masterTaskCompleted(&p);
    EXPECT_EQ(sm.statusRec()->state_code, code);
    EXPECT_STREQ(sm.statusRec()->message.data(), "ordered");
    dropStep();
  }
}

TEST_F(StatusMgrTest, AnotherTasksCleanExitStoresAnEmptyInformationMessage) {
  StatusMgr& sm = step(2, Status::RUNNING);
  TaskProcess p(StarterProcess::TASK, 1);
  p.setInstance(instances()[1]);
  instances()[1]->state_code = TaskInstance::RUNNING;
  sm.taskCompleted(&p);
  EXPECT_EQ(instances()[1]->state_code, TaskInstance::COMPLETED);
  EXPECT_EQ(sm.statusRec()->message.length(), 0);
  EXPECT_EQ(sm.statusRec()->messageLevel, 1);
  EXPECT_EQ(sm.statusRec()->state_code, Status::RUNNING);
}

// Of a step's tasks only the master task's end gives the step its exit status, whichever
// ends last.
TEST_F(StatusMgrTest, TheStepsExitStatusIsTheMasterTasksWhicheverEndsLast) {
  for (bool master_last : {false, true}) {
    SCOPED_TRACE(master_last ? "master last" : "master first");
    StatusMgr& sm = step(2, Status::RUNNING);
    TaskProcess master(StarterProcess::PROGRAM, 1), other(StarterProcess::TASK, 2);
    master.setInstance(instances()[0]);
    other.setInstance(instances()[1]);
    master.setWaitStatus(3 << 8);
    other.setWaitStatus(7 << 8);
    for (TaskInstance* i : instances()) i->state_code = TaskInstance::RUNNING;
    if (master_last) sm.taskCompleted(&other);
    sm.masterTaskCompleted(&master);
    if (!master_last) sm.taskCompleted(&other);
    EXPECT_EQ(sm.statusRec()->exitStatus, 3 << 8);
    dropStep();
  }
}

TEST_F(StatusMgrTest, EndedTasksMadeReadyAgainMakeTheStepReady) {
  StatusMgr& sm = step(3, Status::RUNNING);
  for (TaskInstance* i : instances()) i->state_code = TaskInstance::COMPLETED;
  EXPECT_EQ(sm.readyTasks(), 3);
  EXPECT_EQ(taskStates(), (std::vector<int>(3, TaskInstance::READY)));
  EXPECT_EQ(reportedStates(), (std::vector<int>{Status::READY}));
}

TEST_F(StatusMgrTest, StartupFailuresEndTheStepByWhatFailed) {
  struct Case {
    const char* name;
    int kind;
    int running;  // task processes running besides
    int code;
    int task_state;  // of the failed instance; -1: not a task
  };
  const Case cases[] = {
      {"task alone", StarterProcess::TASK, 0, Status::REJECTED, TaskInstance::REJECTED},
      {"task among others", StarterProcess::TASK, 2, Status::REMOVED, TaskInstance::REMOVED},
      {"prolog", StarterProcess::PROLOG, 0, Status::REJECTED, -1},
      {"prolog while tasks run", StarterProcess::PROLOG, 2, Status::VACATED, -1},
  };
  for (const Case& c : cases) {
    StatusMgr& sm = step(1, Status::RUNNING);
    sm.runningTasks = c.running;
    pid_t pid = sleeper();
    auto* p = new StarterProcess(c.kind, pid);
    p->setInstance(instances()[0]);
    mgr_->processes().insert_first(p);
    string message = "cannot exec";
    mgr_->childStartupFailure(pid + 100000, message);  // not ours: nothing happens
    EXPECT_EQ(sm.statusRec()->state_code, Status::RUNNING) << c.name;
    mgr_->childStartupFailure(pid, message);
    EXPECT_TRUE(p->startupFailed());
    EXPECT_EQ(sm.statusRec()->state_code, c.code) << c.name;
    if (c.task_state >= 0) {
      EXPECT_EQ(instances()[0]->state_code, c.task_state) << c.name;
    }
    if (c.kind == StarterProcess::PROLOG) {
      EXPECT_EQ(sm.prologState, StatusMgr::PROLOG_NOT_STARTED);
    }
    // The step's processes are told to end.
    EXPECT_EQ(endSignal(pid), SIGTERM) << c.name;
    dropStep();
  }
}

TEST_F(StatusMgrTest, StatusFileItemsComeBackInANewManager) {
  StatusMgr& sm = step(1, Status::RUNNING);
  sm.prologProcessingStarted();
  StatusFile* file = mgr_->statusFile();
  int one = 1;
  string rset = "0-7";
  StatusFile::_adapter_window w;
  w.adapter = "ib0";
  w.window = 17;
  ASSERT_EQ(file->save(StatusMgr::ITEM_SWITCH_TABLE_LOADED, &one), 0);
  ASSERT_EQ(file->save(StatusMgr::ITEM_ADAPTER_WINDOWS, &w), 0);
  ASSERT_EQ(file->save(StatusMgr::ITEM_RSET, &one), 0);
  ASSERT_EQ(file->save(StatusMgr::ITEM_RSET_TEXT, &rset), 0);
  ASSERT_EQ(file->save(StatusMgr::ITEM_INTERFACES_MOUNTED, &one), 0);
  string eth = "eth0:1", eth2 = "eth0:2";
  ASSERT_EQ(file->save(StatusMgr::ITEM_INTERFACE_NAMES, &eth), 0);
  ASSERT_EQ(file->save(StatusMgr::ITEM_INTERFACE_NAMES, &eth2), 0);
  int zero = 0;
  ASSERT_EQ(file->save(StatusMgr::ITEM_UE_EPILOG_PENDING, &zero), 0);

  // A second starter of the step reads the same file.
  StatusFile second(string((cluster_.dir() + "/execute").c_str()), sm.step()->id());
  EXPECT_STREQ(second.path().data(), file->path().data());
  StatusMgr restored(sm.step(), &second, mgr_);
  ASSERT_EQ(restored.restore(), 0);
  EXPECT_EQ(restored.epilogPending, 1);
  EXPECT_EQ(restored.ueEpilogPending, 0);
  EXPECT_EQ(restored.switchTableLoaded, 1);
  ASSERT_EQ(restored.adapterWindows.size(), 1);
  EXPECT_EQ(restored.adapterWindows[0].window, 17);
  EXPECT_STREQ(restored.adapterWindows[0].adapter.data(), "ib0");
  EXPECT_EQ(restored.rsetSet, 1);
  EXPECT_STREQ(restored.rsetText.data(), "0-7");
  ASSERT_EQ(restored.interfaceNames.size(), 2);
  EXPECT_STREQ(restored.interfaceNames[1].data(), "eth0:2");
}

// A status file that keeps the final reports of two dispatches of the step (a starter of
// each ran it to its end and no daemon took the report): a recovery starter takes the one of
// its own dispatch, whichever was kept last, and none of another dispatch.
TEST_F(StatusMgrTest, OfTheFinalReportsKeptTheOneOfThisDispatchIsTaken) {
  StatusMgr& sm = step(1, Status::RUNNING);
  StatusFile* file = mgr_->statusFile();
  struct Case {
    const char* name;
    std::vector<std::string> kept;  // in the order kept
    int64_t dispatched;             // this starter's dispatch
    const char* state;              // the report taken ("" none)
    const char* hex;
  } cases[] = {
      {"this dispatch kept last", {"1700000100 15 aa01", "1700000200 11 bb02"}, 1700000200, "Completed", "bb02"},
      {"this dispatch kept first", {"1700000200 11 bb02", "1700000100 15 aa01"}, 1700000200, "Completed", "bb02"},
      {"the earlier dispatch's own", {"1700000100 15 aa01", "1700000200 11 bb02"}, 1700000100, "Vacated", "aa01"},
      {"one second off", {"1700000100 15 aa01", "1700000200 11 bb02"}, 1700000201, "", ""},
      {"neither", {"1700000100 15 aa01", "1700000200 11 bb02"}, 1700000300, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file->remove();
    for (const std::string& k : c.kept) {
      string text(k.c_str());
      ASSERT_EQ(file->save(StatusMgr::ITEM_FINAL_REPORT, &text), 0);
    }
    sm.step()->dispatchTime = c.dispatched;
    // Read back as a recovery starter reads it.
    StatusFile again(string((cluster_.dir() + "/execute").c_str()), sm.step()->id());
    StatusMgr recovering(sm.step(), &again, mgr_);
    std::string hex;
    string state;
    EXPECT_EQ(recovering.keptFinalReport(hex, state), *c.state != '\0');
    if (*c.state) {
      EXPECT_STREQ(state.data(), c.state);
      EXPECT_EQ(hex, c.hex);
    }
  }
}

TEST_F(StatusMgrTest, AReportFallsBackToThePortAndStaysThere) {
  StatusMgr& sm = step(1, Status::PENDING);
  startd_->setRefuseLocal(true);
  EXPECT_EQ(sm.setupComplete(), 0);
  EXPECT_EQ(starter_->localStartdDestinationKind(), ZqSingleNetProcess::STARTD_BY_PORT);
  EXPECT_TRUE(contains(lines(), "Status outbound transaction failed, retry_count=4."));
  EXPECT_TRUE(contains(lines(), "Failed to transmit status outbound transaction to path "));
  EXPECT_EQ(startd_->count(63, "port"), 1);
  sm.taskStarted(instances()[0]);
  EXPECT_EQ(startd_->count(63, "port"), 2);
  EXPECT_EQ(reportedStates(), (std::vector<int>{Status::READY, Status::RUNNING}));
}

TEST_F(StatusMgrTest, AReportThatReachesNeitherRouteFails) {
  StatusMgr& sm = step(1, Status::PENDING);
  startd_.reset();  // neither the socket nor the port answers now
  EXPECT_EQ(sm.setupComplete(), 1);
  EXPECT_TRUE(contains(lines(), "Failed to transmit status outbound transaction to path "));
  EXPECT_TRUE(contains(lines(), "Failed to transmit status outbound transaction to port "));
}

TEST_F(StatusMgrTest, AStartupFailureReportIsTriedThreeTimes) {
  auto* t = new StartupFailureOutboundTransaction(string("exec failed"));
  t->get_ref(nullptr);
  string nowhere = string((cluster_.comm() + "/.nobody_child_sun").c_str());
  EXPECT_EQ(ZqSingleNetProcess::deliverLocal(t, nowhere), 0);
  int attempts = 0;
  for (const std::string& l : lines())
    if (l.find("for transaction 87") != std::string::npos) ++attempts;
  EXPECT_EQ(attempts, 3);
  t->rel_ref(nullptr);
}
