// The job and step trees of the job queue daemon: look-ups that hand out a reference,
// insertion of a job with all its steps or nothing, deletion, and the per-state counters.
#include "schedd/ScheddLockGuard.h"

#include <vector>

#include "schedd/steps/StepCompletion.h"
#include "schedd/steps/Tracker.h"
#include "schedd/Heartbeat.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/store/JobQueue.h"

namespace {
const char* const kTree = "globalScheddTreeLock";

// The trace of a reference taken on a runtime job.
void traceJobRef(const char* fn, ScheddJob* j) {
  if (j->job()->scheddHost.length() > 0)
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, j->id().data(),
             j->display_ref());
}

}  // namespace

ScheddJob* ZmDaemon::findJob(const string& id) {
  static const char* const fn = "ScheddJob* ZmDaemon::findJob(string&)";
  ScheddLockGuard g(globalScheddTreeLock, fn, kTree);
  string key = id;
  ScheddJob* j = jobTree.do_find(&key);
  if (j) traceJobRef(fn, j);
  return j;
}

ScheddStep* ZmDaemon::findStep(const string& id, const char* tag) {
  ScheddLockGuard g(globalScheddTreeLock, tag, kTree, ScheddLockGuard::SHARED);
  string key = id;
  // Searches that share the lock each walk with a path of their own: the tree's own path is
  // for holders of the lock alone.
  BT_Path::PathList path(0, 5);
  ScheddStep* s = stepTree.do_find(path, &key);
  if (s) {
    // do_find took a plain reference; trace it as the tag's.
    dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", tag, s->id().data(),
             s->display_ref());
  }
  return s;
}

ScheddStep* ZmDaemon::getStep(Step* step, const char* tag) {
  ScheddLockGuard g(globalScheddTreeLock, tag, kTree);
  string key = step->id();
  if (ScheddStep* s = stepTree.do_find(&key)) {
    s->rel_ref(tag);
    return s;
  }
  ScheddJob* j = nullptr;
  if (step->job) {
    string jid = step->job->name;
    j = jobTree.do_find(&jid);
  }
  auto* s = new ScheddStep(step, j);
  if (j) j->rel_ref(tag);  // the step record took its own reference
  stepTree.do_enqueue(s, &key);
  dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", tag, key.data(),
           s->display_ref());
  return s;
}

string ZmDaemon::duplicateLocked(Job* job, int fromStore) {
  static const char* const fn = "int ZmDaemon::insertJob(ZmJob*, int)";
  string reason;
  string key = job->name;
  std::vector<std::string> seen;
  if (ScheddJob* dup = jobTree.do_find(&key)) {
    dup->rel_ref(fn);
    dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", job->name.data());
    reason = string("job ") + job->name + " is already queued";
  } else if (!fromStore && queuedKeys_.count(job->jobQueueKey)) {
    reason = string("job queue key ") + string(job->jobQueueKey) + " belongs to another job";
  }
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s && reason.length() == 0;
       s = job->getNextJobStep(link)) {
    string sid = s->id();
    bool twice = false;
    for (const std::string& x : seen) twice = twice || x == sid.data();
    ScheddStep* dup = stepTree.do_find(&sid);
    if (dup) dup->rel_ref(fn);
    if (dup || twice) {
      dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", sid.data());
      reason = string("step ") + sid + " is a duplicate";
    }
    seen.emplace_back(sid.data());
  }
  return reason;
}

int ZmDaemon::jobQueueKeyHeld(int key) {
  static const char* const fn = "int ZmDaemon::jobQueueKeyHeld(int)";
  if (jobQueue == nullptr) return 0;
  for (int arriving : jobQueue->arrivingKeys())
    if (arriving == key) return 1;
  // The store knows under which key it keeps each job it read or wrote.
  int held = 0;
  for (ScheddJob* j : collectJobs(fn)) {
    if (!held && j->job() && jobQueue->keyOf(*j->job()) == key) held = 1;
    j->dropRef(fn);
  }
  return held;
}

int ZmDaemon::checkInsertJob(Job* job, string* why) {
  static const char* const fn = "int ZmDaemon::checkInsertJob(Job*)";
  if (job == nullptr) {
    if (why) *why = "no job";
    return 1;
  }
  string reason;
  {
    ScheddLockGuard g(globalScheddTreeLock, fn, kTree);
    reason = duplicateLocked(job, 0);
  }
  if (reason.length() == 0) return 0;
  if (why) *why = reason;
  return 1;
}

int ZmDaemon::insertJob(Job* job, int fromStore, string* why) {
  static const char* const fn = "int ZmDaemon::insertJob(ZmJob*, int)";
  string reason;
  if (job == nullptr) {
    if (why) *why = "no job";
    return 1;
  }
  {
    // Every id and the key are checked before anything enters, so that a refused job
    // leaves the trees as they were.
    ScheddLockGuard g(globalScheddTreeLock, fn, kTree);
    reason = duplicateLocked(job, fromStore);
    if (reason.length() == 0) {
      string key = job->name;
      auto* j = new ScheddJob(job);
      jobTree.do_enqueue(j, &key);
      queuedKeys_.insert(job->jobQueueKey);
      traceJobRef(fn, j);
    }
  }
  if (reason.length() > 0) {
    if (why) *why = reason;
    return 1;
  }
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
    if (insertStep(s, fromStore) == nullptr) {
      // Checked above under the same lock; only another thread's insertion of the very id
      // in between gets here.
      dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n",
               s->id().data());
      deleteJob(job);
      if (why) *why = string("step ") + s->id() + " is a duplicate";
      return 1;
    }
  }
  return 0;
}

