/*
 * Tracks how one job step fares on the local machine: process starts and ends become states of the
 * step and of its task instances, and the step's state is reported to the execute-node daemon as
 * queued transactions. Nearly every path goes through statusRec for the shared status record and
 * through changeStepState, which sets a new state aside while the step is preempted. A
 * running-task count and per-instance group flags link the start of tasks with their end. Facts
 * that must outlive this process go to the status file, and restore reads most of them back. The
 * final report is built, written to that file and then sent, so that it can be sent again later.
 */
#include "starter/StatusMgr.h"

#include <poll.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "starter/Environment.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data(); }
const char* cmd() { return dprintf_command(); }

// How long the Ready status is sent again while no execute-node daemon takes it.
constexpr int64_t kReadyResendMs = 30000;

// Gives an empty string when there is no local machine configuration, so callers need no check of
// their own.
string localText(const char* key) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, "") : string();
}

// The exit code of a wait status, or its signal; the core flag as 128.
int termSig(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
int coreFlag(int status) { return WCOREDUMP(status) ? 128 : 0; }
// Gives 0 for a process ended by a signal as well, so termSig has to be tested before a 0 is read
// as success.
int retCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 0; }

// Bytes as hex text, which the status file keeps as it does any text, and back.
std::string hexOf(const char* bytes, int n) {
  // bytesOf accepts lower case digits alone, so this table must stay lower case.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // A negative length is taken as 0 here, because the cast to size_t would otherwise ask for an
  // enormous reserve; the loop then adds nothing.
  out.reserve(static_cast<size_t>(n > 0 ? n : 0) * 2);
  for (int i = 0; i < n; ++i) {
    // Plain char may be signed, and a negative value would index before the table. As unsigned, a
    // byte of 255 gives 15 and 15, which is "ff".
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses hexOf: "0aff" becomes the two bytes 10 and 255. On false, out may already hold the
// bytes decoded before the bad digit, so it must not be used.
bool bytesOf(const std::string& hex, std::string& out) {
  auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  // Two digits make one byte; this check also keeps hex[i + 1] inside the text.
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

StatusMgr::StatusMgr(Step* step, StatusFile* file, JobMgr* mgr)
    : adapterWindows(0, 4), interfaceNames(0, 4), step_(step), file_(file), mgr_(mgr) {}

// Finds the status attached to the link between the step and the local machine, and caches it. A
// failed search is not cached, so a later call looks again; callers must expect null until a link
// matches.
Status* StatusMgr::statusRec() {
  if (status_ != nullptr || step_ == nullptr) return status_;
  Machine* local = Starter::theNetProcess ? Starter::theNetProcess->localMachine() : nullptr;
  Step::MachineList::cursor_t link = nullptr;
  for (auto* a = step_->machines.associations.next(link); a; a = step_->machines.associations.next(link)) {
    // The step may hold its own Machine object for this host, so a match by lookup or by name
    // counts as well as the same pointer.
    Machine* m = a->object;
    if (m == local || (local && (Machine::find_machine(m->name().data()) == local ||
                                 m->name() == local->name()))) {
      status_ = a->attribute;
      break;
    }
  }
  return status_;
}

int StatusMgr::currentCode() {
  Status* s = statusRec();
  return s ? s->state_code : Status::NONE;
}

// Walks nodes, then the tasks of each node, then the instances of each task, and hands each
// instance to fn. Without a step fn is not called, so callers that start from an assumed result
// keep it.
template <class Fn>
void StatusMgr::eachInstance(Fn fn) {
  if (step_ == nullptr) return;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step_->getFirstNode(nl); n; n = step_->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t; t = n->tasks.list.next(tl))
      t->traverseTaskInstances([&](TaskInstance& i) {
        fn(i);
        return 1;
      });
  }
}

// Without a status file this reports 0 and the value lives in memory alone.
int StatusMgr::saveInt(int item, int value) { return file_ ? file_->save(item, &value) : 0; }

void StatusMgr::stepInitialization() {
  statusRec();
  setTasksStatus(TaskInstance::NOT_STARTED);
}

// The flag is saved as the prolog starts, not when it ends, so a starter that restores the file
// knows an epilog is due even if the prolog was cut short.
void StatusMgr::prologProcessingStarted() {
  epilogPending = 1;
  saveInt(ITEM_EPILOG_PENDING, epilogPending);
}

void StatusMgr::uePrologProcessingStarted() {
  ueEpilogPending = 1;
  saveInt(ITEM_UE_EPILOG_PENDING, ueEpilogPending);
}

// The end of the administrator's prolog or of the user environment prolog: 1 when it exited
// with 0 and the step goes on.
int StatusMgr::anyPrologComplete(StarterProcess* process, Environment* env, bool user) {
  // No process counts as a wait status of 0, the same as a clean exit.
  int ws = process ? process->waitStatus() : 0;
  dprintfx(D_ALWAYS,
           user ? "%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n"
                : "%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
           sid(), termSig(ws), coreFlag(ws), retCode(ws));
  int& state = user ? uePrologState : prologState;
  // processStartupFailed puts the state back to not started when the prolog could not be run;
  // there is no exit to judge then, and the step is removed.
  if (state == PROLOG_NOT_STARTED) {
    changeStepState(Status::REMOVED);
    return 0;
  }
  state = PROLOG_ENDED;
  (user ? uePrologStatus : prologStatus) = ws;
  if (env) user ? env->setUePrologExitStatus(ws, file_) : env->setPrologExitStatus(ws, file_);
  Status* s = statusRec();
  // The exit status has been recorded by now, but a step that has already ended keeps its end: a
  // failed prolog must not replace its state or message.
  if (s && s->isTerminated()) return 0;
  string text;
  string path = localText(user ? "JOB_USER_PROLOG" : "JOB_PROLOG");
  if (termSig(ws) != 0)
    dprintfToBuf(text, 0x82, 19, 9,
                 user ? "%s: The prolog program, %s, was terminated by a signal %d.\n"
                      : "%s: The prolog program, %s, terminated with a signal %d.\n",
                 cmd(), path.data(), termSig(ws));
  else if (retCode(ws) != 0)
    dprintfToBuf(text, 0x82, 19, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n",
                 cmd(), path.data(), retCode(ws));
  else
    return 1;
  if (s) s->setMessage(text.data(), 2);
  changeStepState(Status::REMOVED);
  return 0;
}

// Shared end of both epilogs. It is given either a process that ran or a message for one that did
// not; with a message it stores the text and leaves usage alone.
void StatusMgr::anyEpilogComplete(StarterProcess* process, string* message, bool user) {
  int& flag = user ? ueEpilogPending : epilogPending;
  // Cleared in memory and on file before anything else, so that a restored starter does not take
  // the epilog as still due.
  flag = 0;
  saveInt(user ? ITEM_UE_EPILOG_PENDING : ITEM_EPILOG_PENDING, 0);
  Status* s = statusRec();
  if (message) {
    if (s) s->setMessage(message->data(), 2);
    return;
  }
  if (process == nullptr) return;
  int ws = process->waitStatus();
  dprintfx(D_ALWAYS,
           user ? "%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n"
                : "%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n",
           sid(), termSig(ws), coreFlag(ws), retCode(ws));
  if (s) {
    DispatchUsage* u = s->dispatchUsage();
    if (u == nullptr) {
      u = new DispatchUsage;
      s->dispatchUsage(u);
    }
    // The epilog's usage is added to what the step has used so far. Times are kept in
    // microseconds: 2 s and 500000 us add 2500000. The cast comes before the multiplication to
    // keep it in 64 bits.
    struct rusage ru = process->usage();
    Rusage r = u->stepUsage();
    r.userTime += static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
    r.systemTime += static_cast<int64_t>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
    // Resident size is a peak, not a sum, so the larger of the two is kept.
    if (ru.ru_maxrss > r.maxRss) r.maxRss = ru.ru_maxrss;
    u->setStepUsage(r);
  }
  string path = localText(user ? "JOB_USER_EPILOG" : "JOB_EPILOG");
  string text;
  if (termSig(ws) != 0)
    dprintfToBuf(text, 0x82, 19, 11, "%s: The epilog program, %s, was terminated by a signal %d.\n",
                 cmd(), path.data(), termSig(ws));
  else if (retCode(ws) != 0)
    dprintfToBuf(text, 0x82, 19, 10, "%s: The epilog program, %s, exited with an exit status of %d.\n",
                 cmd(), path.data(), retCode(ws));
  else
    return;
  if (s) s->setMessage(text.data(), 2);
}

void StatusMgr::epilogComplete(StarterProcess* process) { anyEpilogComplete(process, nullptr, false); }
void StatusMgr::epilogComplete(string& message) { anyEpilogComplete(nullptr, &message, false); }
void StatusMgr::ueEpilogComplete(StarterProcess* process) { anyEpilogComplete(process, nullptr, true); }
void StatusMgr::ueEpilogComplete(string& message) { anyEpilogComplete(nullptr, &message, true); }

int StatusMgr::prologComplete(StarterProcess* process, Environment* env) {
  return anyPrologComplete(process, env, false);
}

int StatusMgr::uePrologComplete(StarterProcess* process, Environment* env) {
  return anyPrologComplete(process, env, true);
}

// Queues the current state for the execute-node daemon; 0 means it was taken, and having no
// starter counts as a failure. The reference held here keeps the transaction alive until
// enqueueToStartd has returned.
int StatusMgr::report() {
  auto* t = new StarterStatusOutboundTransaction(step_, mgr_);
  t->get_ref(nullptr);
  int failed = Starter::theStarter ? Starter::theStarter->enqueueToStartd(t) : 1;
  t->rel_ref(nullptr);
  return failed;
}

// A preempted step stays silent and returns 0, so callers do not mistake the silence for a failed
// report.
int StatusMgr::reportUnlessPreempted() {
  if (currentCode() == Status::PREEMPTED) return 0;
  return report();
}

// Marks step and tasks Ready and reports it, returning 0 on success or the last failure once the
// resend time has run out. The deadline is checked after a report, so at least one is tried.
int StatusMgr::setupComplete() {
  changeStepState(Status::READY);
  setTasksStatus(TaskInstance::READY);
  if (currentCode() == Status::PREEMPTED) return 0;
  // An execute-node daemon killed before it answered may have taken the report already; its
  // master starts it again within seconds, and it takes this starter over. So the report is
  // sent again for a while before the step is given up on (a parallel step is rejected then,
  // and started again with a program that may have begun on another machine).
  const int64_t until = Clock::current()->now_ms() + kReadyResendMs;
  for (;;) {
    const int failed = report();
    if (!failed || Clock::current()->now_ms() >= until) return failed;
    dprintfx(D_ALWAYS, "%s The Ready status reached no execute-node daemon; it is sent again.\n", sid());
    // A descriptor of -1 is ignored by poll, so this is just a wait of up to one second between
    // two attempts.
    struct pollfd none = {-1, 0, 0};
    Clock::current()->poll(&none, 1, Clock::deadline_in(1000));
  }
}

// Counts the task, marks it running and works out the step's state from all instances. With three
// instances the first start gives SOME_RUNNING, the second changes nothing and returns -1, and the
// third gives RUNNING. Callers report only when the result is not -1.
int StatusMgr::startTask(TaskInstance* instance) {
  ++runningTasks;
  dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), runningTasks);
  changeTaskState(instance, TaskInstance::RUNNING);
  int code = Status::RUNNING;
  eachInstance([&](TaskInstance& i) {
    if (i.state_code != TaskInstance::RUNNING) {
      dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n",
               sid(), TaskInstance::stateName(i.state_code), i.taskId);
      code = Status::SOME_RUNNING;
    }
  });
  if (code == currentCode()) return -1;
  changeStepState(code);
  return code;
}

