/*
 * Holds back steps that are due to start until the steps in their way are gone, then dispatches
 * their start or resume orders. A waiting step has a container in starting_, a step it waits for
 * has one in pending_, and the two point at each other through list positions. Adding a starter
 * builds these links, orders the preemptions and charges a claim on resources; the start, preempt
 * and terminate handlers then undo links and dispatch starters that nothing holds any longer. A
 * claim is given back before its starter's direct links change, because its size depends on them.
 */
#include "cm/sched/JobStartPreemptCollection.h"

#include <algorithm>
#include <mutex>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxStart.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepAccounting.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/DstgSchedHelper.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "cm/trans/StepOrders.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace {

const char* const kCollection = "JobStartPreemptCollection";
// Who the system's preemptions act as.
const char* const kSystemUser = "Zorqen";

const char* idOf(cmStep* s) { return s ? s->id().data() : "(null)"; }

bool oneOf(int state, std::initializer_list<int> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

cm* daemon() { return cm::thecm; }

// The preempt order of a suspend (StepQueues::suspend), with a cycle asked for. The caller
// holds the step written and "Update Queues".
void suspend(cmStep* s) {
  cm* d = daemon();
  if (d == nullptr) return;
  d->cycle_requested = 1;
  d->stepQueues().suspend(s);
}

bool scaleAcross(cmStep* s) { return (s->stepVars().flags & StepVars::SCALE_ACROSS) != 0; }

// The cycle's time line wraps a starting container in an entry of its own: it goes before the
// container does, or a later search of the cycle walks into freed memory. missing names the
// caller for the trace of an entry that is not there (none: no trace).
void dropFromCycleSpace(cmStep* step, const char* missing) {
  cm* d = daemon();
  ClusterAvailabilityVSpace* space = d ? d->findClusterAvailabilityVSpace() : nullptr;
  if (space == nullptr) return;
  int k = space->findStartingCMStepContainer(step);
  // Only the first search is traced as a miss; running out of entries after a removal is the
  // normal end of the loop.
  if (k < 0 && missing) dprintfx(D_ALWAYS, "ERROR: %s did not find %s in CAS\n", missing, idOf(step));
  // The search is repeated after each removal, so the loop ends only when no entry of the step is
  // left and an index from before a removal is never used again.
  for (; k >= 0; k = space->findStartingCMStepContainer(step)) {
    space->removeResourceContainer(k);
    dprintfx(D_FULLDEBUG, "BF PR: %s (s) removed from CAS\n", idOf(step));
  }
}

}  // namespace

// --- Containers ---

bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a,
                                   const PreemptPendingCMStepContainer* b) const {
  // Orders containers by the address of their step alone, so two containers of one step are equal:
  // pending_ can hold just one per step, and a throwaway key finds it. std::less is used because a
  // plain < on unrelated pointers has no guaranteed order.
  return std::less<const cmStep*>()(a->step, b->step);
}

// Takes a reference on the step that the destructor gives back, so the step outlives its
// container. The creation time is what removeStuckStartingCMSteps measures against.
StartingCMStepContainer::StartingCMStepContainer(JobStartPreemptCollection* o, cmStep* s, int m, int64_t c)
    : owner(o), step(s), method(m), created(c) {
  step->get_ref("StartingCMStepContainer");
}

StartingCMStepContainer::~StartingCMStepContainer() { step->rel_ref("StartingCMStepContainer"); }

int StartingCMStepContainer::isIndependent() {
  // Only an idle step can be started and only a preempted one resumed. In any other state the step
  // is not independent, even when both dependency lists are empty.
  if (step->state != Step::IDLE && step->state != Step::PREEMPTED) return 0;
  // A scale-across step waits for its clusters, which this negotiator does not track: its
  // own dependencies decide as for any other step.
  return isIndependentDirectly() && isIndependentIndirectly();
}

// The list need not be empty: a victim that is already preempted may stay linked until
// removePreemptSuccessDirectDependencies drops it, and it no longer counts as an obstacle.
int StartingCMStepContainer::isIndependentDirectly() {
  for (PreemptPendingPos p : direct)
    if (!(*p)->isPreempted()) return 0;
  // A Grallix step waits until the partitions in its way are free.
  if (step->jobType == Step::JOB_GRALLIX && !step->gx_interfering.empty() && !step->interferingPartitionsAreFree())
    return 0;
  return 1;
}

int StartingCMStepContainer::isIndependentIndirectly() {
  for (PreemptPendingPos p : indirect)
    if (!(*p)->isPreempted()) return 0;
  return 1;
}

