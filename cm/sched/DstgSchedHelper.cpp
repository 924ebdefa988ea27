// The data-staging scheduler: windows for the application step, the staging steps placed on
// its machines, and the dependencies that hold and release the three steps.
#include "cm/sched/DstgSchedHelper.h"

#include <algorithm>
#include <ctime>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SchedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqCluster.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace {

const char* const kListLock = "_schedWindowListLock";

// A null step reads as having no flags, so isInbound(), isOutbound() and isApplication() all
// answer false for it and callers may pass the result of a failed lookup.
int flagsOf(cmStep* s) { return s ? s->stepVars().flags : 0; }

// A step that ended for good: it will not run again, so nothing can wait for it.
bool endedForGood(int state) {
  return state == Step::COMPLETED || state == Step::REMOVED || state == Step::CANCELED || state == Step::NOT_RUN ||
         state == Step::TERMINATED || state == Step::PREEMPTED;
}

// A state from which a dependent step is never queued again.
bool gone(int state) {
  // The same states as in endedForGood() less COMPLETED. A completed step has ended too, but
  // checkDstgDependentSteps() must tell that good end, which frees the waiting steps, from the
  // ends that take them down.
  return state == Step::REMOVED || state == Step::CANCELED || state == Step::NOT_RUN || state == Step::TERMINATED ||
         state == Step::PREEMPTED;
}

// The words of a dependency text: step ids separated by blanks or commas.
std::vector<std::string> idsOf(const string& text) {
  // The closing NUL counts as a separator, so the last word is stored before the loop ends. Runs
  // of separators give no empty words: "a.0, a.1" yields "a.0" and "a.1", and an empty text yields
  // an empty list.
  std::vector<std::string> out;
  std::string word;
  for (const char* p = text.data(); ; ++p) {
    const char c = *p;
    if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == ',') {
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (c == '\0') break;
    } else {
      word += c;
    }
  }
  return out;
}

// Takes a snapshot in job order, which getDstgInStep() relies on when it looks at the front
// element. A null job gives an empty list, so the lookups built on this answer null instead of
// failing. The pointers are borrowed: no references are taken.
std::vector<cmStep*> stepsOf(Job* job) {
  std::vector<cmStep*> out;
  if (job == nullptr) return out;
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
    if (auto* c = dynamic_cast<cmStep*>(s)) out.push_back(c);
  return out;
}

std::vector<Node*> nodesOf(cmStep* s) {
  std::vector<Node*> out;
  UiLink<Node>* link = nullptr;
  for (Node* n = s->getFirstNode(link); n; n = s->getNextNode(link)) out.push_back(n);
  return out;
}

// A time as the job query shows it ("Mon Dec 28 14:05:40 2026"), formatted into a bounded
// buffer with the thread's own broken-down time.
string timeText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm parts {};
  char buf[64] = "";
  // When the time cannot be broken down or does not fit, the raw number of seconds is shown
  // instead of an empty text.
  if (localtime_r(&tt, &parts) == nullptr || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &parts) == 0)
    snprintf(buf, sizeof buf, "%lld", ll(t));
  return string(buf);
}

// Holds a step's write lock for a scope, unless the caller already holds it.
class StepWrite {
 public:
  // If the step is the one the caller already holds, s_ becomes null and both constructor and
  // destructor do nothing. That avoids locking it twice, and also avoids releasing the caller's
  // lock at the end of the scope.
  StepWrite(cmStep* s, cmStep* held, const char* fn) : s_(s == held ? nullptr : s), fn_(fn) {
    if (s_) Step::writeLock(s_, fn_, __LINE__);
  }
  ~StepWrite() {
    if (s_) Step::unlock(s_, fn_, __LINE__);
  }
  // A copy would release the same lock a second time, so copying is ruled out.
  StepWrite(const StepWrite&) = delete;
  StepWrite& operator=(const StepWrite&) = delete;

 private:
  cmStep* s_;
  const char* fn_;
};

}  // namespace

DstgSchedHelper* DstgSchedHelper::instance() {
  // Built on the first call and never deleted, so the pointer stays valid until the process ends,
  // even while other statics are being destroyed.
  static DstgSchedHelper* me = new DstgSchedHelper;
  return me;
}

bool DstgSchedHelper::atSubmit() {
  ZqCluster* c = Scheduler::cluster;
  // Without a cluster the answer is true, which makes checkScheduleDstgStep() leave the steps to
  // ordinary scheduling.
  return c == nullptr || c->dstg_time == ZqCluster::DSTG_AT_SUBMIT;
}

int64_t DstgSchedHelper::minSchedulingInterval() {
  ZqCluster* c = Scheduler::cluster;
  // A negative setting counts as 0. With 0 neither range test in scheduleDstgStep() can match, so
  // windows are not moved relative to each other.
  return c ? std::max(0, c->dstg_min_scheduling_interval) : 0;
}

// --- Step kinds ---