void StatusMgr::taskStarted(TaskInstance* instance) {
  if (startTask(instance) >= 0) reportUnlessPreempted();
}

// The mail comes after the state change and report, and is sent on each call that meets the
// notification setting; NOTIFY_ERROR asks for it only if startupError is set.
void StatusMgr::masterRunning(TaskInstance* instance) {
  taskStarted(instance);
  if (step_ == nullptr || mgr_ == nullptr) return;
  // The step model carries no monitor program, so the start mail is decided by the
  // notification setting alone.
  int n = step_->stepVars().notification;
  if (n == StepVars::NOTIFY_ALWAYS || n == StepVars::NOTIFY_START ||
      (n == StepVars::NOTIFY_ERROR && startupError))
    mgr_->sendStartupMail();
}

// Updates the states like taskStarted but reports less: a partial start is sent only for the
// instance with taskId -1, and otherwise the report waits until every instance runs.
void StatusMgr::mpichTaskStarted(TaskInstance* instance) {
  int code = startTask(instance);
  if (code >= 0 && (instance->taskId == -1 || code == Status::RUNNING)) reportUnlessPreempted();
}

void StatusMgr::allTasksStarted() {
  int code = Status::RUNNING;
  eachInstance([&](TaskInstance& i) {
    // The master task is started by its own order, never with the other tasks.
    if (mgr_ && mgr_->masterTask() && mgr_->masterTask()->findInstance(&i)) {
      if (i.state_code != TaskInstance::RUNNING) code = Status::SOME_RUNNING;
    } else if (i.state_code == TaskInstance::READY) {
      // groupFlag is set after the change on purpose. With the flag already set, changeTaskState
      // would walk the whole group for this one instance.
      changeTaskState(&i, TaskInstance::RUNNING);
      i.groupFlag = 1;
      ++runningTasks;
    } else if (i.state_code != TaskInstance::RUNNING) {
      code = Status::SOME_RUNNING;
    }
  });
  dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), runningTasks);
  // If nothing runs, the step keeps its state rather than being called partly running.
  if (runningTasks != 0 && code != currentCode()) {
    changeStepState(code);
    reportUnlessPreempted();
  }
}