// Undoes only this side of the link. The caller must also take the matching entry out of the other
// container's indirect_preemptors, as releaseIndirectPreemptors and
// removeIndirectPreemptorDependencies do.
void StartingCMStepContainer::removeIndirectDependency(PreemptPendingPos p) {
  auto it = std::find(indirect.begin(), indirect.end(), p);
  if (it == indirect.end()) {
    dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n", idOf(step),
             idOf((*p)->step));
    return;
  }
  indirect.erase(it);
  dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n", idOf(step), idOf((*p)->step));
}

// Drops the direct victims that are gone and frees their containers. With direct = {A preempted, B
// running}, A's container is deleted and B stays. Other starters that waited for A indirectly lose
// that link too but are not dispatched here; startStartableCMSteps finds them on its next pass.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies() {
  for (auto it = direct.begin(); it != direct.end();) {
    // Taken first, because erasing the entry below invalidates it.
    auto next = std::next(it);
    PreemptPendingPos p = *it;
    PreemptPendingCMStepContainer* c = *p;
    if (c->isPreempted()) {
      dprintfx(D_NEGOTIATE, "BF PR:   removing direct preempt dependency %s\n", idOf(c->step));
      // Must come before the container is erased: other starting steps hold this position in their
      // indirect lists and would be left with a dangling one.
      c->removeIndirectPreemptorDependencies(p);
      direct.erase(it);
      owner->erasePreemptPending(p);
    }
    it = next;
  }
}

// own must be this container's position in starting_ and still valid, since the pending side looks
// itself up by it. Victims that are not preempted yet stay in pending_ without a direct preemptor,
// so their later success event takes the releaseIndirectPreemptors path, which frees them.
void StartingCMStepContainer::removeAllDependencies(StartingPos own) {
  removePreemptSuccessDirectDependencies();
  for (PreemptPendingPos p : direct) (*p)->removeDirectDependency();
  // This call edits only the victim's list of preemptors, so the lists walked here stay unchanged
  // until the clears below.
  for (PreemptPendingPos p : indirect) (*p)->removeIndirectDependency(own);
  direct.clear();
  indirect.clear();
}

// held is a step whose lock the caller already has; it is skipped so that it is not locked twice.
// unlock_p_steps must get the same held, with direct unchanged in between, or the locks and
// unlocks no longer match.
void StartingCMStepContainer::lock_p_steps(cmStep* held) {
  static const char* const fn = "void StartingCMStepContainer::lock_p_steps(cmStep*)";
  for (PreemptPendingPos p : direct) {
    cmStep* s = (*p)->step;
    if (s == nullptr) {
      dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
      continue;
    }
    if (s != held) Step::writeLock(s, fn, __LINE__);
  }
}

void StartingCMStepContainer::unlock_p_steps(cmStep* held) {
  static const char* const fn = "void StartingCMStepContainer::unlock_p_steps(cmStep*)";
  for (PreemptPendingPos p : direct) {
    cmStep* s = (*p)->step;
    if (s == nullptr) {
      dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", fn, __LINE__);
      continue;
    }
    if (s != held) Step::unlock(s, fn, __LINE__);
  }
}

// Lists direct victims only; steps waited for indirectly do not appear.
void StartingCMStepContainer::buildPreemptWaitList(Vector<string>* list) {
  list->clear();
  for (PreemptPendingPos p : direct) list->insert((*p)->step->id());
}

void StartingCMStepContainer::print() {
  if (!dprintf_flag_is_set(0x120000)) return;
  dprintfx(D_NEGOTIATE, "BF PR: starting step %s in %s\n", idOf(step), Step::stateName(step->state));
  dprintfx(D_NEGOTIATE, "BF PR:   direct dep list:\n");
  for (PreemptPendingPos p : direct) (*p)->print();
  dprintfx(D_NEGOTIATE, "BF PR:   indirect dep list:\n");
  for (PreemptPendingPos p : indirect) (*p)->print();
}

// A key_only container serves as a search key for pending_: it takes no reference on the step, and
// the destructor then gives none back. The end position of starting_ stands for having no direct
// preemptor.
PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(JobStartPreemptCollection* o, cmStep* s, bool key_only)
    : owner(o), step(s), direct_preemptor(o->startingEnd()), key_only_(key_only) {
  if (!key_only_) step->get_ref("PreemptPendingCMStepContainer");
}

PreemptPendingCMStepContainer::~PreemptPendingCMStepContainer() {
  if (!key_only_) step->rel_ref("PreemptPendingCMStepContainer");
}

// Method 0 is the one that suspends; every other value counts as a termination, so method 3 yields
// TERMINATE.
int PreemptPendingCMStepContainer::getPreemptMethod() { return method == 0 ? SUSPEND : TERMINATE; }

