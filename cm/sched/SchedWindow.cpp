// Data-staging schedule windows and their allocations on the backfill time line.
#include "cm/sched/SchedWindow.h"

#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TrackerWalks.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

// --- SchedWindow ---

SchedWindow::SchedWindow() {
  const int64_t now = cmModel::now();
  start_time = end_time = created = considered_at = now;
}

SchedWindow::SchedWindow(cmStep* s) : SchedWindow() { assignStep(s); }

SchedWindow::SchedWindow(cmStep* s, int64_t start) : SchedWindow() {
  assignStep(s);
  start_time = start;
  // A start of 1000 with 600 remaining gives an end of 1600; the saturating sum keeps a huge
  // remaining time from wrapping round to an end before the start.
  end_time = addSaturating(start, s ? s->expectedWallClockRemaining() : 0);
}

SchedWindow::~SchedWindow() { unassignStep(); }

void SchedWindow::AccumulatorDelete::operator()(Accumulator* a) const { delete a; }

void SchedWindow::setAccumulator(Accumulator* acc) { accumulator_.reset(acc); }

// A new window counts 0 references, so its creator must take one.
int SchedWindow::get_ref(const char* label) {
  (void)label;
  lock_.p();
  const int n = ++ref_count_;
  lock_.v();
  return n;
}

int SchedWindow::rel_ref(const char* label) {
  lock_.p();
  const int n = --ref_count_;
  // The lock is a member of the window, so it must be released before the delete; the result comes
  // from the local n because the window may be gone by then.
  lock_.v();
  if (n < 0) ZQEXCEPT("SchedWindow %s: reference count below zero (%s).", name.data(), label ? label : "");
  if (n == 0) delete this;
  return n;
}

int SchedWindow::assignStep(cmStep* s) {
  if (s == nullptr) return 0;
  if (step) {
    dprintfx(D_NEGOTIATE,
             "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already assigned to this window.\n",
             s->id().data(), name.data(), step->id().data());
    return 0;
  }
  s->get_ref("SchedWindow::assignStep");
  step = s;
  name = s->id();
  // Overwrites any window the step already had, which is why unassignStep clears this pointer only
  // when it still names its own window.
  s->sched_window = this;
  return 1;
}

int SchedWindow::unassignStep() {
  if (step == nullptr) return 0;
  cmStep* s = step;
  name = "No Name";
  if (s->sched_window == this) s->sched_window = nullptr;
  step = nullptr;
  s->rel_ref("SchedWindow::assignStep");
  return 1;
}

// --- SchedWindowAllocation ---

SchedWindowAllocation::SchedWindowAllocation(cmStep* s, int64_t windowStart, int64_t end, bool hasWindow)
    : step(s), window_start_(windowStart), end_(end), has_window_(hasWindow) {
  start_time = windowStart;
  step->get_ref("SchedWindowAllocation");
}

SchedWindowAllocation::SchedWindowAllocation(SchedWindow* w)
    : step(w->step), window(w), window_start_(w->start_time), end_(w->end_time), has_window_(true) {
  w->get_ref("SchedWindowAllocation");
  start_time = w->start_time;
  if (step) step->get_ref("SchedWindowAllocation");
}

SchedWindowAllocation::~SchedWindowAllocation() {
  removeUsage();
  if (window) window->rel_ref("SchedWindowAllocation");
  if (step) step->rel_ref("SchedWindowAllocation");
}

// A linked window is read live, so a change of its times shows here at once; the stored copies
// answer only when no window is linked.
int64_t SchedWindowAllocation::windowStart() const { return window ? window->start_time : window_start_; }

int64_t SchedWindowAllocation::expectedEndTime() { return window ? window->end_time : end_; }

void SchedWindowAllocation::dropWindow() {
  if (window) {
    // The times are copied before the reference goes, as the release may delete the window and
    // both time queries then answer from the copies.
    window_start_ = window->start_time;
    end_ = window->end_time;
    window->rel_ref("SchedWindowAllocation");
    window = nullptr;
  }
  has_window_ = false;
}

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer() {
  return new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime(), TERMINATE);
}