ScheddStep* ZmDaemon::insertStep(Step* step, int fromStore) {
  static const char* const fn = "ScheddStep* ZmDaemon::insertStep(ZmStep*, int)";
  if (ScheddStep* dup = findStep(step->id(), fn)) {
    dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().data());
    dup->rel_stepRef(fn);
    return nullptr;
  }
  ScheddStep* s = getStep(step, fn);
  if (fromStore) s->flags |= ScheddStep::FROM_STORE;
  Step::writeLock(step, fn, __LINE__);
  enqueueStep(s);
  syncNewStep(s);
  Step::unlock(step, fn, __LINE__);
  dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n",
           step->id().data(), s->display_ref());
  return s;
}

void ZmDaemon::deleteJob(Job* job) {
  static const char* const fn = "void ZmDaemon::deleteJob(Job*)";
  if (job == nullptr) return;
  ScheddLockGuard g(globalScheddTreeLock, fn, kTree);
  string key = job->name;
  ScheddJob* j = jobTree.do_find(&key);
  if (j == nullptr) return;
  j->rel_ref(fn);
  if (j->job() != job) return;  // another job of that id is queued; not ours to remove
  // The API process of a job no longer queued is watched no more (the record may outlive
  // this while notices still hold it).
  if (j->heartbeat != nullptr) j->heartbeat->update_interval(0);
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
    string sid = s->id();
    ScheddStep* r = stepTree.do_find(&sid);
    if (r == nullptr) continue;
    bool mine = r->step() == s;
    r->rel_ref(fn);
    if (mine) stepTree.do_dequeue(&sid);
  }
  auto key_at = queuedKeys_.find(job->jobQueueKey);
  if (key_at != queuedKeys_.end()) queuedKeys_.erase(key_at);
  j->get_ref(fn);
  jobTree.do_dequeue(&key);
  j->dropRef(fn);
}

Job* ZmDaemon::fetchJob(const string& id) {
  static const char* const fn = "Job* ZmDaemon::fetchJob(string&)";
  ScheddJob* j = findJob(id);
  if (j == nullptr) {
    displayScheddJobTree("fetchJob");
    return nullptr;
  }
  Job* job = j->job();
  j->dropRef(fn);
  return job;
}

void ZmDaemon::jobFromSpool(Job* job) { storedJobs.insert_last(job); }

namespace {
// The per-state counter of a step's state, or -1 for a state without one.
int stateCounter(const Step* step) {
  int counter = -1;
  switch (step->state) {
    case Step::RUNNING: counter = ZmDaemon::RUNNING_STEPS; break;
    case Step::STARTING: counter = ZmDaemon::STARTING_STEPS; break;
    case Step::PENDING: counter = ZmDaemon::PENDING_STEPS; break;
    case Step::IDLE: counter = ZmDaemon::IDLE_STEPS; break;
    case Step::IDLE2: counter = ZmDaemon::STATE15_STEPS; break;
    case Step::REMOVED: counter = ZmDaemon::REMOVED_STEPS; break;
    case Step::REMOVE_PENDING: counter = ZmDaemon::REMOVE_PENDING_STEPS; break;
    case Step::COMPLETED: counter = ZmDaemon::COMPLETED_STEPS; break;
    case Step::NOT_RUN: counter = ZmDaemon::NOT_RUN_STEPS; break;
    case Step::PREEMPT_PENDING: counter = ZmDaemon::PREEMPT_PENDING_STEPS; break;
    case Step::PREEMPTED: counter = ZmDaemon::PREEMPTED_STEPS; break;
    case Step::RESUME_PENDING: counter = ZmDaemon::RESUME_PENDING_STEPS; break;
    default: break;
  }
  return counter;
}

// Whether the step also counts as held.
bool countsHeld(const Step* step) {
  const int s = step->state;
  // The shared step keeps its hold kind (user or system) as flag bits.
  const bool held = (step->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD | 0x8000)) != 0;
  return (s <= Step::RUNNING || s == Step::REMOVE_PENDING || s == Step::IDLE2) && held;
}
}  // namespace

void ZmDaemon::setStepCounts(Step* step) {
  adjustStepCounts(step, 1, "void ZmDaemon::setStepCounts(Step*)");
}

void ZmDaemon::adjustStepCounts(Step* step, int delta, const char* fn) {
  {
    ScheddLockGuard g(count_lock, fn, "count_lock", ScheddLockGuard::COUNTER);
    const int counter = stateCounter(step);
    if (counter < 0) return;
    // A count never goes below zero: a step counted before a restart may leave after it.
    if (delta > 0 || stepCounts[counter] > 0) stepCounts[counter] += delta;
    if (countsHeld(step) && (delta > 0 || stepCounts[HELD_STEPS] > 0)) stepCounts[HELD_STEPS] += delta;
  }
  // The central manager hears of the new counts soon, not at the next periodic report.
  if (countsReports.load() && !countsReportArmed.exchange(true)) countsTimer.update_interval(CountsTimer::DELAY_MS);
}

void ZmDaemon::dequeueStep(ScheddStep* r) {
  adjustStepCounts(r->step(), -1, "void ZmDaemon::dequeueStep(ScheddStep*)");
}

void ZmDaemon::enqueueStep(ScheddStep* step) {
  setStepCounts(step->step());
  completion::countEnded(*this, step);
  tracker::writeGlobusLogFile(step, step->step()->state);
}

void ZmDaemon::syncNewStep(ScheddStep* step) {
  Step* s = step->step();
  if (s->state != Step::REJECT_PENDING && s->state != Step::REMOVE_PENDING &&
      s->state != Step::VACATE_PENDING)
    return;
  Step::MachineList::cursor_t link = nullptr;
  while (auto* a = s->machines.associations.next(link))
    if (a->attribute && (a->attribute->state_code == 6 || a->attribute->state_code == 7))
      a->attribute->state_code = 4;
}