// True once a success handler has set the flag, or as soon as the step's state shows it is out of
// the way. A victim that completed or was cancelled by itself therefore releases its starter as
// well.
bool PreemptPendingCMStepContainer::isPreempted() {
  return preempted || oneOf(step->state, {Step::COMPLETED, Step::REJECTED, Step::REMOVED, Step::VACATED,
                                          Step::CANCELED, Step::NOT_RUN, Step::TERMINATED, Step::PREEMPTED});
}

bool PreemptPendingCMStepContainer::isPreemptable() {
  return step->state == Step::RUNNING || step->state == Step::PENDING;
}

void PreemptPendingCMStepContainer::removeDirectDependency() { direct_preemptor = owner->startingEnd(); }

// Traces before erasing, since entry cannot be read afterwards.
void PreemptPendingCMStepContainer::removeIndirectDependency(std::list<StartingPos>::iterator entry) {
  dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", idOf(step),
           idOf((**entry)->step));
  indirect_preemptors.erase(entry);
}

void PreemptPendingCMStepContainer::removeIndirectDependency(StartingPos s) {
  auto it = std::find(indirect_preemptors.begin(), indirect_preemptors.end(), s);
  if (it == indirect_preemptors.end()) {
    dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", idOf(step), idOf((*s)->step));
    return;
  }
  removeIndirectDependency(it);
}

// own is this container's position in pending_, the value the starting containers hold in their
// indirect lists. Both sides are cut here, so the container can be erased next.
void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(PreemptPendingPos own) {
  for (StartingPos s : indirect_preemptors) (*s)->removeIndirectDependency(own);
  indirect_preemptors.clear();
}

// Issues the preemption that fits the step's state, which is read under the step's write lock. A
// step still starting or resuming is put on the to-be-preempted list, and startSuccessEventHandler
// calls this again after the start; a running or pending one gets its order now; in any other
// state only a trace is written.
void PreemptPendingCMStepContainer::preempt(const char* by) {
  static const char* const fn = "void PreemptPendingCMStepContainer::preempt(const char*)";
  Step::writeLock(step, fn, __LINE__);
  const int state = step->state;
  if (state == Step::STARTING || state == Step::RESUME_PENDING) {
    // Not before its start completes: the confirmation preempts it.
    if (!on_to_be_preempted) owner->addToBePreemptedStep(this);
  } else if (isPreemptable()) {
    // Without a named origin, the step that directly preempts this one is recorded, or an empty
    // string when there is none. The direct_preemptor link must therefore be set before this call.
    if (by)
      step->preemptOrigin = by;
    else
      step->preemptOrigin = direct_preemptor != owner->startingEnd() ? (*direct_preemptor)->step->id() : string("");
    const string user = kSystemUser;
    cm* d = daemon();
    // The preemption methods map onto the terminate modes: 0 removes, 1 vacates, 2 vacates
    // with a user hold, 3 with a system hold.
    switch (method) {
      case 0: suspend(step); break;
      case 1:
        if (d) d->stepQueues().terminate(step, user, 1);
        break;
      // Method and mode numbers do not line up: method 2 passes mode 0 and removes the step, while
      // method 4 passes mode 2 and vacates it with a user hold.
      case 2:
        if (d) d->stepQueues().terminate(step, user, 0);
        break;
      case 3:
        if (d) d->stepQueues().terminate(step, user, 3);
        break;
      case 4:
        if (d) d->stepQueues().terminate(step, user, 2);
        break;
      // A method outside 0 to 4 issues no order.
      default: break;
    }
    dprintfx(D_NEGOTIATE, "BF PR: step preempted %s with state = %s\n", idOf(step), Step::stateName(step->state));
  } else {
    dprintfx(D_NEGOTIATE, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", idOf(step),
             Step::stateName(state));
  }
  Step::unlock(step, fn, __LINE__);
}

void PreemptPendingCMStepContainer::print() {
  dprintfx(D_NEGOTIATE, "BF PR:     %s in state %s\n", idOf(step), Step::stateName(step->state));
  dprintfx(D_NEGOTIATE, "BF PR:        Direct preemptor step:   %s\n",
           direct_preemptor != owner->startingEnd() ? idOf((*direct_preemptor)->step) : "(none)");
  dprintfx(D_NEGOTIATE, "BF PR:        Indirect preemptor list:\n");
  for (StartingPos s : indirect_preemptors)
    dprintfx(D_NEGOTIATE, "BF PR:         - indirect preemptor step = %s\n", idOf((*s)->step));
}

// --- The collection ---

JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

// call_once lets exactly one thread build the collection, while others arriving at the same time
// wait until me is set.
JobStartPreemptCollection* JobStartPreemptCollection::instance() {
  static std::once_flag made;
  std::call_once(made, [] { me = new JobStartPreemptCollection; });
  return me;
}