int StatusMgr::readyTasks() { return resetTasks(false); }

int StatusMgr::readyMpichTasks() { return resetTasks(true); }

// Makes completed instances ready again and derives the step's state from the counts. With 2 of 4
// running and 2 ready, the step becomes SOME_RUNNING, or keeps its state if keep_partial is set.
// Returns the number of ready instances, including those just reset.
int StatusMgr::resetTasks(bool keep_partial) {
  int total = 0, running = 0, ready = 0;
  eachInstance([&](TaskInstance& i) {
    ++total;
    if (i.state_code == TaskInstance::RUNNING) {
      ++running;
    } else if (i.state_code == TaskInstance::READY) {
      ++ready;
    } else if (i.state_code == TaskInstance::COMPLETED) {
      dprintfx(D_ALWAYS, "%s Task status changed from %s to %s (task id = %d).\n", sid(),
               TaskInstance::stateName(i.state_code), TaskInstance::stateName(TaskInstance::READY),
               i.taskId);
      // Written directly, not through changeTaskState, so no other member of a group is changed
      // along with it.
      i.state_code = TaskInstance::READY;
      ++ready;
    }
  });
  Status* s = statusRec();
  // Instances are reset even for a terminated step, but its final state is left as it is.
  if (s && !s->isTerminated()) {
    int code = running == total ? Status::RUNNING
               : ready == total     ? Status::READY
               : keep_partial       ? s->state_code
                                    : Status::SOME_RUNNING;
    if (code != s->state_code) {
      changeStepState(code);
      reportUnlessPreempted();
    }
  }
  return ready;
}

