// Step completion and job termination at the job queue daemon.
#include "schedd/steps/StepCompletion.h"

#include "schedd/checkpoint/CkptFileList.h"
#include "schedd/steps/APINotify.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/thread/Thread.h"
#include "schedd/steps/FairShareUsage.h"
#include "schedd/steps/Notification.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace completion {

namespace {

void oneArgument(void* fn, void* arg) { reinterpret_cast<void (*)(void*)>(fn)(arg); }

int startWithLibrary(void (*fn)(void*), void* arg, const char* name) {
  return ZmDaemon::startWorker(&oneArgument, reinterpret_cast<void*>(fn), arg, name);
}
ThreadStarter g_starter = &startWithLibrary;

// How often a termination thread is asked for before the job's termination is left to the
// next caller of finishJob.
enum { THREAD_TRIES = 3 };
// How long finishJob waits for a termination running on its thread.
constexpr auto kTerminationWait = std::chrono::seconds(60);

bool ended(int state) {
  return state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOT_RUN;
}

struct TerminationArg {
  ZmDaemon* d;
  ScheddJob* j;
};

void terminated(ScheddJob* j) {
  {
    std::lock_guard<std::mutex> g(j->terminationLock);
    j->termination = ScheddJob::TERMINATION_DONE;
  }
  j->terminationEnded.notify_all();
}

void stepsTerminatedThread(void* p) {
  static const char* const fn = "static void ZmDaemon::stepsTerminatedThread(void*)";
  TerminationArg* a = static_cast<TerminationArg*>(p);
  stepsHaveTerminated(*a->d, a->j);
  terminated(a->j);
  a->j->dropRef(fn);
  delete a;
}

}  // namespace

void setThreadStarter(ThreadStarter starter) { g_starter = starter ? starter : &startWithLibrary; }

void setStepMessages(ScheddStep* r, int index) {
  Status* st = index >= 0 && index < static_cast<int>(r->machines.size())
                   ? dispatch::statusOf(r, r->machines[static_cast<size_t>(index)])
                   : nullptr;
  if (st == nullptr || st->message.length() == 0) {
    dprintfx(D_SCHEDD, "setStepMessages: No messages found within the status object.\n");
    return;
  }
  r->step()->addMessage(st->message.data());
}

void handleCompletion(ZmDaemon& d, ScheddStep* r) {
  Step* s = r->step();
  const int n = static_cast<int>(r->machines.size());
  if (n == 0) {
    completeStep(d, r, Step::COMPLETED);
    return;
  }
  Status* s0 = dispatch::statusOf(r, r->machines[0]);
  // The step's exit status is its first machine's.
  if (s0 && s0->state_code == Status::COMPLETED) s->completionCode = s0->exitStatus;
  if (s->jobType == Step::JOB_PARALLEL && s0 && s0->state_code == Status::COMPLETED &&
      s->state != Step::COMPLETE_PENDING) {
    dprintfx(D_SCHEDD, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
             r->id().data(), n - 1);
    dispatch::sendCommands(d, r, 89);
    dispatch::requeueStep(d, r, Step::COMPLETE_PENDING);
  }
  for (int i = 0; i < n; ++i) {
    const int c = dispatch::codeAt(r, i);
    if (c == Status::NONE || c == Status::REMOVED) {
      dispatch::requeueIndex(r, i, Status::COMPLETED);
    } else if (c != Status::COMPLETED) {
      return;  // a machine still runs its part
    }
  }
  completeStep(d, r, Step::COMPLETED);
}

int completeStep(ZmDaemon& d, ScheddStep* r, int code) {
  Step* s = r->step();
  const int64_t dispatched = s->dispatchTime;
  s->recalcUsageTotal();
  // The end and the history record are on disk before anyone hears of it.
  if (d.changeStepState(r, code, true) < 0) return -1;
  switch (code) {
    case Step::COMPLETED:
      notification::notifyUser(d.myName(), r, notification::MAIL_COMPLETION, code);
      if (!(s->flags & dispatch::NO_ALLOCATE)) apinotify::tellAPI(r);
      if (!(r->flags & ScheddStep::CM_NOT_TOLD)) {
        dprintfx(D_SCHEDD, "%s: Telling CM that step %s is complete.\n", d.myName(), r->id().data());
        dispatch::tellCM(d, r, code);
      }
      break;
    case Step::REMOVED:
      notification::notifyUser(d.myName(), r, notification::MAIL_COMPLETION, code);
      if (!(r->flags & ScheddStep::CM_NOT_TOLD)) dispatch::tellCM(d, r, code);
      break;
    case Step::NOT_RUN:
      notification::notifyUser(d.myName(), r, notification::MAIL_NOT_RUNNABLE, code);
      break;
    default:
      if (!(r->flags & ScheddStep::CM_NOT_TOLD)) dispatch::tellCM(d, r, code);
      break;
  }
  // Its checkpoint file is the clean-up program's from now on.
  ckptfiles::record(d, s);
  // What the step used counts towards its owner's and group's fair share.
  fairshare::recordUsage(d, r, "ZmDaemon::completeStep", false, true);
  if (!r->machines.empty() && !(s->flags & dispatch::NO_ALLOCATE)) {
    // The nodes drop what they keep of the step.
    Vector<string> nodes;
    for (ZqMachine* m : r->machines) nodes.insert(m->name());
    dispatch::sendHierJobCmd(d, r->id(), 17, nodes, nullptr, dispatched);
  }
  return 1;
}