// Links are not undone one by one because both sides go; deleting the containers gives back their
// step references.
JobStartPreemptCollection::~JobStartPreemptCollection() {
  for (StartingCMStepContainer* c : starting_) delete c;
  for (PreemptPendingCMStepContainer* c : pending_) delete c;
}

// With no victims and nothing to wait for, the step is dispatched at once unless it is a preempt
// candidate or its interfering partitions are still taken.
void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
  std::vector<cmStep*> none, nothing;
  addStartingCMStep(step, none, nothing);
}

// Either dispatches the step at once or makes it wait. To wait, it gets a container, links to the
// steps in preempt (which are ordered away here) and in waitFor (which get no order), and a claim
// on the resources it will need.
void JobStartPreemptCollection::addStartingCMStep(cmStep* step, std::vector<cmStep*>& preempt,
                                                  std::vector<cmStep*>& waitFor) {
  dprintfx(D_ENTRY, "addStartingCMStep: Entered\n");
  dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", idOf(step));
  step->top_dog_fudge = 0;
  const bool gxWaits = step->jobType == Step::JOB_GRALLIX && !step->gx_interfering.empty();
  // Comes before the test below, which asks again whether those partitions are free: if they are
  // by then, the step need not wait for them.
  if (gxWaits) gxGiveUpInterferingPartitions(step, daemon() ? daemon()->gxPartitionManager() : nullptr);
  if (!step->preempt_candidate && preempt.empty() && waitFor.empty() &&
      !(gxWaits && !step->interferingPartitionsAreFree())) {
    dispatchStartCMStepTransaction(step);
    dprintfx(D_ENTRY, "addStartingCMStep: Exiting(%d)\n", __LINE__);
    return;
  }
  step->in_start_collection = 1;
  auto* c = new StartingCMStepContainer(this, step, step->state == Step::PREEMPTED ? SUSPEND : TERMINATE,
                                        cmModel::now());
  // Inserted before any link is made, because the victims store this position.
  StartingPos pos = insertStartingCMStepContainer(c);
  // The container is fetched or created, so a step that others already wait for is shared, not
  // duplicated. Both sides of the link and the method are set before preempt, which reads the
  // direct preemptor for the recorded origin and the method for the kind of order.
  for (cmStep* p : preempt) {
    PreemptPendingPos pp = getPreemptPendingCMStepContainer(p);
    c->direct.push_back(pp);
    (*pp)->direct_preemptor = pos;
    int mode = 0, method = 0;
    // Only a result of 1 supplies a method; otherwise the container keeps the one it has.
    if (step->getPreemptRuleForStep(p, mode, method) == 1) (*pp)->method = method;
    (*pp)->preempt(nullptr);
  }
  // Several starters may wait for the same step this way, hence a list of indirect preemptors
  // beside the single direct one.
  for (cmStep* w : waitFor) {
    PreemptPendingPos pp = getPreemptPendingCMStepContainer(w);
    c->indirect.push_back(pp);
    (*pp)->indirect_preemptors.push_back(pos);
  }
  // What the step needs beyond what its victims give back is kept from the spaces its run
  // reaches while it waits, so no other step (a victim resumed) takes what was freed for it.
  {
    SavedSpaceWindow saved;
    Hard* hard = dynamic_cast<Hard*>(scheduler);
    if (hard == nullptr && cm::thecm) hard = dynamic_cast<Hard*>(cm::thecm->scheduler);
    // Without a Hard scheduler the window is just 0 to 0.
    setSpaceWindow(0, hard ? hard->computeLastInterferingVirtualSpace(step) : 0);
    // preempt has released each victim's lock by now, so all of them are locked here. Victims are
    // locked before the machines and released after them, the same order as in
    // postTerminateSuccessEventHandler.
    c->lock_p_steps(nullptr);
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(c);
    PreemptResourcesTracker::unlockMachinesOf(step);
    c->unlock_p_steps(nullptr);
  }
  // 0 marks the step's preempt_wait_list as out of date; buildPreemptWaitList fills it and sets
  // this back to 1.
  step->preempt_wait_ready = 0;
  dprintfx(D_ENTRY, "addStartingCMStep: Exiting(%d)\n", __LINE__);
}

// Appends, so the sweeps visit starters in the order they were added.
StartingPos JobStartPreemptCollection::insertStartingCMStepContainer(StartingCMStepContainer* c) {
  return starting_.insert(starting_.end(), c);
}

StartingPos JobStartPreemptCollection::findStartingStep(cmStep* step) {
  return std::find_if(starting_.begin(), starting_.end(), [&](StartingCMStepContainer* c) { return c->step == step; });
}