// Any signal other than SIGXCPU is described as the file size limit, so callers pass SIGXCPU or
// SIGXFSZ. A limit that is not found shows as -1.
void StatusMgr::softLimitMessage(int signal) {
  Status* s = statusRec();
  const char* what = signal == SIGXCPU ? "cpu" : "file";
  ProcessLimit* l = step_ ? step_->stepVars().limit(signal == SIGXCPU ? ZqLimit::LIMIT_CPU
                                                                       : ZqLimit::LIMIT_FSIZE)
                          : nullptr;
  long long soft = l ? l->soft : -1, hard = l ? l->hard : -1;
  string text;
    dprintfToBuf(text, 0x82, 19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                               cmd(), what, soft, hard);
  if (s) s->setMessage(text.data(), 2);
  if (signal == SIGXCPU)
    dprintfx(D_ALWAYS, "%s Soft cpu limit exceeded. Soft limit %lld, Hard limit %lld\n", sid(), soft,
             hard);
  else
    dprintfx(D_ALWAYS, "%s Soft file limit exceeded. Soft limit %lld, Hard limit %lld\n", sid(),
             soft, hard);
}

// The kernel ends a process at its hard cpu limit with SIGKILL: that program ran and ended, and
// running it again would meet the same limit.
bool StatusMgr::reachedHardCpuLimit(TaskProcess* process) {
  ProcessLimit* l = step_ ? step_->stepVars().limit(ZqLimit::LIMIT_CPU) : nullptr;
  // A negative hard limit means there is none to reach.
  if (l == nullptr || l->hard < 0) return false;
  const struct rusage u = process->usage();
  // The microseconds are added before the division so that two fractions can make a full second:
  // 59.6 s user and 0.5 s system give 59 + 0 + 1 = 60, which reaches a limit of 60.
  const int64_t used = static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec +
                       (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000000;
  return used >= l->hard;
}

// Turns a wait status into the instance's state, through the reference, and the step's code as the
// result. It applies neither; the callers do. On -1 the instance had already ended and state is
// not set.
int StatusMgr::taskEnded(TaskProcess* process, bool master, int& state) {
  // Counted down before the early return below, because each member of a group has its own process
  // end even though the first one moves the whole group's state.
  --runningTasks;
  int ws = process->waitStatus();
  Status* s = statusRec();
  if (master && s) s->exitStatus = ws;
  dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", sid(),
           termSig(ws), coreFlag(ws), retCode(ws));
  TaskInstance* inst = process->instance();
  // Relies on the end states being numbered from COMPLETED upward, with READY and RUNNING below
  // it.
  if (inst && inst->state_code >= TaskInstance::COMPLETED) return -1;
  int sig = termSig(ws);
  int code = Status::COMPLETED;
  state = TaskInstance::COMPLETED;
  if (sig == 0) {
    // The master's exit code is always told, another task's only when it is not 0.
    string text;
    if (master || retCode(ws) != 0)
      dprintfToBuf(text, 0x82, 19, 12,
                   "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                   cmd(), process->programName().data(), retCode(ws));
    if (s) s->setMessage(text.data(), 1);
  } else if (sig == SIGKILL && s && !s->isTerminated() && !reachedHardCpuLimit(process)) {
    // Not the starter's kill (its own come after the step's end is set) nor the kernel's at the
    // hard cpu limit: the execute-node daemon ended the step's processes, perhaps before the
    // program ran. The program did not end by itself, so the step is not Completed: it is
    // vacated, to run again.
    state = TaskInstance::VACATED;
    code = Status::VACATED;
    string text;
    dprintfToBuf(text, 0x82, 19, 13, "%s: The program, %s, terminated with a signal %d.\n", cmd(),
                 process->programName().data(), sig);
    s->setMessage(text.data(), 2);
  } else if (sig == SIGKILL || sig == SIGUSR1) {
    // Ended by the starter's own kill: nothing to say.
  } else if (sig == SIGXCPU && softLimit) {
    // This branch must come before the general SIGXCPU one, which would leave the step as
    // completed with a soft limit message.
    state = TaskInstance::REMOVED;
    code = Status::REMOVED;
  } else if (sig == SIGXCPU || sig == SIGXFSZ) {
    softLimitMessage(sig);
  } else {
    string text;
    dprintfToBuf(text, 0x82, 19, 13, "%s: The program, %s, terminated with a signal %d.\n", cmd(),
                 process->programName().data(), sig);
    if (s) s->setMessage(text.data(), 2);
  }
  return code;
}

// The master's end decides the state of the step, unless the step has already ended. Its instance
// is set directly, so a group is not touched.
void StatusMgr::masterTaskCompleted(TaskProcess* process) {
  int state = 0;
  int code = taskEnded(process, true, state);
  if (code < 0) return;
  if (TaskInstance* inst = process->instance()) inst->state_code = state;
  Status* s = statusRec();
  if (s && !s->isTerminated() && code != s->state_code) changeStepState(code);
}

// The step code from taskEnded is dropped here: another task's end changes task states only. If
// the instance belongs to a group, changeTaskState moves the whole group.
void StatusMgr::taskCompleted(TaskProcess* process) {
  int state = 0;
  if (taskEnded(process, false, state) < 0) return;
  if (TaskInstance* inst = process->instance()) changeTaskState(inst, state);
}

// Returns the state the step should take and leaves applying it to the caller; only prolog states,
// instance states and the message are changed here.
int StatusMgr::processStartupFailed(StarterProcess* process, string& message) {
  switch (process->kind()) {
    case StarterProcess::PROLOG:
      // anyPrologComplete reads this value and removes the step instead of judging an exit status.
      prologState = PROLOG_NOT_STARTED;
      return Status::REJECTED;
    case StarterProcess::UE_PROLOG:
      uePrologState = PROLOG_NOT_STARTED;
      return Status::REJECTED;
    case StarterProcess::CHECK_PRIV:
      return Status::REJECTED;
    case StarterProcess::PROGRAM:
    case StarterProcess::TASK:
      // With more than one task counted as running, the step is to be removed; at 0 or 1 it is
      // rejected instead.
      if (runningTasks > 1) {
        if (process->instance()) process->instance()->state_code = TaskInstance::REMOVED;
        return Status::REMOVED;
      }
      if (process->instance()) process->instance()->state_code = TaskInstance::REJECTED;
      return Status::REJECTED;
    case StarterProcess::EPILOG:
    case StarterProcess::UE_EPILOG:
      // A failed epilog start does not turn the step into a failure: the text is kept as its
      // message and the result is COMPLETED.
      if (Status* s = statusRec()) s->setMessage(message.data(), 2);
      dprintfx(D_ALWAYS, "%s %s\n", sid(), message.data());
      return Status::COMPLETED;
    default:
      return Status::REJECTED;
  }
}

// While the step is preempted the new code goes to savedStatus and the visible state stays
// PREEMPTED. stepTerminated and stepComplete put the saved code back, so state_code should not be
// set around this method without that in mind.
void StatusMgr::changeStepState(int code) {
  Status* s = statusRec();
  if (s == nullptr) return;
  if (s->state_code == Status::PREEMPTED) {
    dprintfx(D_STARTER, "%s Step is in preempted state. Previous status changed from %s to %s.\n",
             sid(), Status::stateName(savedStatus), Status::stateName(code));
    savedStatus = code;
    return;
  }
  dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", sid(), s->stateName(),
           Status::stateName(code));
  s->state_code = code;
}