void countEnded(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "int ScheddJob::incrementCompletedCount()";
  Step* s = r->step();
  if (!ended(s->state)) return;
  if (!s->recorded && (d.accountingFlags() & ZmDaemon::JOB_ACCOUNTING)) {
    // An end stored without its record (accounting turned on since): the record first.
    d.recordStep(r);
    if (s->recorded && d.storeStep(s, "void ZmDaemon::enqueueStep(ScheddStep*)") < 0)
      dprintfx(D_ALWAYS, "enqueueStep: Step %s cannot store its recorded mark.\n", r->id().data());
  }
  // A step read back from the store is counted once the start-up requeues it; a step
  // requeued in its end state again is not counted twice.
  if (r->flags & (ScheddStep::FROM_STORE | ScheddStep::ENDED_COUNTED)) return;
  ScheddJob* j = r->scheddJob();
  if (j == nullptr) return;
  if (j->job()->interactive && !j->completionRequested) return;
  r->flags |= ScheddStep::ENDED_COUNTED;
  bool last;
  {
    ScheddLockGuard g(j->completedStepCount_lock, fn, "completedStepCount_lock");
    last = ++j->completedStepCount == j->stepCount();
  }
  if (last) startStepsTerminatedThread(d, j);
}

int startStepsTerminatedThread(ZmDaemon& d, ScheddJob* j) {
  static const char* const fn = "int ZmDaemon::startStepsTerminatedThread(ScheddJob*)";
  if (j == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(j->terminationLock);
    if (j->termination != ScheddJob::TERMINATION_NONE) return 0;
    j->termination = ScheddJob::TERMINATION_RUNNING;
  }
  j->get_ref(fn);
  dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, j->id().data(),
           j->display_ref());
  auto* arg = new TerminationArg{&d, j};
  int rc = -1;
  for (int i = 0; i < THREAD_TRIES && rc < 0; ++i) {
    rc = g_starter(&stepsTerminatedThread, arg, "stepsTerminatedThread");
    if (rc < 0)
      dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
               fn, Thread::running_count(), strerror(-rc));
  }
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n",
             fn, j->id().data(), rc);
    delete arg;
    {
      // The job is terminated by the next caller of finishJob, without a thread.
      std::lock_guard<std::mutex> g(j->terminationLock);
      j->termination = ScheddJob::TERMINATION_DUE;
    }
    j->dropRef(fn);
    return rc;
  }
  dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n",
           fn, rc, j->id().data());
  return rc;
}

void finishJob(ZmDaemon& d, ScheddJob* j) {
  if (j == nullptr) return;
  std::unique_lock<std::mutex> lk(j->terminationLock);
  if (j->termination == ScheddJob::TERMINATION_DUE) {
    j->termination = ScheddJob::TERMINATION_RUNNING;
    lk.unlock();
    dprintfx(D_ALWAYS, "Job %s is terminated without a thread of its own.\n", j->id().data());
    stepsHaveTerminated(d, j);
    terminated(j);
    return;
  }
  if (j->termination == ScheddJob::TERMINATION_RUNNING &&
      !j->terminationEnded.wait_for(lk, kTerminationWait,
                                    [&] { return j->termination == ScheddJob::TERMINATION_DONE; }))
    dprintfx(D_ALWAYS, "Job %s is still terminating.\n", j->id().data());
}

void stepsHaveTerminated(ZmDaemon& d, ScheddJob* j) {
  static const char* const fn = "void ZmDaemon::stepsHaveTerminated(ScheddJob*)";
  Job* job = j->job();
  job->get_ref(fn);
  dprintfx(D_SCHEDD, "%s: Job %s: every step has ended.\n", fn, job->name.data());
  // The files go first (they are found through the step tree); the history of every step
  // was written when it ended; a stop before the store lets go of the job leaves it queued
  // with its steps ended, and the next start-up terminates it.
  // The output files come back before the clean-up deletes the copies they are made from.
  if (d.copyOutputFilesAtEnd(j)) {
    // A job of another cluster: the return of its files removes it once they are back.
    job->rel_ref(fn);
    return;
  }
  d.clearSpoolDirectory(job, 1);
  d.terminateJob(job, 1);
  job->rel_ref(fn);
}

void requeueAllSteps(ZmDaemon& d) {
  static const char* const fn = "void ZmDaemon::requeueAllSteps()";
  std::vector<ScheddStep*> steps;
  {
    ScheddLockGuard g(d.globalScheddTreeLock, fn, "globalScheddTreeLock", ScheddLockGuard::SHARED);
    BT_Path::PathList path(0, 5);  // the tree's own path is for holders of the lock alone
    d.stepTree.do_scan(path,
        [](ScheddStep* r, void* out, void* tag) {
          r->get_stepRef(static_cast<const char*>(tag));
          static_cast<std::vector<ScheddStep*>*>(out)->push_back(r);
        },
        &steps, const_cast<char*>(fn));
  }
  std::vector<ScheddJob*> touched;
  for (ScheddStep* r : steps) {
    Step* s = r->step();
    Step::writeLock(s, fn, __LINE__);
    r->flags &= ~ScheddStep::FROM_STORE;
    dispatch::requeueStep(d, r, s->state);
    Step::unlock(s, fn, __LINE__);
    if (ended(s->state) && r->scheddJob()) {
      r->scheddJob()->get_ref(fn);
      touched.push_back(r->scheddJob());
    }
    r->rel_stepRef(fn);
  }
  // A job whose termination could not get a thread is terminated here.
  for (ScheddJob* j : touched) {
    finishJob(d, j);
    j->dropRef(fn);
  }
}

}  // namespace completion