// Matches by step, not by the address of the container.
StartingPos JobStartPreemptCollection::findStartingStep(StartingCMStepContainer* c) { return findStartingStep(c->step); }

// The key lives on the stack and takes no reference, which suffices because the set compares only
// the step. The result is pending_.end() when the step is not pending.
PreemptPendingPos JobStartPreemptCollection::findPreemptPendingStep(cmStep* step) {
  PreemptPendingCMStepContainer key(this, step, true);
  return pending_.find(&key);
}

PreemptPendingPos JobStartPreemptCollection::findPreemptPendingStep(PreemptPendingCMStepContainer* c) {
  return pending_.find(c);
}

PreemptPendingPos JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* step) {
  PreemptPendingPos pos = findPreemptPendingStep(step);
  if (pos != pending_.end()) return pos;
  return pending_.insert(new PreemptPendingCMStepContainer(this, step)).first;
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(cmStep* step) {
  return std::find_if(to_be_preempted_.begin(), to_be_preempted_.end(),
                      [&](PreemptPendingCMStepContainer* c) { return c->step == step; });
}

// The list holds plain pointers to containers owned by pending_, so a container must leave it
// before being deleted. A second entry for the same step is refused with a trace.
void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* c) {
  if (findToBePreemptedStep(c->step) != to_be_preempted_.end()) {
    dprintfx(D_ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n", idOf(c->step));
    return;
  }
  to_be_preempted_.push_back(c);
  c->on_to_be_preempted = true;
  dprintfx(D_FULLDEBUG, "BF PR: add step %s to the to-be-preempted list\n", idOf(c->step));
}

void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* c) {
  const int before = toBePreemptedCount();
  auto it = findToBePreemptedStep(c->step);
  const bool found = it != to_be_preempted_.end();
  if (found) to_be_preempted_.erase(it);
  dprintfx(D_FULLDEBUG, "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
           idOf(c->step), found ? "" : "not ", before, toBePreemptedCount());
}

// Every link to the container must be gone before this, since starting containers keep pos in
// their lists. The pointer is copied first because pos is invalid after the erase.
void JobStartPreemptCollection::erasePreemptPending(PreemptPendingPos pos) {
  PreemptPendingCMStepContainer* c = *pos;
  // Never left behind on the list it may still be on.
  auto it = std::find(to_be_preempted_.begin(), to_be_preempted_.end(), c);
  if (it != to_be_preempted_.end()) to_be_preempted_.erase(it);
  pending_.erase(pos);
  delete c;
}

// Takes a starter out without starting it. It does not give the claim back: a caller whose claim
// still stands must do that first, while the direct links it was computed from exist. Preempt
// orders already issued are not withdrawn.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c, StartingPos pos) {
  c->step->in_start_collection = 0;
  c->step->preempt_wait_list.clear();
  c->step->preempt_wait_ready = 1;
  dropFromCycleSpace(c->step, "removeStartingCMStep()");
  if (pos != starting_.end()) {
    c->removeAllDependencies(pos);
    starting_.erase(pos);
  }
  delete c;
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c) {
  removeStartingCMStep(c, findStartingStep(c));
}

// Gives up on a starter: its claim is returned and its container freed, but the step gets no
// order.
void JobStartPreemptCollection::removeStuckStartingCMStep(StartingPos pos) {
  StartingCMStepContainer* c = *pos;
  PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
  c->removePreemptSuccessDirectDependencies();
  removeStartingCMStep(c, pos);
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
  static const char* const fn = "void JobStartPreemptCollection::removeStuckStartingCMSteps()";
  dprintfx(D_NEGOTIATE, "BF PR: removeStuckStartingCMSteps()\n");
  lock_write(lock, fn, kCollection);
  const int64_t now = cmModel::now();
  for (StartingPos it = starting_.begin(); it != starting_.end();) {
    StartingPos next = std::next(it);
    StartingCMStepContainer* c = *it;
    if (scaleAcross(c->step))
      dprintfx(D_FULLDEBUG, "SA: consider step, %s, if it is stuck starting.\n", idOf(c->step));
    // The limit itself does not count as stuck: a container created at 1000 is removed once now
    // reaches 1001 + STUCK_SECONDS.
    if (c->created + STUCK_SECONDS < now) {
      dprintfx(D_NEGOTIATE,
               "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n", idOf(c->step),
               i64toi32(c->created), i64toi32(now), i64toi32(now - c->created), int(STUCK_SECONDS));
      removeStuckStartingCMStep(it);
    }
    it = next;
  }
  lock_release(lock, fn, kCollection);
}