// An instance outside a group changes alone. For one started by allTasksStarted, every instance
// flagged 1 takes the new state.
void StatusMgr::changeTaskState(TaskInstance* instance, int state) {
  if (instance->groupFlag == 0) {
    dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", sid(),
             TaskInstance::stateName(instance->state_code), TaskInstance::stateName(state),
             instance->taskId);
    instance->state_code = state;
    return;
  }
  eachInstance([&](TaskInstance& i) {
    if (i.groupFlag != 1) return;
    dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", sid(),
             TaskInstance::stateName(i.state_code), TaskInstance::stateName(state), i.taskId);
    i.state_code = state;
    // Leaving RUNNING dissolves the group, so later changes apply to single instances again.
    if (state != TaskInstance::RUNNING) i.groupFlag = 0;
  });
}

void StatusMgr::setTasksStatus(int state) {
  eachInstance([&](TaskInstance& i) {
    // An instance already in the state is only logged; this also avoids another group walk for
    // members that an earlier one has changed.
    if (i.state_code == state)
      dprintfx(D_STARTER, "%s Task status set to %s (task id = %d).\n", sid(),
               TaskInstance::stateName(state), i.taskId);
    else
      changeTaskState(&i, state);
  });
}

// Ends the step and gives every instance the matching end state, including those that ended
// earlier with another one. Codes other than REMOVED, REJECTED and VACATED make the instances
// COMPLETED.
void StatusMgr::stepTerminated(int code) {
  changeStepState(code);
  Status* s = statusRec();
  // changeStepState has just put the code into savedStatus if the step was preempted; moving it
  // over makes the end visible.
  if (s && s->state_code == Status::PREEMPTED) s->state_code = savedStatus;
  int state = code == Status::REMOVED    ? TaskInstance::REMOVED
              : code == Status::REJECTED ? TaskInstance::REJECTED
              : code == Status::VACATED  ? TaskInstance::VACATED
                                         : TaskInstance::COMPLETED;
  setTasksStatus(state);
}