bool DstgSchedHelper::isInbound(cmStep* s) { return (flagsOf(s) & StepVars::DSTG_IN) != 0; }
bool DstgSchedHelper::isOutbound(cmStep* s) { return (flagsOf(s) & StepVars::DSTG_OUT) != 0; }
// The staging flags win: a step that carries the application flag together with an inbound or
// outbound flag is not an application step.
bool DstgSchedHelper::isApplication(cmStep* s) {
  return (flagsOf(s) & StepVars::DSTG_APPLICATION) != 0 && !isInbound(s) && !isOutbound(s);
}

bool DstgSchedHelper::hasStaging(Job* job) {
  for (cmStep* s : stepsOf(job))
    if (flagsOf(s) & (StepVars::DSTG_APPLICATION | StepVars::DSTG_IN | StepVars::DSTG_OUT)) return true;
  return false;
}

cmStep* DstgSchedHelper::getDstgInStep(Job* job) {
  // The inbound step counts only as the first step of the job; one further down is not found. The
  // outbound step, by contrast, is looked for at every position.
  std::vector<cmStep*> steps = stepsOf(job);
  return !steps.empty() && isInbound(steps.front()) ? steps.front() : nullptr;
}

cmStep* DstgSchedHelper::getDstgOutStep(Job* job) {
  for (cmStep* s : stepsOf(job))
    if (isOutbound(s)) return s;
  return nullptr;
}

cmStep* DstgSchedHelper::getDstgAppStep(Job* job) {
  // Picks the first application step that waits for nothing or just for inbound staging. An
  // application step that depends on another application step has level 2 and is passed over.
  for (cmStep* s : stepsOf(job))
    if (isApplication(s) && dependencyLevel(s) <= 1) return s;
  return nullptr;
}

int DstgSchedHelper::dependencyLevel(cmStep* s) {
  const std::vector<std::string> ids = idsOf(s->stepVars().rare.view().dstgDependency);
  // Level 0 means no dependency, 1 means that every id names an inbound step of the same job, and
  // 2 means anything else. One id that is unknown or names another kind of step is enough for 2,
  // so an inbound id followed by an application id gives 2.
  if (ids.empty()) return 0;
  std::vector<cmStep*> steps = stepsOf(s->job);
  for (const std::string& id : ids) {
    auto it = std::find_if(steps.begin(), steps.end(), [&](cmStep* o) { return id == o->id().data(); });
    if (it == steps.end() || !isInbound(*it)) return 2;
  }
  return 1;
}

bool DstgSchedHelper::dependsOn(cmStep* s, const string& id) {
  // Whole words are compared, so looking for "job.1" does not match "job.10" as a plain text
  // search would.
  for (const std::string& w : idsOf(s->stepVars().rare.view().dstgDependency))
    if (w == id.data()) return true;
  return false;
}

// Drops every occurrence of the id and joins the rest with single blanks: "a.0, a.1 a.2" without
// "a.1" becomes "a.0 a.2". When the id is absent the text is left untouched, separators included,
// and the result is false.
bool DstgSchedHelper::removeId(string& text, const string& id) {
  std::string kept;
  bool found = false;
  for (const std::string& w : idsOf(text)) {
    if (w == id.data()) {
      found = true;
      continue;
    }
    if (!kept.empty()) kept += ' ';
    kept += w;
  }
  if (found) text = kept.c_str();
  return found;
}

int DstgSchedHelper::dstgNode(cmStep* s) {
  // The master task's value decides as soon as one is met. Without a master task the first
  // non-negative value found is used, and a step with no tasks, or none with such a value, gives
  // 0.
  int first = -1;
  for (Node* n : nodesOf(s)) {
    ContextList<Task>::cursor_t c = nullptr;
    for (Task* t = n->tasks.list.next(c); t; t = n->tasks.list.next(c)) {
      if (t->type == Task::MASTER) return t->dstgNode;
      if (first < 0) first = t->dstgNode;
    }
  }
  return first < 0 ? 0 : first;
}

// --- The per-step decision ---