// First half of a start: returns the claim while the victims it depends on are still linked, then
// drops the preempted ones. held is the step whose lock the caller already has. The second half is
// dispatchStartableCMStep, kept apart so that terminateSuccessEventHandler can leave it to a later
// call.
void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* held) {
  // Its start charges it anew.
  PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(c, held);
  c->removePreemptSuccessDirectDependencies();
  c->step->preempt_wait_list.clear();
  c->step->preempt_wait_ready = 1;
}

// The container goes whether or not the order was issued, since a refused step leaves the
// collection as well. pos is invalid afterwards; the caller goes on with the returned position.
StartingPos JobStartPreemptCollection::dispatchStartableCMStep(StartingPos pos) {
  StartingCMStepContainer* c = *pos;
  dispatchStartCMStepTransactionWithLocking(c->step);
  dropFromCycleSpace(c->step, nullptr);
  c->removeAllDependencies(pos);
  StartingPos next = starting_.erase(pos);
  delete c;
  return next;
}

StartingPos JobStartPreemptCollection::startStartableCMStep(StartingPos pos, cmStep* held) {
  pullOutStartableCMStep(*pos, held);
  return dispatchStartableCMStep(pos);
}

void JobStartPreemptCollection::startStartableCMSteps() {
  static const char* const fn = "void JobStartPreemptCollection::startStartableCMSteps()";
  dprintfx(D_NEGOTIATE, "BF PR: startStartableCMSteps()\n");
  lock_write(lock, fn, kCollection);
  for (StartingPos it = starting_.begin(); it != starting_.end();) {
    StartingCMStepContainer* c = *it;
    // The collection lock is held throughout the sweep, which makes the positions usable from one
    // turn to the next.
    if (!c->isIndependent() || StepAccounting::isDataStaging(c->step)) {
      // A data-staging step is left for the data-staging scheduler.
      ++it;
      continue;
    }
    dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", idOf(c->step));
    it = startStartableCMStep(it, nullptr);
  }
  lock_release(lock, fn, kCollection);
}

// Meant for a step without a direct preemptor; a direct link would be left pointing at the freed
// container.
void JobStartPreemptCollection::releaseIndirectPreemptors(PreemptPendingPos pos, cmStep* held) {
  PreemptPendingCMStepContainer* c = *pos;
  // Every starting step that waited for it indirectly loses the dependency; those that now
  // wait for nothing start.
  while (!c->indirect_preemptors.empty()) {
    auto entry = c->indirect_preemptors.begin();
    // Copied out because removing the entry below destroys it. Both sides are unlinked before the
    // start, so the starter's own cleanup no longer meets this container.
    StartingPos s = *entry;
    (*s)->removeIndirectDependency(pos);
    c->removeIndirectDependency(entry);
    if ((*s)->isIndependent())
      startStartableCMStep(s, held);
    else
      (*s)->step->preempt_wait_ready = 0;
  }
  erasePreemptPending(pos);
}

// Carries out the preemption that preempt put off while the step was starting. A step that is not
// on the list has none waiting and simply runs on.
void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
  if (to_be_preempted_.empty()) return;
  dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", idOf(step),
           toBePreemptedCount());
  auto it = findToBePreemptedStep(step);
  if (it == to_be_preempted_.end()) return;
  PreemptPendingCMStepContainer* c = *it;
  to_be_preempted_.erase(it);
  dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler() will preempt %s\n", idOf(step));
  c->preempt(nullptr);
}

// The step may be a victim or a starter that was itself preempted while waiting. As a victim it
// releases whoever waits for it; as a starter it loses its claim, container and plan.
void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* step) {
  dprintfx(D_NEGOTIATE, "BF PR: preemptSuccessEventHandler(%s)\n", idOf(step));
  SavedSpaceWindow saved;
  setSpaceWindow(0, 0);
  PreemptPendingPos pos = findPreemptPendingStep(step);
  if (pos == pending_.end()) {
    StartingPos s = findStartingStep(step);
    if (s != starting_.end()) {
      dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in starting list\n", idOf(step),
               Step::stateName(step->state));
      PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(*s, step);
      removeStartingCMStep(*s, s);
      // What was planned for it goes, unless its preemption gave its resources back already.
      if (!step->preempt_released) Hard::virtual_unassign_step(step);
    } else {
      dprintfx(D_NEGOTIATE, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", idOf(step),
               Step::stateName(step->state));
    }
    return;
  }
  PreemptPendingCMStepContainer* c = *pos;
  dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", idOf(step),
           Step::stateName(step->state));
  // Set before the isIndependent test below, which then counts this victim as gone whatever state
  // the step shows.
  c->preempted = true;
  removeToBePreemptedStep(c);
  if (c->direct_preemptor == starting_.end()) {
    releaseIndirectPreemptors(pos, step);
    return;
  }
  // The container stays linked to its direct preemptor and is freed when that one starts, or in
  // removePreemptSuccessCMSteps if it must wait for others.
  StartingPos d = c->direct_preemptor;
  if ((*d)->isIndependent())
    startStartableCMStep(d, step);
  else
    (*d)->step->preempt_wait_ready = 0;
}

