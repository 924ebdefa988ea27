#include "starter/JobMgr.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"
#include "starter/StatusMgr.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/StatusFile.h"

namespace {

const char* sid() { return Starter::step_id.data(); }

string localText(const char* key) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, "") : string();
}

}  // namespace

void ExitTimerEvent::post_ready() {
  if (mgr) mgr->killStep();
}

void FinalReportEvent::post_ready() {
  if (mgr) mgr->resendFinalReport();
}

JobMgr::JobMgr(Job* job) : job_(job) {
  UiLink<Step>* link = nullptr;
  step_ = job ? job->getFirstJobStep(link) : nullptr;
}

JobMgr::~JobMgr() {
  exit_timer_.cancel();
  final_timer_.cancel();
  check_priv_timer_.cancel();
  delete check_priv_err_;
  delete status_mgr_;
  delete status_file_;
  while (StarterProcess* p = processes_.delete_first()) delete p;
  while (StarterProcess* p = ended_.delete_first()) delete p;
}

void JobMgr::setStdio(StepVars&, trunc_flag) {}

void JobMgr::makeStatus() {
  if (status_mgr_ != nullptr) return;
  // The status file lives in the execute directory, named after the step; a step id is a
  // name there, never a path.
  string dir = localText("EXECUTE");
  if (dir.length() == 0) dir = "/tmp";
  string id = step_ ? step_->id() : string("unknown");
  if (strchr(id.data(), '/') != nullptr || id == "." || id == "..") id = "invalid-step-id";
  status_file_ = new StatusFile(dir, id);
  status_mgr_ = new StatusMgr(step_, status_file_, this);
}

int JobMgr::jobRecovery() {
  makeStatus();
  dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", sid());
  // The lost starter's step may still run: it ends before anything is reported of it.
  endStepProcesses();
  status_mgr_->stepInitialization();
  {
    // The step's starter ran it to its end and kept its final status, which no daemon took:
    // that is the step's end, not what this starter would make of it.
    std::string kept;
    string state;
    if (status_mgr_->keptFinalReport(kept, state)) {
      dprintfx(D_ALWAYS, "%s The step ran to its end (%s); the kept final status is reported.\n",
               sid(), state.data());
      resendFinalReport();
      return 0;
    }
  }
  Status* s = status_mgr_->statusRec();
  if (s && !s->isTerminated()) {
    string message;
    if (s->state_code == Status::PENDING) {
      dprintfToBuf(message, 0x82, 19, 53,
                   "%s: The Zorq_starter process terminated before the job step completed. The "
                   "job step is rejected.\n",
                   dprintf_command());
      status_mgr_->stepTerminated(message, Status::REJECTED);
    } else {
      dprintfToBuf(message, 0x82, 19, 34,
                   "%s: The Zorq_starter process terminated before the job step completed. The "
                   "job step is vacated.\n",
                   dprintf_command());
      status_mgr_->stepTerminated(message, Status::VACATED);
    }
  }
  // A restore that fails leaves the flags as they are; the clean-up runs in every case.
  status_mgr_->restore();
  dprintfx(D_STARTER, "%s Restored status file: epilog pending %d, user epilog pending %d, "
           "switch table %d, rset %d, interfaces %d.\n",
           sid(), status_mgr_->epilogPending, status_mgr_->ueEpilogPending,
           status_mgr_->switchTableLoaded, status_mgr_->rsetSet, status_mgr_->interfacesMounted);
  // The epilogs still due get the environment the lost starter had built.
  if ((status_mgr_->epilogPending || status_mgr_->ueEpilogPending) && env_.restore(status_file_) != 0)
    dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
  // The user's epilog runs with the credential renewed when the job queue daemon keeps it.
  // A plain credential has nothing to fetch, and a daemon that cannot be reached leaves the
  // epilog to run without the renewal: the job's own ids are known here.
  if (status_mgr_->ueEpilogPending && localText("JOB_USER_EPILOG").length() > 0 &&
      (job_->credential().flags & Credential::FETCH_FROM_SCHEDD)) {
    const int renewed = renewCredential();
    if (renewed == 1)
      dprintfx(D_ALWAYS, "%s The credentials could not be fetched from the Schedd; the user epilog runs "
               "without them.\n", sid());
    else if (renewed == 2)
      dprintfx(D_ALWAYS, "%s The credentials from the Schedd are not used; the user epilog runs without "
               "them.\n", sid());
  }
  cleanupJob();
  return 0;
}

void JobMgr::cleanupJob() {
  ++cleanups_;
  makeStatus();
  unmountVirtualInterfaces();
  if (step_) {
    auto* t = new UserTasksTerminatedOutboundTransaction(step_->id());
    t->get_ref(nullptr);
    if (Starter::theStarter) Starter::theStarter->enqueueToStartd(t);
    t->rel_ref(nullptr);
  }
  runUeEpilog();
}

void JobMgr::stepComplete() {
  makeStatus();
  // The step has ended only once nothing of it runs any more.
  endStepProcesses();
  if (status_mgr_->stepComplete() != 0) {
    awaitStartd();
    return;
  }
  if (Starter::theStarter) Starter::theStarter->exit(0);
}