int DstgSchedHelper::checkScheduleDstgStep(Hard* hard, cmStep* step) {
  // The caller holds the step's write lock on entry and gets it back held on every return. On the
  // inbound path the lock is let go for a while, so anything read from the step before that may
  // have changed afterwards.
  static const char* const fn = "int DstgSchedHelper::checkScheduleDstgStep(cmStep*)";
  const char* id = step->id().data();
  if (atSubmit()) {
    dprintfx(D_FULLDEBUG, "DSTG: (%s) dstg_time is AT_SUBMIT\n", id);
    return SCHEDULE_ORDINARY;
  }
  dprintfx(D_FULLDEBUG, "DSTG: checkScheduleDstgStep() is looking at %s\n", id);

  if (isInbound(step)) {
    dprintfx(D_FULLDEBUG, "DSTG: %s is a inbound dstg step\n", id);
    cmStep* app = getDstgAppStep(step->job);
    if (app == nullptr) return SCHEDULE_ORDINARY;
    // One step lock at a time: the application step's window is placed under its own lock.
    app->get_ref(fn);
    // The step's own lock goes before the application step's is taken, so two threads working on
    // the same job cannot each hold one and wait for the other. The reference taken above keeps
    // the application step alive until its lock has been released again.
    Step::unlock(step, fn, __LINE__);
    Step::writeLock(app, fn, __LINE__);
    SchedWindowAllocation* w = scheduleDstgStep(hard, app);
    Step::unlock(app, fn, __LINE__);
    Step::writeLock(step, fn, __LINE__);
    app->rel_ref(fn);
    // Data is not staged in for an application step that has no planned start, so the inbound step
    // waits for a later attempt.
    if (w == nullptr) return NOTHING_NOW;
    const int mode = dstgNode(step);
    dprintfx(D_NEGOTIATE, "DSTG: %s dstgNode is %d\n", id, mode);
    // Modes 1 and 2 tie the staging to the application step's planned machines: 1 to the master
    // machine, 2 to all of them. A host list that is already there is kept. The step is passed as
    // the held one because its lock is back in this method's hands.
    if ((mode == 1 || mode == 2) && step->hostList.size() == 0 && w->window) {
      setHostListForStagingSteps(step, w->window);
      hard->create_vector_map(step);
    }
    // Its own window's hold (an earlier placement into the future) is no room of others'.
    delete findSchedWindowAllocationInResourceList(step);
    Accumulator* acc = hard->schedule_step(step, 0);
    if (hard->interruptPending()) {
      // An interrupt discards the plan even if schedule_step() returned one. The accumulator
      // belongs to this method, so each way out from here must delete it.
      delete acc;
      hard->fastpath_interrupted_step = true;
      dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 4 part I (after schedule_step, before "
                            "scheduleDstgStep/startDstgStep, for Dstg job.)\n");
      return NOTHING_NOW;
    }
    if (acc) {
      // startDstgStep() does not take over the accumulator, so it is deleted here whether or not
      // the start succeeded.
      const bool started = startDstgStep(hard, step, acc);
      delete acc;
      return started ? STARTED : NOTHING_NOW;
    }
    // There is no room now, so the inbound step gets a window of its own in the future. The
    // application step's earliest start is worked out from that window the next time it is looked
    // at.
    if (SchedWindowAllocation* own = scheduleDstgStep(hard, step)) {
      dprintfx(D_FULLDEBUG, "DSTG: Data staging step %s was scheduled in the future at %lld\n", id,
               ll(own->windowStart()));
    } else {
      dprintfx(D_FULLDEBUG, "DSTG: Data staging step %s could not be scheduled in the future\n", id);
      // The application step's hold is given back under its own lock, one step lock at a time.
      app->get_ref(fn);
      Step::unlock(step, fn, __LINE__);
      Step::writeLock(app, fn, __LINE__);
      // Just the allocation goes. The application step's SchedWindow stays in the list, so the
      // next scheduleDstgStep() recomputes it rather than creating a new one.
      delete findSchedWindowAllocationInResourceList(app);
      Step::unlock(app, fn, __LINE__);
      Step::writeLock(step, fn, __LINE__);
      app->rel_ref(fn);
    }
    return NOTHING_NOW;
  }

  // Application steps of level 2 do not enter here; they fall through to the ordinary answer
  // further down.
  if (isApplication(step) && dependencyLevel(step) <= 1) {
    dprintfx(D_NEGOTIATE, "DSTG: %s is an application step\n", id);
    cmStep* in = getDstgInStep(step->job);
    if (in == nullptr) {
      dprintfx(D_FULLDEBUG, "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n", id);
      return SCHEDULE_ORDINARY;
    }
    // startDstgStep() removes the window of a step it starts, so a missing inbound window can mean
    // started, finished or never planned. The state tells these cases apart.
    if (findSchedWindowInList(in) < 0) {
      dprintfx(D_FULLDEBUG, "DSTG: Current state of dstgIn Step %s is %s.\n", in->id().data(),
               Step::stateName(in->state));
      // The data is in place, so the application step needs no reserved future start and is
      // scheduled like any other step.
      if (in->state == Step::COMPLETED) {
        removeSchedWindowForStep(step);
        return SCHEDULE_ORDINARY;
      }
      // A dispatched inbound step is on its way to running.
      const bool running = in->state == Step::RUNNING || in->state == Step::PENDING || in->state == Step::STARTING;
      if (running) {
        if (findSchedWindowInList(step) >= 0) {
          SchedWindowAllocation* made = findSchedWindowAllocationInResourceList(step);
          // insertSchedWindowVirtualSpaces() marks the allocations it re-creates from stored
          // windows as entered. One without the mark was placed by scheduleDstgStep() and is left
          // alone. An entered or missing one is planned again, since the expected end of the
          // running inbound step moves.
          if (made && !made->entered) return NOTHING_NOW;
          scheduleDstgStep(hard, step);
          return SCHEDULED_IN_FUTURE;
        }
      } else {
        dprintfx(D_FULLDEBUG, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n", in->id().data(),
                 Step::stateName(in->state));
        // With the inbound step neither planned, under way nor completed, there is no time to plan
        // the application step against, so its window and hold are given up.
        removeSchedWindowForStep(step);
        return NOTHING_NOW;
      }
    }
    SchedWindow* w = findSchedWindow(step);
    // A placement stands as long as it does not begin before the inbound step is expected to end.
    // With a window at 4000 and an earliest start of 5000 the step is planned again; with a window
    // at 5000 or later it is kept.
    const bool placed = w && w->accumulator() && w->start_time >= getEarliestStartTime(step);
    if (placed) {
      dprintfx(D_FULLDEBUG, "DSTG: (%s) appstep has already been scheduled at %lld.\n", id, ll(w->start_time));
      w->rel_ref(fn);
      return SCHEDULED_IN_FUTURE;
    }
    if (w) w->rel_ref(fn);
    dprintfx(D_FULLDEBUG, "DSTG: (%s) appstep will be scheduled in the future.\n", id);
    scheduleDstgStep(hard, step);
    return SCHEDULED_IN_FUTURE;
  }

  if (!isOutbound(step)) {
    dprintfx(D_FULLDEBUG, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", id, step->stepVars().className.data());
    return SCHEDULE_ORDINARY;
  }

  dprintfx(D_NEGOTIATE, "DSTG: %s is an outbound data staging step\n", id);
  // An outbound step is either started now or left for a later attempt; it gets no window in the
  // future here.
  Accumulator* acc = hard->schedule_step(step, 0);
  if (hard->interruptPending()) {
    delete acc;
    hard->fastpath_interrupted_step = true;
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 4 part III (after schedule_step, before "
                          "startDstgStep, for Dstg job.)\n");
    return NOTHING_NOW;
  }
  if (acc == nullptr) return NOTHING_NOW;
  const bool started = startDstgStep(hard, step, acc);
  delete acc;
  return started ? STARTED : NOTHING_NOW;
}

// Finds or creates the step's window, gives it a fresh allocation and searches for a start. The
// result is null when no start is found. The window stays in the list either way, so being listed
// does not prove that a step is placed.
SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(Hard* hard, cmStep* step) {
  static const char* const fn = "SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(cmStep*)";
  const char* id = step->id().data();
  dprintfx(D_NEGOTIATE, "DSTG: Attempting to schedule %s\n", id);
  const int64_t T = getEarliestStartTime(step);
  SchedWindow* w = findSchedWindow(step);
  SchedWindowAllocation* alloc = nullptr;
  if (w == nullptr) {
    dprintfx(D_FULLDEBUG, "DSTG: Creating SchedWindow for %s with start time=%lld.\n", id, ll(T));
    w = new SchedWindow(step, T);
    // Matches the reference findSchedWindow() returns in the other case, so that the single
    // rel_ref() near the end fits both branches. The list takes its own reference on insertion.
    w->get_ref(fn);
    if (!insertSchedWindowInList(w, step))
      dprintfx(D_FULLDEBUG, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n", static_cast<void*>(w));
    alloc = new SchedWindowAllocation(w);
  } else {
    if (SchedWindowAllocation* old = findSchedWindowAllocationInResourceList(step)) {
      dprintfx(D_FULLDEBUG, "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%lld New time=%lld\n", id,
               ll(w->start_time), ll(T));
      // Left in the resource list, the old allocation would be met by the loop below and taken for
      // the window of another step.
      delete old;
    } else {
      dprintfx(D_FULLDEBUG,
               "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. Previous start time %lld; New "
               "Start time %lld\n",
               id, ll(w->start_time), ll(T));
    }
    alloc = new SchedWindowAllocation(w);
    // Windows of different jobs start together or at least the interval apart, so that the
    // staging of one does not crowd the start of another.
    const int64_t I = minSchedulingInterval();
    dprintfx(D_FULLDEBUG, "DSTG: dstg_min_scheduling_interval = %lld\n", ll(I));
    int64_t start = T;
    bool matched = false;
    if (cm* d = cm::thecm) {
      for (ResourceAllocation* a : d->resource_allocation_list) {
        auto* other = dynamic_cast<SchedWindowAllocation*>(a);
        if (other == nullptr || other == alloc) continue;
        const int64_t S = other->windowStart();
        dprintfx(D_FULLDEBUG, "DSTG: Found existing SchedWindowAllocation at = %lld\n", ll(S));
        // With T=1000 and I=300, a window at 800 lies too close before, so the start moves to
        // 1100. A window at 1200 lies too close after, so the start joins it at 1200. Windows at
        // exactly 700, 1000 or 1300 match neither test. The first match in list order decides.
        if (T - I < S && S < T) {
          start = addSaturating(S, I);
          dprintfx(D_NEGOTIATE, "DSTG: (%s) Requested start time: %lld; Modified by minInterval to: %lld\n", id, ll(T),
                   ll(start));
          matched = true;
          break;
        }
        if (T < S && S < addSaturating(T, I)) {
          start = S;
          dprintfx(D_FULLDEBUG, "DSTG: (%s) Requested start time: %lld; Moved to existing window at: %lld\n", id, ll(T),
                   ll(start));
          matched = true;
          break;
        }
      }
    }
    if (!matched) dprintfx(D_FULLDEBUG, "DSTG: Start time for new SchedWindowAllocation: %lld\n", ll(start));
    // The end stays the start plus the step's remaining run, wherever the start moved.
    w->start_time = start;
    w->end_time = addSaturating(start, step->expectedWallClockRemaining());
    // Window and allocation must carry the same start before computeNewStartTime() begins its
    // search.
    alloc->start_time = start;
  }
  if (alloc->computeNewStartTime(hard)) {
    alloc->recordUsage();
  } else {
    delete alloc;
    alloc = nullptr;
  }
  w->rel_ref(fn);
  // Runs on failure too, because the window is still listed; setQueryReport() looks it up again
  // and takes its own reference.
  setQueryReport(hard, step);
  return alloc;
}

bool DstgSchedHelper::startDstgStep(Hard* hard, cmStep* step, Accumulator* acc) {
  dprintfx(D_NEGOTIATE, "DSTG: Attempting to start %s\n", step->id().data());
  VirtualSpaceTable* vs = virtual_spaces();
  SavedSpaceWindow saved;
  vs->current = 0;
  // A hold of its window's placement goes first: the start plans the step anew.
  delete findSchedWindowAllocationInResourceList(step);
  // On failure the step's future hold is already gone but its window is still listed, so a later
  // attempt can plan it again.
  if (hard->virtual_assign_step(step, acc) != 0) return false;
  setSpaceWindow(0, hard->computeLastInterferingVirtualSpace(step));
  JobStartPreemptCollection::instance()->addStartingCMStep(step);
  // Removing the window is also a signal: once the inbound step has none, checkScheduleDstgStep()
  // judges the application step by the inbound step's state instead.
  removeSchedWindowForStep(step);
  return true;
}

int64_t DstgSchedHelper::getEarliestStartTime(cmStep* step) {
  const int64_t now = cmModel::now();
  int64_t t = now;
  cmStep* in = isInbound(step) ? nullptr : getDstgInStep(step->job);
  // Until the inbound step has completed, the earliest start is its expected end. With now=1000
  // and its window at 1500, the end is reckoned from 1500; with no window, or one at 900, from
  // 1000. An inbound step itself may start now.
  if (in && in->state != Step::COMPLETED) {
    SchedWindow* w = findSchedWindow(in);
    t = w && w->start_time > now ? in->expectedEndTime(w->start_time) : in->expectedEndTime(now);
    if (w) w->rel_ref("getEarliestStartTime");
  }
  dprintfx(D_FULLDEBUG, "DSTG: (%s)Earliest Start Time=%lld\n", step->id().data(), ll(t));
  return t;
}

void DstgSchedHelper::setQueryReport(Hard* hard, cmStep* step) {
  SchedWindow* w = findSchedWindow(step);
  if (w == nullptr) return;
  hard->setConsideredAt(step, w->considered_at);
  string first, second;
  if (isInbound(step)) {
    cmStep* app = getDstgAppStep(step->job);
    dprintfToBuf(first, 3, "This step is an inbound data staging step. It can only be scheduled after (%s) can be scheduled.\n",
                 app ? app->id().data() : "");
  } else if (isApplication(step) && dependencyLevel(step) <= 1) {
    cmStep* in = getDstgInStep(step->job);
    dprintfToBuf(first, 3, "This application step is dependent on completion of the inbound data staging step %s.\n",
                 in ? in->id().data() : "");
  }
  dprintfToBuf(second, 3, "This step has been scheduled to start at %s.\n", timeText(w->start_time).data());
  hard->setQueryMessage(step, first, true);
  hard->setQueryMessage(step, second, false);
  w->rel_ref("setQueryReport");
}

void DstgSchedHelper::insertSchedWindowVirtualSpaces(Hard* hard, cmStep* step, int64_t from, int64_t to) {
  static const char* const fn = "void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, time_t, time_t)";
  // The windows are collected under the list lock and handled after its release, because handling
  // them waits for step locks. The reference on each keeps it alive in between. Both bounds are
  // exclusive: from 1000 to 2000 takes a window at 1500 but neither 1000 nor 2000.
  std::vector<SchedWindow*> due;
  lock_read(list_lock_, fn, kListLock);
  for (SchedWindow* w : windows_)
    if (w->step && from < w->start_time && w->start_time < to) {
      w->get_ref(fn);
      due.push_back(w);
    }
  lock_release(list_lock_, fn, kListLock);
  for (SchedWindow* w : due) {
    cmStep* owner = w->step;
    // The window's step is held for its hold (the searched step already is).
    const bool lock = owner && owner != step;
    if (owner) owner->get_ref(fn);
    if (lock) Step::writeLock(owner, fn, __LINE__);
    // Checked again under the step's lock, since the window may have been detached from its step
    // in the meantime. A step that already has an allocation is skipped, or its machines would be
    // held twice.
    if (owner && w->step == owner && findSchedWindowAllocationInResourceList(owner) == nullptr) {
      auto* a = new SchedWindowAllocation(w);
      a->entered = true;
      a->virtual_space = hard->addVirtualSpace(w->start_time);
      // Allocations in the future use spaces above 0, which is also what
      // findSchedWindowAllocationInResourceList() looks for. Without such a space the allocation
      // is dropped and the window remains as it was.
      if (a->virtual_space > 0) {
        a->start_time = w->start_time;
        // The placement stored in the window is held again as it stands; no new start is searched
        // for.
        a->holdPlacement(hard, w->accumulator());
        a->recordUsage();
      } else {
        a->virtual_space = -1;
        delete a;
      }
    }
    if (lock) Step::unlock(owner, fn, __LINE__);
    if (owner) owner->rel_ref(fn);
    w->rel_ref(fn);
  }
}

// --- The window list ---

SchedWindow* DstgSchedHelper::findSchedWindow(cmStep* step) {
  static const char* const fn = "SchedWindow* DstgSchedHelper::findSchedWindow(cmStep*)";
  SchedWindow* found = nullptr;
  lock_read(list_lock_, fn, kListLock);
  for (SchedWindow* w : windows_)
    if (w->step == step) {
      found = w;
      // Taken while the list is still locked, so that a removal cannot drop the last reference
      // first. The caller must give it back with rel_ref().
      found->get_ref(fn);
      break;
    }
  lock_release(list_lock_, fn, kListLock);
  return found;
}

// The index is valid just for the moment of the call, as a removal moves the last window into the
// gap. Use it to test for presence, with -1 meaning none.
int DstgSchedHelper::findSchedWindowInList(cmStep* step) {
  static const char* const fn = "int DstgSchedHelper::findSchedWindowInList(cmStep*)";
  int at = -1;
  lock_read(list_lock_, fn, kListLock);
  for (size_t k = 0; k < windows_.size(); ++k)
    if (windows_[k]->step == step) {
      at = static_cast<int>(k);
      break;
    }
  lock_release(list_lock_, fn, kListLock);
  return at;
}

int DstgSchedHelper::insertSchedWindowInList(SchedWindow* window, cmStep* step) {
  static const char* const fn = "int DstgSchedHelper::insertSchedWindowInList(SchedWindow*, cmStep*)";
  lock_write(list_lock_, fn, kListLock);
  // Search and insertion share one write lock, so two threads cannot both add a window for the
  // same step. The result is 1 when the window was added and 0 when the step already had one.
  const bool has = std::any_of(windows_.begin(), windows_.end(), [&](SchedWindow* w) { return w->step == step; });
  if (!has) {
    window->get_ref(fn);
    windows_.push_back(window);
  }
  lock_release(list_lock_, fn, kListLock);
  return has ? 0 : 1;
}

int DstgSchedHelper::removeSchedWindowInList(cmStep* step) {
  static const char* const fn = "int DstgSchedHelper::removeSchedWindowInList(cmStep*)";
  SchedWindow* removed = nullptr;
  // Found and taken out under one hold of the lock: no other change can slip in between.
  lock_write(list_lock_, fn, kListLock);
  for (size_t k = 0; k < windows_.size(); ++k)
    if (windows_[k]->step == step) {
      dprintfx(D_FULLDEBUG, "DSTG: Removing schedwindow for %s\n", step->id().data());
      removed = windows_[k];
      // Order in the list carries no meaning, so the last window fills the gap: removing A from A,
      // B, C leaves C, B. The loop must stop after this, as the list has changed under the index.
      windows_[k] = windows_.back();
      windows_.pop_back();
      break;
    }
  lock_release(list_lock_, fn, kListLock);
  if (removed == nullptr) return 0;
  // The window lets its step go now; an allocation still pointing at it keeps it alive.
  removed->unassignStep();
  // Gives back the reference that insertSchedWindowInList() took for the list.
  removed->rel_ref(fn);
  return 1;
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep* step) {
  // The allocation must go first: it is found through its window's step, and removing the window
  // clears that link.
  delete findSchedWindowAllocationInResourceList(step);
  // Read before the removal, which detaches the window from the step. Removing a window the step
  // never had is normal and is not reported.
  const bool had = step->sched_window != nullptr;
  if (!removeSchedWindowInList(step) && had)
    dprintfx(D_FULLDEBUG, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n",
             static_cast<void*>(step->sched_window));
}

SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* step) {
  cm* d = cm::thecm;
  if (d == nullptr) return nullptr;
  // The pointer returned is borrowed from the resource list, and callers may delete it directly,
  // since deleting null does nothing. Allocations without a future space are passed over.
  for (ResourceAllocation* a : d->resource_allocation_list)
    if (auto* w = dynamic_cast<SchedWindowAllocation*>(a))
      if (w->virtual_space > 0 && w->window && w->window->step == step) return w;
  return nullptr;
}

int DstgSchedHelper::removeAllSchedWindows() {
  static const char* const fn = "int DstgSchedHelper::removeAllSchedWindows()";
  std::vector<SchedWindow*> all;
  lock_write(list_lock_, fn, kListLock);
  // The swap empties the list in one step under the lock, and the windows are then detached and
  // released without it.
  all.swap(windows_);
  lock_release(list_lock_, fn, kListLock);
  for (size_t k = 0; k < all.size(); ++k) {
    SchedWindow* w = all[k];
    if (w->step)
      dprintfx(D_FULLDEBUG, "DSTG: Removing SW[%d]: (%p;%s;%lld;%lld)\n", static_cast<int>(k), static_cast<void*>(w),
               w->name.data(), ll(w->start_time), ll(w->end_time));
    w->unassignStep();
    w->rel_ref(fn);
  }
  // This is what the list holds afterwards, not the number of windows removed.
  return static_cast<int>(windows_.size());
}

int DstgSchedHelper::countOfSchedWindows() {
  static const char* const fn = "int DstgSchedHelper::countOfSchedWindows()";
  lock_read(list_lock_, fn, kListLock);
  const int n = static_cast<int>(windows_.size());
  lock_release(list_lock_, fn, kListLock);
  return n;
}

// --- Host lists ---

void DstgSchedHelper::setHostListForStagingSteps(cmStep* held, SchedWindow* window) {
  static const char* const fn = "void DstgSchedHelper::setHostListForStagingSteps(cmStep*, SchedWindow*)";
  cmStep* ws = window ? window->step : nullptr;
  // The window's step names the job, with the held step as fallback. If there is neither, the job
  // is null and the three lookups below return null.
  Job* job = ws ? ws->job : (held ? held->job : nullptr);
  cmStep* in = getDstgInStep(job);
  cmStep* out = getDstgOutStep(job);
  cmStep* app = getDstgAppStep(job);
  if (in == nullptr && out == nullptr) {
    dprintfx(D_NEGOTIATE, "DSTG: ERROR Inbound and outbound staging steps for %s not found", held ? held->id().data() : "");
    return;
  }
  Accumulator* acc = window ? window->accumulator() : nullptr;
  if (acc == nullptr || app == nullptr) {
    dprintfx(D_NEGOTIATE, "DSTG: ERROR Accumulator for %s not found", ws ? ws->id().data() : "");
    return;
  }

  // The application step's planned machines, node by node, with each node's tasks per machine.
  struct Pair {
    string host;
    int tasks;
  };
  std::vector<Pair> pairs;
  std::vector<int> perNode;
  // Worked out before any list is changed, because the additions below would alter the answer.
  const bool byNodes = app->hostList.size() == 0 && app->taskGeometryCount() == 0;
  if (app->stepVars().blocking == 0) {
    std::vector<Node*> nodes = nodesOf(app);
    // Run list i belongs to node i, so the walk stops at whichever ends first, the nodes or the
    // accumulator's entries.
    for (size_t i = 0; i < nodes.size() && static_cast<int>(i) < acc->entries; ++i) {
      int count = 0;
      UiLink<Machine_Allocation>* at = nullptr;
      for (Machine_Allocation* m = acc->runlist[i].next(at); m; m = acc->runlist[i].next(at)) {
        if (m->machine == nullptr) continue;
        pairs.push_back({m->machine->name(), std::max(1, nodes[i]->initiatorCount(0))});
        ++count;
      }
      perNode.push_back(count);
    }
  }
  if (pairs.empty()) {
    // Placed by packing or blocking: there is no master machine to stage on.
    dprintfx(D_FULLDEBUG, "DSTG: %s is placed by packing or blocking: the staging steps' host lists stay as they are\n",
             app->id().data());
    return;
  }
  const string master = pairs.front().host;
  dprintfx(D_FULLDEBUG, "DSTG: Master machine name is %s\n", master.data());

  {
    StepWrite lock(app, held, fn);
    if (byNodes) {
      // The host-list placement gives each node one machine: only a step with one machine
      // per node can be pinned that way.
      const bool pinnable = std::all_of(perNode.begin(), perNode.end(), [](int n) { return n == 1; });
      // Counts of 1, 1, 1 are pinned, while 2, 1 is not. In the second case the application step
      // keeps its empty host list, but the staging steps below still get the planned machines.
      if (pinnable) {
        for (size_t k = 0; k < pairs.size(); ++k) {
          dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s at index %d\n", pairs[k].host.data(),
                   app->id().data(), static_cast<int>(k));
          app->addHostList(pairs[k].host.data(), static_cast<int>(k));
        }
        app->expandHostList();
        app->recreate_step_vector = 1;
      }
    } else if (app->taskGeometryCount() > 0 && app->hostList.size() == 0) {
      app->saveTaskGeometry();
      for (size_t k = 0; k < pairs.size(); ++k) app->addHostList(pairs[k].host.data(), static_cast<int>(k));
      int k = 0;
      for (Node* n : nodesOf(app)) {
        dprintfx(D_FULLDEBUG, "DSTG: %s Setting node[%d] to hostListIndex[%d]\n", app->id().data(), k, k);
        n->hostIndex = k++;
      }
      app->recreate_step_vector = 1;
    }
  }

  // A missing staging step is skipped, and so is one that already has a host list, so the first
  // list given to it stays in force.
  for (cmStep* staging : {in, out}) {
    if (staging == nullptr || staging->hostList.size() != 0) continue;
    StepWrite lock(staging, held, fn);
    // Mode 1 needs just the first planned machine. Any other mode gets all planned machines in
    // node order.
    if (dstgNode(staging) == 1) {
      dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist to run master task of %s\n", master.data(),
               staging->id().data());
      staging->addHostList(master.data(), 0);
    } else {
      for (size_t k = 0; k < pairs.size(); ++k) {
        dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s\n", pairs[k].host.data(), staging->id().data());
        staging->addHostList(pairs[k].host.data(), static_cast<int>(k));
      }
    }
    indexHostList(staging);
  }
}