// First half of handling an ended step. Unless the result is starting_.end(), it is the starter
// the step stood in the way of, whose claim has just been given back; the caller must pass it to
// postTerminateSuccessEventHandler, which either starts it or takes the claim anew.
StartingPos JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
  dprintfx(D_NEGOTIATE, "BF PR: terminateSuccessEventHandler(%s)\n", idOf(step));
  // The staging steps that waited for this one are released (or removed) first; that only
  // touches the queues and the steps, never this collection.
  if (cm::thecm && DstgSchedHelper::hasStaging(step->job))
    DstgSchedHelper::instance()->checkDstgDependentSteps(cm::thecm->stepQueues(), step);
  StartingPos freed = starting_.end();
  // A top dog kept for the next cycle reserves nothing for a step that left its wait: it is
  // not restored (it goes with the cycle's former top dogs), and an idle step's plan goes now.
  if (cm* d = daemon(); d && step->top_dog) {
    std::vector<TopDog*>& persistent = d->persistent_top_dogs;
    auto kept = std::find(persistent.begin(), persistent.end(), step->top_dog);
    if (kept != persistent.end()) {
      dprintfx(D_NEGOTIATE, "BF PR:   located step %s on the list of persistent top-dogs\n", idOf(step));
      if (step->state == Step::IDLE) Hard::virtual_unassign_single_step(step);
      // Saved first because its slot is overwritten by the last entry, which fills the gap without
      // shifting the others. If it is the last entry itself, it is assigned to itself and then
      // popped.
      TopDog* dog = *kept;
      *kept = persistent.back();
      persistent.pop_back();
      step->top_dog = nullptr;
      dog->persistent = 0;
    }
  }
  PreemptPendingPos pos = findPreemptPendingStep(step);
  if (cm* d = daemon(); d && step->jobType == Step::JOB_GRALLIX && d->gxPartitionManager()) {
    const ZqCluster* cluster = Scheduler::cluster;
    gxStepEnded(step, d->gxPartitionManager(), cluster && cluster->grallix_partition_reuse, pos != pending_.end());
  }
  if (pos != pending_.end()) {
    PreemptPendingCMStepContainer* c = *pos;
    dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", idOf(step),
             Step::stateName(step->state));
    c->preempted = true;
    removeToBePreemptedStep(c);
    if (c->direct_preemptor == starting_.end()) {
      // Starters that waited only indirectly are dispatched inside this call, so freed stays at
      // the end and nothing is left for the second half.
      releaseIndirectPreemptors(pos, step);
    } else {
      StartingPos d = c->direct_preemptor;
      StartingCMStepContainer* s = *d;
      if (s->isIndependent()) {
        // Started by postTerminateSuccessEventHandler once the ended step is queued.
        pullOutStartableCMStep(s, step);
        // The call above has deleted c and erased pos, so neither may be used from here on; only d
        // is still valid.
        freed = d;
      } else {
        // Its claim is taken again without this step once the step is queued.
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(s, step);
        // Only after the claim is returned, since dropping the victim changes what the claim is
        // computed from.
        s->removePreemptSuccessDirectDependencies();
        s->step->preempt_wait_ready = 0;
        freed = d;
      }
    }
  } else {
    StartingPos s = findStartingStep(step);
    if (s == starting_.end()) {
      dprintfx(D_NEGOTIATE, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", idOf(step),
               Step::stateName(step->state));
    } else {
      dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in starting list\n", idOf(step),
               Step::stateName(step->state));
      PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(*s, step);
      removeStartingCMStep(*s, s);
      if (!step->preempt_released) Hard::virtual_unassign_step(step);
    }
  }
  return freed;
}