void JobMgr::awaitStartd() {
  const int64_t now = Clock::current()->now_ms();
  if (final_wait_since_ms_ < 0) {
    final_wait_since_ms_ = now;
    final_delay_ms_ = FINAL_REPORT_FIRST_DELAY_MS;
    dprintfx(D_ALWAYS,
             "%s The final status reached no execute-node daemon; it is kept and sent again "
             "for up to %lld seconds.\n",
             sid(), static_cast<long long>(FINAL_REPORT_WAIT_MS / 1000));
  } else {
    final_delay_ms_ = std::min(final_delay_ms_ * 2, FINAL_REPORT_LONGEST_DELAY_MS);
  }
  if (now - final_wait_since_ms_ >= FINAL_REPORT_WAIT_MS) {
    // The status file keeps the report: a recovery starter sends it in place of its own.
    dprintfx(D_ALWAYS,
             "%s No execute-node daemon took the final status within %lld seconds; it stays in "
             "the status file.\n",
             sid(), static_cast<long long>(FINAL_REPORT_WAIT_MS / 1000));
    if (Starter::theStarter) Starter::theStarter->exit(0);
    return;
  }
  final_timer_.enable(final_delay_ms_, &final_event_);
}

void JobMgr::resendFinalReport() {
  makeStatus();
  const int failed = status_mgr_->resendFinalReport();
  if (failed > 0) {
    awaitStartd();
    return;
  }
  if (failed == 0)
    dprintfx(D_ALWAYS, "%s The kept final status was sent.\n", sid());
  else
    dprintfx(D_ALWAYS, "%s The kept final status cannot be read back from the status file.\n",
             sid());
  if (Starter::theStarter) Starter::theStarter->exit(0);
}

void JobMgr::runSlaveTask(int fd, int) { ::close(fd); }

void JobMgr::initializeStatus() {
  makeStatus();
  status_mgr_->stepInitialization();
  if (step_ == nullptr) return;
  if (step_->job == nullptr) step_->job = job_;
  master_task_ = nullptr;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step_->getFirstNode(nl); n && !master_task_; n = step_->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t && !master_task_; t = n->tasks.list.next(tl))
      if (t->type == Task::MASTER) master_task_ = t;
  }
}

TaskInstance* JobMgr::findTaskInstance(int value, int by_task_id) {
  if (step_ == nullptr) return nullptr;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step_->getFirstNode(nl); n; n = step_->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t; t = n->tasks.list.next(tl)) {
      ContextList<TaskInstance>::cursor_t il = nullptr;
      for (TaskInstance* i = t->instances.list.next(il); i; i = t->instances.list.next(il))
        if ((by_task_id ? i->taskId : i->state_code) == value) return i;
    }
  }
  return nullptr;
}

// ---- Orders ----

void JobMgr::terminatingOrder(const char* name, int number, const char* text, const char* extra,
                              int code, int sig) {
  makeStatus();
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    dprintfx(D_STARTER, "%s %s order is being ignored, step is already in a terminated state (%s).\n",
             sid(), name, s->stateName());
    return;
  }
  string message;
  if (extra)
    dprintfToBuf(message, 0x82, 19, number, text, dprintf_command(), extra);
  else
    dprintfToBuf(message, 0x82, 19, number, text, dprintf_command());
  size_t n = message.length();
  while (n > 0 && message[static_cast<int>(n) - 1] == '\n') --n;
  message = string(message.data(), n);
  status_mgr_->stepTerminated(message, code);
  terminateStep(sig);
}

void JobMgr::vacateOrder() {
  terminatingOrder("Vacate", 1, "%s: Received vacate order, step will be terminated.\n", nullptr,
                   Status::VACATED, SIGTERM);
}

void JobMgr::removeOrder() {
  terminatingOrder("Remove", 2, "%s: Received remove order, step will be terminated.\n", nullptr,
                   Status::REMOVED, SIGTERM);
}

void JobMgr::rejectOrder(string& why) {
  terminatingOrder("Reject", 3, "%s: Received reject order, step will be terminated. %s\n",
                   why.data(), Status::REJECTED, SIGTERM);
}

void JobMgr::killOrder() {
  terminatingOrder("Kill", 5, "%s: Received kill order, step will be terminated.\n", nullptr,
                   Status::REMOVED, SIGQUIT);
}

void JobMgr::flushOrder() {
  makeStatus();
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    dprintfx(D_STARTER, "%s Flush order is being ignored, step is already in a terminated state (%s).\n",
             sid(), s->stateName());
    return;
  }
  if (flushByCheckpoint()) return;
  terminatingOrder("Flush", 4, "%s: Received flush order, step will be terminated.\n", nullptr,
                   Status::VACATED, SIGTERM);
}