void DstgSchedHelper::indexHostList(cmStep* s) {
  // Node k runs on entry k, as the host-list placement reads it; a node past the list's end
  // names none and is refused with its reason.
  int k = 0;
  for (Node* n : nodesOf(s)) {
    // An index that is already set is kept, though its node still uses up a position. Three nodes
    // and two hosts give the indexes 0 and 1 and leave the third negative.
    if (n->hostIndex < 0 && k < s->hostList.size()) n->hostIndex = k;
    ++k;
  }
  s->recreate_step_vector = 1;
}

// --- Dependencies ---

int DstgSchedHelper::evaluateDstgDependency(cmStep* step) {
  if (!isInbound(step) && !isOutbound(step) && !isApplication(step)) return 1;
  // Ids of ended steps must be cleared first, or they would still count as open below.
  verifyDstgDependencies(step);
  string text = step->stepVars().rare.view().dstgDependency;
  text.strip();
  const bool open = text.length() > 0;
  // Stays 1 for an inbound step, which waits for nothing. For an application step with just its
  // inbound id open, the answer is 0 when staging at submit and 1 when staging just in time. An
  // outbound step needs an empty text.
  int ready = 1;
  if (isApplication(step)) {
    // Just in time, a step that waits only for its inbound step is planned through windows.
    ready = atSubmit() ? !open : (!open || dependencyLevel(step) <= 1);
  } else if (isOutbound(step)) {
    ready = !open;
  }
  // This merely reports a step counted as queued although it still has to wait; the answer is not
  // changed.
  if (!ready && (step->step_flags & cmStep::COUNTED_QUEUED))
    dprintfx(D_ALWAYS, "Unresolved dependent step %s was queued.\n", step->id().data());
  return ready;
}