void StatusMgr::stepTerminated(string& message, int code) {
  stepTerminated(code);
  if (Status* s = statusRec()) s->setMessage(message.data(), 2);
  dprintfx(D_ALWAYS, "%s %s\n", sid(), message.data());
}

int StatusMgr::sendStatusStartd() { return report(); }

// Sends the final report once the step's end is set. A failure to keep the report on file is
// logged but does not stop the sending.
int StatusMgr::stepComplete() {
  Status* s = statusRec();
  // Has to happen before the transaction is built, so that the report carries the real end and not
  // PREEMPTED.
  if (s && s->state_code == Status::PREEMPTED) s->state_code = savedStatus;
  auto* t = new StarterStatusOutboundTransaction(step_, mgr_);
  t->get_ref(nullptr);
  // Kept first: a daemon that is gone when the report goes must still learn how the step
  // ended, from this starter once it is back or from a recovery starter.
  const datum& b = t->buffer();
  // The layout is dispatch time, state code and report bytes in hex: time 1700, code 7 and bytes
  // 10 and 255 give "1700 7 0aff". keptFinalReport parses exactly this, so both must change
  // together.
  std::string kept = std::to_string(step_ ? step_->dispatchTime : 0) + " " +
                     std::to_string(s ? s->state_code : Status::NONE) + " " +
                     hexOf(b.dptr, b.dsize);
  string text(kept.c_str());
  // On disk, with whatever a hold kept back, before it is sent.
  if (file_ == nullptr || file_->save(ITEM_FINAL_REPORT, &text) != StatusFile::OK ||
      file_->flush() != StatusFile::OK)
    dprintfx(D_ALWAYS, "%s The final status cannot be kept in the status file.\n", sid());
  int failed = Starter::theStarter ? Starter::theStarter->enqueueToStartd(t) : 1;
  t->rel_ref(nullptr);
  return failed;
}