void JobMgr::completeOrder() {
  dprintfx(D_ALWAYS, "%s Received complete job order.\n", sid());
  makeStatus();
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    dprintfx(D_STARTER,
             "%s Complete order is being ignored, step is already in a terminated state (%s).\n",
             sid(), s->stateName());
    return;
  }
  status_mgr_->stepTerminated(Status::COMPLETED);
  terminateStep(SIGTERM);
}

void JobMgr::suspendOrder() {
  dprintfx(D_ALWAYS, "%s Received suspend order.\n", sid());
  makeStatus();
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    dprintfx(D_STARTER, "%s Suspend order is being ignored, step is already in a terminated state (%s).\n",
             sid(), s->stateName());
    return;
  }
  if (processCount() > 0) {
    dprintfx(D_STARTER, "%s Suspending step with active process count = %d.\n", sid(),
             processCount());
    signalStep(SIGSTOP);
  } else {
    dprintfx(D_STARTER, "%s Suspending step with no active processes, state is %s.\n", sid(),
             s ? s->stateName() : "UNKNOWN");
  }
  if (s && s->state_code != 5) {
    status_mgr_->savedStatus = s->state_code;
    status_mgr_->changeStepState(5);
  }
}

void JobMgr::resumeOrder() {
  dprintfx(D_ALWAYS, "%s Received resume order.\n", sid());
  makeStatus();
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    dprintfx(D_STARTER, "%s Resume order is being ignored, step is already in a terminated state (%s).\n",
             sid(), s->stateName());
    return;
  }
  if (processCount() > 0) {
    dprintfx(D_STARTER, "%s Resuming step with active process count = %d.\n", sid(), processCount());
    signalStep(SIGCONT);
  } else {
    dprintfx(D_STARTER, "%s Resuming step with no active processes, state is %s.\n", sid(),
             s ? s->stateName() : "UNKNOWN");
  }
  if (s && s->state_code == 5) {
    int back = status_mgr_->savedStatus;
    s->message = "";
    s->messageLevel = 0;
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", sid(), Status::stateName(5),
             Status::stateName(back));
    s->state_code = back;
  }
}

void JobMgr::terminateStep(int sig) {
  makeStatus();
  // A master task whose end waits for its checkpoint's is taken up there.
  if (processCount() < 1 && held_master_ != nullptr) return;
  if (processCount() < 1) {
    Status* s = status_mgr_->statusRec();
    dprintfx(D_STARTER, "%s Terminating step with no active processes, state is %s.\n", sid(),
             s ? s->stateName() : "UNKNOWN");
    cleanupJob();
    return;
  }
  dprintfx(D_STARTER, "%s Terminating step with active process count = %d.\n", sid(),
           processCount());
  signalStep(sig);
  exit_timer_.enable(EXIT_WAIT_MS, &exit_event_);
}

void JobMgr::signalStep(int sig) {
  // Under the product's session the product ends its program (SIGKILL, when it did not in
  // time, ends everything as for any step).
  const int through = sig == SIGTERM || sig == SIGUSR1 ? haltThroughSession(sig) : 0;
  // Its checkpoint is not interrupted: the step is ended when that has ended.
  if (through == 2) return;
  const bool halted = through == 1;
  // Each child leads its own process group, so the signal reaches what it started too; what
  // left its group is reached through the step's containment.
  UiLink<StarterProcess>* l = nullptr;
  // The product's halt program ends the tasks too, but an interactive job's, which it leaves.
  const bool tasksToo = halted && step_ && step_->jobType != Step::JOB_SERIAL && !job_->interactive;
  for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l)) {
    if (p->pid() <= 0 || (halted && p->kind() == StarterProcess::PROGRAM) ||
        (tasksToo && p->kind() == StarterProcess::TASK))
      continue;
    // A checkpoint program is interrupted, never killed: it leaves the last good image.
    const bool ckpt = p->kind() == StarterProcess::KIND_7 || p->kind() == StarterProcess::KIND_11;
    ::kill(-p->pid(), ckpt && sig == SIGKILL ? SIGINT : sig);
  }
  if (!halted) signalContained(sig);
}

void JobMgr::killStep() {
  dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", sid());
  terminateStep(SIGKILL);
}

void JobMgr::stepError(string& message, int code) {
  makeStatus();
  dprintfx(D_STARTER, "%s Jop step is being terminated (process count = %d).\n", sid(),
           processCount());
  if (code == Status::REJECTED && status_mgr_->runningTasks > 1) code = Status::VACATED;
  status_mgr_->stepTerminated(message, code);
  terminateStep(SIGTERM);
}

void JobMgr::childStartupFailure(pid_t pid, string& message) {
  makeStatus();
  StarterProcess* process = nullptr;
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l))
    if (p->pid() == pid) process = p;
  // A report naming a process this manager did not start is refused.
  if (process == nullptr) {
    dprintfx(D_ALWAYS, "%s Startup failure reported for unknown process %d ignored.\n", sid(),
             static_cast<int>(pid));
    return;
  }
  process->setStartupFailed();
  int code = status_mgr_->processStartupFailed(process, message);
  if (code == Status::COMPLETED) return;
  stepError(message, code);
}