void DstgSchedHelper::verifyDstgDependencies(cmStep* step) {
  if (isInbound(step)) return;
  for (cmStep* other : stepsOf(step->job)) {
    if (other == step || !endedForGood(other->state)) continue;
    dprintfx(D_FULLDEBUG, "DSTG: removing %s from dstg dependencies of %s\n", other->id().data(), step->id().data());
    if (StepVarsRare* r = step->stepVars().rare.find()) removeId(r->dstgDependency, other->id());
  }
}

int DstgSchedHelper::removeDstgDependency(StepQueues& queues, cmStep* step, cmStep* ended) {
  StepVarsRare* r = step->stepVars().rare.find();
  // Nothing further happens when the id was not in the text, so a step cannot be readmitted by the
  // end of a step it never waited for. It is readmitted when its last id goes, and not before.
  if (r == nullptr || !removeId(r->dstgDependency, ended->id())) return 0;
  string text = r->dstgDependency;
  text.strip();
  // A step already on its class queues (planned through windows) stays where it is.
  if (text.length() == 0 && !gone(step->state) && queues.inNotQueued(step)) queues.readmit(step);
  return 0;
}

int DstgSchedHelper::checkDstgDependentSteps(StepQueues& queues, cmStep* step) {
  // No step of the job waits for the outbound one, so its end releases nothing.
  if (isOutbound(step)) return 1;
  Job* job = step->job;
  const string owner = job ? job->credential().userName : string();
  if (isInbound(step)) {
    // A good end frees the waiting steps and a bad one terminates them. In other states, such as
    // running, the dependents are left alone.
    if (step->state == Step::COMPLETED) {
      for (cmStep* other : stepsOf(job))
        if (other != step) removeDstgDependency(queues, other, step);
    } else if (step->state == Step::REJECTED || gone(step->state)) {
      // The data is not there: every step that waits for it goes. Collected first, so the
      // removals cannot change the walk.
      std::vector<cmStep*> dependents;
      for (cmStep* other : stepsOf(job))
        if (other != step && dependsOn(other, step->id()) && !gone(other->state) && other->state != Step::REMOVE_PENDING &&
            other->state != Step::COMPLETED)
          dependents.push_back(other);
      for (cmStep* other : dependents) {
        dprintfx(D_FULLDEBUG, "DSTG: %s is removed: its inbound data staging step %s is %s\n", other->id().data(),
                 step->id().data(), Step::stateName(step->state));
        queues.terminate(other, owner, 0);
      }
    }
    // Done after the dependents are handled and whatever state the inbound step is in.
    if (findSchedWindowInList(step) >= 0) removeSchedWindowForStep(step);
    return 1;
  }
  // In the states listed here the outbound step keeps waiting and the window stays. All others go
  // on below, so a removed or canceled application step releases the outbound step just as a
  // completed one does.
  switch (step->state) {
    case Step::IDLE:
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING:
    case Step::REJECTED:
    case Step::VACATED:
    case Step::HOLD:
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING: return 1;  // it runs (again)
    default: break;
  }
  dprintfx(D_FULLDEBUG, "DSTG: %s state is %s. Removing dependency of outbound step\n", step->id().data(),
           Step::stateName(step->state));
  // Other application steps may still be named in the outbound step's text; it becomes ready when
  // the last of them has been taken out.
  if (cmStep* out = getDstgOutStep(job)) removeDstgDependency(queues, out, step);
  if (findSchedWindowInList(step) >= 0) removeSchedWindowForStep(step);
  return 1;
}