// Finds the kept report of the current dispatch, with its hex bytes and state name. The outputs
// count only when the result is true.
bool StatusMgr::keptFinalReport(std::string& hex, string& state) {
  SimpleVector<string> values(0, 2);
  if (file_ == nullptr || file_->restore(ITEM_FINAL_REPORT, &values) != StatusFile::OK ||
      values.size() == 0)
    return false;
  // The last one kept of this dispatch: one of another dispatch of the step, kept before or
  // after it, is not this one's end.
  if (step_ == nullptr) return false;
  for (int i = values.size() - 1; i >= 0; --i) {
    const std::string text = values[i].data() ? values[i].data() : "";
    long long dispatched = 0;
    int code = 0, used = 0;
    // The position stored by %n is not part of sscanf's count, hence 2. For "1700 7 0aff" used is
    // 7, the index of the first hex digit, because the blank before %n skips the space.
    if (sscanf(text.c_str(), "%lld %d %n", &dispatched, &code, &used) != 2 || used <= 0) continue;
    if (dispatched != static_cast<long long>(step_->dispatchTime)) continue;
    hex = text.substr(static_cast<size_t>(used));
    state = Status::stateName(code);
    return !hex.empty();
  }
  return false;
}

// Gives -1 if nothing usable is kept, otherwise the result of the sending.
int StatusMgr::resendFinalReport() {
  std::string hex;
  string state;
  if (!keptFinalReport(hex, state)) return -1;
  return reportKept(hex, state);
}