// Refreshes a stale vector map, puts the allocation's virtual space at the search start, searches
// for machines there and plans the result through holdPlacement. Returns 1 once a placement is
// found, even if it could not be planned. After a failed search the space stays with the
// allocation, so a later call moves it instead of adding another.
int SchedWindowAllocation::computeNewStartTime(Hard* hard) {
  cmStep* s = step;
  if (s == nullptr || hard == nullptr) return 0;
  const char* id = s->id().data();
  VirtualSpaceTable* vs = virtual_spaces();
  // A map made in the same second as the last domain change counts as stale, because the order of
  // the two cannot be told: times 500 and 500 lead to a rebuild.
  if (s->state == Step::IDLE &&
      (s->step_vector.empty() || cmMachine::machineCount() > s->map_machine_number || s->recreate_step_vector > 0 ||
       s->vector_map_time <= hard->domain_changed_time.load()))
    hard->create_vector_map(s);
  // A window whose time has come is searched just after V0: a space never begins before it.
  const int64_t start = std::max(hasWindow() ? windowStart() : cmModel::now(), addSaturating(vs->timeOf(0), 1));
  dprintfx(D_NEGOTIATE, "DSTG: (%s) searchStartTime=%lld\n", id, ll(start));
  SavedSpaceWindow saved;
  if (virtual_space < 1) {
    dprintfx(D_FULLDEBUG, "DSTG: Calling addVirtualSpace %lld for step %s. Now=%lld\n", ll(start), id,
             ll(cmModel::now()));
    virtual_space = hard->addVirtualSpace(start);
    if (virtual_space < 1) {
      dprintfx(D_ALWAYS, "DSTG: addVirtualSpace could not create a virtual space at %lld for step %s. Now=%lld\n",
               ll(start), id, ll(vs->timeOf(0)));
      virtual_space = -1;
      return 0;
    }
  }
  // With V0 at 1000 and a window start of 900 the search start is 1001, so a space left at 900
  // from an earlier call is moved there.
  if (vs->timeOf(0) >= vs->timeOf(virtual_space) || vs->timeOf(virtual_space) != start) {
    dprintfx(D_FULLDEBUG, "DSTG: (%s)Start time=%lld; current time=%lld; Moving virtual space to new time\n", id,
             ll(vs->timeOf(virtual_space)), ll(vs->timeOf(0)));
    const int moved = hard->moveVirtualSpace(virtual_space, start);
    if (moved > 0) virtual_space = moved;
  }
  // Read from the table because a refused move leaves the space at its old time.
  start_time = vs->timeOf(virtual_space);
  dprintfx(D_NEGOTIATE, "DSTG: %s will be scheduled in V%d at %lld\n", id, virtual_space, ll(start_time));
  setSpaceWindow(virtual_space, virtual_space);
  Accumulator* acc = hard->schedule_step(s, 0);
  // An interrupted search gives up even a placement it found; with acc null the code below takes
  // the failure return before anything is planned.
  if (acc && hard->interruptPending()) {
    delete acc;
    acc = nullptr;
    hard->fastpath_interrupted_step = true;
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 4 part II (after schedule_step, for "
                          "Dstg job.)\n");
  }
  if (acc == nullptr) {
    dprintfx(D_ALWAYS, "DSTG: Unable to schedule step %s at %lld; Now=%lld\n", id, ll(start), ll(vs->timeOf(0)));
    return 0;
  }
  // Must precede the next step, which either hands the accumulator to the window or frees it.
  holdPlacement(hard, acc);
  if (window) window->setAccumulator(acc);
  else delete acc;
  // A staging step planned into the future stages where that plan put it. Only a step whose
  // list is still empty: a list of the user's, or one set before, stays as it is.
  const bool staging = (s->stepVars().flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
  if (window && window->accumulator() && staging && s->hostList.size() == 0 &&
      (DstgSchedHelper::dstgNode(s) == 1 || DstgSchedHelper::dstgNode(s) == 2)) {
    Accumulator* a = window->accumulator();
    for (int i = 0; i < a->entries; ++i) {
      UiLink<Machine_Allocation>* at = nullptr;
      for (Machine_Allocation* m = a->runlist[static_cast<size_t>(i)].next(at); m;
           m = a->runlist[static_cast<size_t>(i)].next(at))
        if (m->machine) s->addHostList(m->machine->name().data());
    }
    DstgSchedHelper::indexHostList(s);
  }
  dprintfx(D_NEGOTIATE, "DSTG: Scheduled step %s at %lld in V%d; Time at V0 is %lld\n", id, ll(start_time),
           virtual_space, ll(vs->timeOf(0)));
  return 1;
}

void SchedWindowAllocation::recordUsage() {
  if (recorded_) return;
  cm* d = cm::thecm;
  if (d == nullptr) return;
  ClusterAvailabilityVSpace* space = d->getClusterAvailabilityVSpace();
  d->resource_allocation_list.push_back(this);
  // The machines are remembered here so that removeUsage visits the same ones, whatever the step's
  // nodes list by then.
  if (step) machines_ = tracker::machinesInNodeOrder(step);
  for (cmMachine* m : machines_) m->sched_window_allocations.push_back(this);
  if (space) space->addResourceContainer(createResourceUpdatingContainer());
  recorded_ = true;
}

void SchedWindowAllocation::holdPlacement(Hard* hard, Accumulator* acc) {
  cmStep* s = step;
  if (held_ || s == nullptr || hard == nullptr || acc == nullptr || virtual_space < 1 ||
      virtual_space >= virtual_spaces()->count || s->state != Step::IDLE || s->isCoscheduled())
    return;
  SavedSpaceWindow saved;
  setSpaceWindow(virtual_space, virtual_space);
  // A refusal leaves held_ false, so releasePlacement will not give back resources that were never
  // taken.
  if (hard->virtual_assign_step(s, acc) != 0) {
    dprintfx(D_NEGOTIATE, "DSTG: the placement of %s in its window could not be planned\n", s->id().data());
    return;
  }
  held_ = true;
  // The window grows from the starting space to the last one before the step's expected end. With
  // V1 at 1200, V2 at 1500 and V3 at 2000, a step starting in V1 and running 600 ends at 1800, so
  // V1 and V2 lose the resources and V3 does not.
  setSpaceWindow(virtual_space, hard->computeLastInterferingVirtualSpace(s));
  PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
  PreemptResourcesTracker::decreaseVirtualResourcesBy(s, PreemptResourcesTracker::_backfill_preempt_method(TERMINATE),
                                                      false);
  PreemptResourcesTracker::unlockMachinesOf(s);
}

void SchedWindowAllocation::releasePlacement() {
  if (!held_) return;
  held_ = false;
  cmStep* s = step;
  cm* d = cm::thecm;
  Hard* hard = d ? dynamic_cast<Hard*>(d->scheduler) : nullptr;
  if (hard && virtual_space > 0 && virtual_space < virtual_spaces()->count) {
    SavedSpaceWindow saved;
    // The single-space window comes first because the last interfering space is worked out from
    // the current one, as in holdPlacement.
    setSpaceWindow(virtual_space, virtual_space);
    setSpaceWindow(virtual_space, hard->computeLastInterferingVirtualSpace(s));
    PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
    PreemptResourcesTracker::increaseVirtualResourcesBy(s, PreemptResourcesTracker::_backfill_preempt_method(TERMINATE),
                                                        false);
    PreemptResourcesTracker::unlockMachinesOf(s);
  }
  // Follows the increase, which needs the machines still assigned to the step; it also runs when
  // there is no scheduler or space to give anything back to.
  Hard::virtual_unassign_single_step(s);
}

// Undoes holdPlacement and recordUsage, resetting each mark on the way so that a second call, such
// as the destructor's, finds nothing left to do.
void SchedWindowAllocation::removeUsage() {
  releasePlacement();
  for (cmMachine* m : machines_) {
    auto& mine = m->sched_window_allocations;
    mine.erase(std::remove(mine.begin(), mine.end(), this), mine.end());
  }
  machines_.clear();
  cm* d = cm::thecm;
  if (d && recorded_) {
    auto& list = d->resource_allocation_list;
    list.erase(std::remove(list.begin(), list.end(), static_cast<ResourceAllocation*>(this)), list.end());
    ClusterAvailabilityVSpace* space = d->findClusterAvailabilityVSpace();
    const int k = space ? space->findSchedWindowAllocationContainer(this) : -1;
    if (k >= 0) space->removeResourceContainer(k);
  }
  recorded_ = false;
  if (virtual_space > 0) {
    Hard* hard = d ? dynamic_cast<Hard*>(d->scheduler) : nullptr;
    // Another allocation may begin in the same space, so it goes only when empty; this one has
    // already left the allocation list.
    if (hard && virtual_space < virtual_spaces()->count && hard->isEmptyVirtualSpace(virtual_space))
      hard->removeVirtualSpace(virtual_space);
    virtual_space = -1;
  }
}