// Independence is tested again instead of being remembered. Both outcomes fit, because the first
// half returned the claim either way: a start charges the step itself, and a further wait needs
// the claim taken anew.
void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* step, StartingPos pos) {
  if (pos == starting_.end()) return;
  StartingCMStepContainer* c = *pos;
  if (c->isIndependent()) {
    dispatchStartableCMStep(pos);
    return;
  }
  // Its claim, recomputed without the step that ended.
  c->lock_p_steps(step);
  PreemptResourcesTracker::lockMachinesOf(c->step, nullptr, false);
  PreemptResourcesTracker::decreaseVirtualResourcesByExtra(c);
  PreemptResourcesTracker::unlockMachinesOf(c->step);
  c->unlock_p_steps(step);
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
  static const char* const fn = "void JobStartPreemptCollection::removePreemptSuccessCMSteps()";
  dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
  // Called before the lock is taken, since it takes the same lock itself. What is left afterwards
  // are starters still waiting for something and data-staging steps.
  startStartableCMSteps();
  lock_write(lock, fn, kCollection);
  for (StartingCMStepContainer* c : starting_) {
    const bool some = std::any_of(c->direct.begin(), c->direct.end(),
                                  [](PreemptPendingPos p) { return (*p)->isPreempted(); });
    if (!some) continue;
    // The claim grows by what the victims now gone no longer give back.
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
    // For example, a step that needs 8 while two victims give back 3 and 2 holds a claim of 3.
    // Once the first victim is dropped, only 2 come back and the claim taken below is 6.
    c->removePreemptSuccessDirectDependencies();
    c->step->preempt_wait_ready = 0;
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(c, nullptr);
  }
  lock_release(lock, fn, kCollection);
}

// Used when a waiting starter becomes a victim itself. If it is already active it is preempted
// through a pending container; an idle or preempted one needs no order and only leaves the
// collection.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* c) {
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", idOf(c->step));
  const int state = c->step->state;
  if (oneOf(state, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::RESUME_PENDING})) {
    (*getPreemptPendingCMStepContainer(c->step))->preempt(nullptr);
  } else if (state != Step::IDLE && state != Step::PREEMPTED) {
    dprintfx(D_NEGOTIATE, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", idOf(c->step),
             Step::stateName(state));
  }
  // Its claim went back with its candidate in the planner's space.
  removeStartingCMStep(c);
}

int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer* c) {
  c->buildPreemptWaitList(&c->step->preempt_wait_list);
  c->step->preempt_wait_ready = 1;
  return c->step->preempt_wait_list.size();
}

// A step that is not in the collection waits for nothing: its list is emptied, marked current, and
// the count is 0.
int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step) {
  StartingPos pos = findStartingStep(step);
  if (pos != starting_.end()) return buildPreemptWaitList(*pos);
  step->preempt_wait_list.clear();
  step->preempt_wait_ready = 1;
  return 0;
}

void JobStartPreemptCollection::print() {
  dprintfx(D_NEGOTIATE, "BF PR: StartingSet: \n");
  for (StartingCMStepContainer* c : starting_) c->print();
  dprintfx(D_NEGOTIATE, "BF PR: PreemptPendingSet: \n");
  for (PreemptPendingCMStepContainer* c : pending_) c->print();
}

// --- Start transactions ---

void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* step) {
  static const char* const fn = "void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep*)";
  // For callers that do not hold the step's lock; addStartingCMStep calls the variant without
  // locking.
  Step::writeLock(step, fn, __LINE__);
  dispatchStartCMStepTransaction(step);
  Step::unlock(step, fn, __LINE__);
}

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* step) {
  static const char* const fn = "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
  // The callback returns nothing, so a step that is refused does not report back to the caller.
  Hard::eachCoscheduledStep(step, fn, [this](cmStep* s) { dispatchStartSingleCMStepTransaction(s); });
}

// The marks of the collection are cleared first, so they are gone even if the step is refused
// below. A start passes the resource check, then partition setup for a Grallix step, then the
// order; a resume skips the partition setup.
void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
  step->in_start_collection = 0;
  step->preempt_wait_list.clear();
  step->preempt_wait_ready = 1;
  static const char* const fn = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
  const bool resume = step->state == Step::PREEMPTED;
  dprintfx(D_FULLDEBUG, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", idOf(step));
  if (!Hard::verify_assigned_resources(step)) {
    dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n", fn, idOf(step));
    // A refused start loses its planned resources, while a refused resume keeps its assignment.
    if (!resume) Hard::virtual_unassign_step(step);
    return;
  }
  if (step->jobType == Step::JOB_GRALLIX && !resume) {
    // The partition is defined, booted and given to the owner first; a refusal sends the
    // step back to idle without its planned partition.
    cm* d = daemon();
    if (gxStartStepPartition(step, d ? d->gxPartitionManager() : nullptr) != 0) {
      Hard::virtual_unassign_step(step);
      step->gxPartition(nullptr);
      step->gx_partition_assigned = 0;
      return;
    }
  }
  cm* d = daemon();
  if (d == nullptr) return;
  step->mplID(0);
  if (resume) {
    d->stepQueues().resume(step);
    return;
  }
  d->start_step(step);
  ZqCluster* cluster = Scheduler::cluster;
  // Reached by starts only, as a resume has returned above. The load average is left alone on the
  // main cluster of a scale-across setup; a missing cluster object counts as an ordinary one.
  if (!(cluster && cluster->isScaleAcrossMain())) d->adjust_loadavg(step);
}