// Decodes everything before a transaction is made, so damaged hex gives -1 and nothing is sent.
// The kept bytes are passed on as they were, not rebuilt from the present status.
int StatusMgr::reportKept(const std::string& hex, const string& state) {
  std::string bytes;
  if (!bytesOf(hex, bytes)) return -1;
  auto* t = new StarterStatusOutboundTransaction(step_ ? step_->id() : string(), state, bytes);
  t->get_ref(nullptr);
  int failed = Starter::theStarter ? Starter::theStarter->enqueueToStartd(t) : 1;
  t->rel_ref(nullptr);
  return failed;
}

// The host is set in memory even when saving fails. Unlike saveInt, a missing status file counts
// as a failure here.
int StatusMgr::saveScheddHost(string* host) {
  scheddHost = *host;
  return file_ ? file_->save(ITEM_SCHEDD_HOST, host) : 1;
}

// Returns 0 on success and 1 on failure. Flags are read before the data that depends on them, and
// the data is read only if its flag is set. Values taken before a failure stay in place.
int StatusMgr::restore() {
  if (file_ == nullptr) return 1;
  // An item never saved keeps its value at creation; only a file that cannot be read fails,
  // and what comes after a missing item (interfaces mounted after no prolog ran) is still
  // taken back.
  bool ok = true;
  auto take = [&](int rc) {
    ok = ok && (rc == StatusFile::OK || rc == StatusFile::NOT_FOUND);
    return ok;
  };
  if (!take(file_->restore(ITEM_EPILOG_PENDING, &epilogPending))) return 1;
  if (!take(file_->restore(ITEM_UE_EPILOG_PENDING, &ueEpilogPending))) return 1;
  if (!take(file_->restore(ITEM_SWITCH_TABLE_LOADED, &switchTableLoaded))) return 1;
  if (switchTableLoaded && !take(file_->restore(ITEM_ADAPTER_WINDOWS, &adapterWindows))) return 1;
  if (!take(file_->restore(ITEM_RSET, &rsetSet))) return 1;
  if (rsetSet) {
    SimpleVector<string> texts(0, 1);
    if (!take(file_->restore(ITEM_RSET_TEXT, &texts))) return 1;
    // Several saved texts may come back; the last one is used.
    if (texts.size() > 0) rsetText = texts[texts.size() - 1];
  }
  if (!take(file_->restore(ITEM_INTERFACES_MOUNTED, &interfacesMounted))) return 1;
  if (interfacesMounted && !take(file_->restore(ITEM_INTERFACE_NAMES, &interfaceNames))) return 1;
  return 0;
}
