// Top dogs on the backfill time line: how one enters and leaves the virtual spaces, how the
// persistent ones are carried into the next cycle, and the interval the top-dog search looks
// ahead.
#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/ClusterAvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TrackerWalks.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Node.h"
#include "lib/model/Reservation.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"

namespace {

// Null when there is no cm yet or when its scheduler is not a Hard, so callers test the result
// before using it.
Hard* backfill() { return cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr; }

}  // namespace

// --- Entering and leaving ---

void TopDog::recordUsage() {
  // Lists the top dog with the cm, its machines and its class, then on the time line. The class
  // and the space are remembered on the way, because removeUsage has to undo exactly these
  // entries.
  cm* d = cm::thecm;
  // The space is made before the top dog is listed: its time line would otherwise take the
  // listed top dog in once more.
  ClusterAvailabilityVSpace* space = d ? d->getClusterAvailabilityVSpace() : nullptr;
  if (d) d->resource_allocation_list.push_back(this);
  for (cmMachine* m : tracker::machinesInNodeOrder(step)) m->top_dogs.push_back(this);
  ClassRec* c = step->class_rec;
  // Of a coscheduled group only a step whose coschedule_follower is 0 raises the class's count. A
  // group of one leader and two followers thus counts as one top dog, not three.
  if (c && (!step->isCoscheduled() || step->coschedule_follower == 0)) {
    c->top_dog_count += 1;
    counted_in_class_ = true;
    counted_class_ = c;
  }
  use_count.setReal(0, virtual_spaces()->count - 1);
  if (space) space->addResourceContainer(createResourceUpdatingContainer());
  // From here on the resource tracker finds the dog through its step, and laying or applying the
  // step's requirements also moves the dog's use_count. That is why callers record the usage
  // before they take the virtual resources.
  step->top_dog = this;
}

// Undoes recordUsage. The machines are found through the step once more, so the step must still
// have the machine assignment it had when the dog was recorded.
void TopDog::removeUsage() {
  cm* d = cm::thecm;
  if (d) {
    auto& list = d->resource_allocation_list;
    auto at = std::find(list.begin(), list.end(), this);
    // The last entry fills the gap, so the order of the list is not kept: removing B from A, B, C,
    // D leaves A, D, C.
    if (at != list.end()) {
      *at = list.back();
      list.pop_back();
    }
  }
  for (cmMachine* m : tracker::machinesInNodeOrder(step)) m->top_dogs.erase(std::remove(m->top_dogs.begin(), m->top_dogs.end(), this), m->top_dogs.end());
  // Lowered by what recordUsage did, whatever the follower mark says now: no drift.
  if (counted_in_class_) {
    if (counted_class_->top_dog_count > 0) counted_class_->top_dog_count -= 1;
    counted_in_class_ = false;
    counted_class_ = nullptr;
  }
  // Here the space is only looked up, where recordUsage asks for one to be made. With no space k
  // is -1, which takes the same error path as a container that is not found, and the step's
  // pointer is still cleared below.
  ClusterAvailabilityVSpace* space = d ? d->findClusterAvailabilityVSpace() : nullptr;
  const int k = space ? space->findTopDogContainer(this) : -1;
  if (k < 0) {
    dprintfx(D_ALWAYS, "ERROR: TopDog::removeUsage() did not find %s in CAS\n", step->id().data());
  } else {
    space->removeResourceContainer(k);
    dprintfx(D_FULLDEBUG, "BF PR: %s (td) removed from CAS\n", step->id().data());
  }
  if (step->top_dog == this) step->top_dog = nullptr;
}

void TopDog::preempt() {
  removeUsage();
  // The dog has left the lists before its space is tested, and the space goes only if nothing else
  // needs it.
  Hard* hard = backfill();
  if (hard && hard->isEmptyVirtualSpace(virtual_space)) hard->removeVirtualSpace(virtual_space);
}

// --- The backfill scheduler's top-dog operations ---

void Hard::removeTopDogConsumer(TopDog* dog) {
  // Kept apart from the dog, because the step is still used after the dog is deleted.
  cmStep* step = dog->step;
  dprintfx(D_NEGOTIATE, "TD: removeTopDogConsumer(%s) removing step from V%d\n", step->id().data(),
           dog->virtual_space);
  // This reference keeps the step alive until the inner block has closed, with the dog deleted and
  // the step unassigned.
  step->get_ref("Hard::removeTopDogConsumer");
  {
    SavedSpaceWindow saved;
    setSpaceWindow(dog->virtual_space, lastSpaceBefore(dog->expectedEndTime()));
    // A top dog is made of an idle or a preempted step; anything else gives back all it holds.
    const auto method = step->state == Step::PREEMPTED ? SUSPEND : TERMINATE;
    // The virtual resources go back before the dog is preempted. While the step still points to
    // its dog the dog's use count is given back too, and the window's space numbers still hold,
    // since preempt may remove a space.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::increaseVirtualResourcesBy(step, method, false);
    PreemptResourcesTracker::unlockMachinesOf(step);
    dog->preempt();
    dog->persistent = 0;
    // The dog is in no list now: it goes.
    delete dog;
    // Comes last because giving back the resources and removing the usage both walk the step's
    // machines.
    virtual_unassign_single_step(step);
  }
  step->rel_ref("Hard::removeTopDogConsumer");
}

void Hard::initializePersistentTopDogs() {
  static const char* const fn = "void Hard::initializePersistentTopDogs()";
  cm* d = cm::thecm;
  if (d == nullptr || d->persistent_top_dogs.empty()) return;
  dprintfx(D_SCHED_CALLS, "initializePersistentTopDogs: Entered\n");
  SavedSpaceWindow saved;
  std::vector<TopDog*> dogs;
  // The swap leaves the cm's list empty. Each dog taken over is then either recorded again under a
  // new virtual space or deleted in this loop.
  dogs.swap(d->persistent_top_dogs);
  dprintfx(D_NEGOTIATE, "TD: Restore %d persistent top-dog step(s).\n", static_cast<int>(dogs.size()));
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  // Held over the whole loop. There is no return between here and the release, and one added later
  // would have to release the lock first.
  lock_write(c->lock, fn, "JobStartPreemptCollection");
  for (size_t i = 0; i < dogs.size(); ++i) {
    TopDog* dog = dogs[i];
    cmStep* step = dog->step;
    const char* id = step->id().data();
    dprintfx(D_FULLDEBUG, "TD: Restore persistent top-dog %s\n", id);
    // The present is the time of virtual space 0, not a fresh clock reading, so all dogs are
    // measured against the same moment.
    const int64_t now = virtual_spaces()->timeOf(0);
    const int64_t start = dog->getStartTime();
    bool restore = true;
    if (start <= now) {
      // The start moves past now: c seconds more, taken from the step's slack.
      const int64_t c = addSaturating(addSaturating(now, -start), 1);
      // With now at 1000 and a start of 990, c is 11. A fudge of 30 drops to 19 and the start
      // becomes 1001; a fudge of 5 does not cover the move and the dog is given up. A start equal
      // to now costs 1.
      if (int64_t(step->top_dog_fudge) >= c) {
        const int was = step->top_dog_fudge;
        step->top_dog_fudge = static_cast<int>(step->top_dog_fudge - c);
        dprintfx(D_NEGOTIATE, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n", id, was,
                 step->top_dog_fudge);
      } else {
        dprintfx(D_NEGOTIATE,
                 "TD: remaining persistent fudge of %ds is not enough to account for %llds of increase in start "
                 "time for step %s\n",
                 step->top_dog_fudge, ll(c), id);
        step->top_dog_fudge = 0;
        // The new start is set for a moment so that the matching end can be read, and the old one
        // is put back below. The search for an interfering dog decides only which message is
        // traced; the dog is not restored in either case.
        dog->setStartTime(addSaturating(now, 1));
        const int64_t newStart = dog->getStartTime(), newEnd = dog->expectedEndTime();
        bool interferes = false;
        for (size_t j = i + 1; j < dogs.size() && !interferes; ++j) {
          TopDog* other = dogs[j];
          // Two dogs interfere when their intervals overlap. For a new interval of 1001 to 1601, a
          // dog starting at 1500 interferes, while one starting at 1601 does not.
          if (other->getStartTime() < newEnd && other->expectedEndTime() >= newStart) {
            dprintfx(D_NEGOTIATE,
                     "TD: top-dog %s with new start_time=%lld end_time=%lld interferes with top-dog %s "
                     "start_time=%lld end_time=%lld\n",
                     id, ll(newStart), ll(newEnd), other->step->id().data(), ll(other->getStartTime()),
                     ll(other->expectedEndTime()));
            interferes = true;
          }
        }
        if (!interferes) dprintfx(D_NEGOTIATE, "TD: top-dog %s can not be moved to a new time.\n", id);
        dog->setStartTime(start);
        restore = false;
      }
      if (restore) {
        dprintfx(D_NEGOTIATE, "TD: start_time for persistent top-dog %s, %lld, is %s now, %lld.\n", id, ll(start),
                 start < now ? "earlier than" : "equal to", ll(now));
        dog->setStartTime(addSaturating(now, 1));
        dprintfx(D_NEGOTIATE, "TD: start_time for persistent top-dog %s is adjusted to %lld.\n", id,
                 ll(dog->getStartTime()));
      }
    }
    if (restore) {
      const int k = addVirtualSpace(dog->getStartTime());
      if (k < 0) {
        char when[NLS_TIME_BUF];
        dprintfx(D_ALWAYS, "SA: ERROR adding a virtual space at T=%s\n", NLS_Time_r(when, dog->getStartTime()));
        restore = false;
      } else {
        dog->virtual_space = k;
        dog->recordUsage();
        // The window is set to space k alone before the last interfering space is looked for, and
        // is then widened to that result. The take below applies to the widened window.
        setSpaceWindow(k, k);
        setSpaceWindow(k, computeLastInterferingVirtualSpace(step));
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step, TERMINATE);
      }
    }
    // Reached only by dogs for which recordUsage did not run, so there is no usage to remove. What
    // remains is the step's assignment, which is dropped under the step's write lock.
    if (!restore) {
      dprintfx(D_ALWAYS, "TD: top-dog %s can not be restored. releasing its resources.\n", id);
      Step::writeLock(step, fn, __LINE__);
      virtual_unassign_single_step(step);
      Step::unlock(step, fn, __LINE__);
      dog->persistent = 0;
      // In no list any more: it goes (its step forgets it).
      delete dog;
    }
  }
  lock_release(c->lock, fn, "JobStartPreemptCollection");
  dprintfx(D_SCHED_CALLS, "initializePersistentTopDogs: Exiting(%d)\n", __LINE__);
}

int64_t Hard::wallClockRemaining(cmStep* step) { return step->expectedWallClockRemaining(); }

void Hard::traceLongestWallClockLimit(bool entering, int64_t longest) {
  if (entering)
    dprintfx(D_SCHED_CALLS, "computeLongestWallClockLimit(BTreeManager): Entered\n");
  else
    dprintfx(D_SCHED_CALLS, "computeLongestWallClockLimit(BTreeManager): Exiting(%lld)\n", ll(longest));
}

// Takes the longest remaining run time over the two preempted queues, the global wait queue and
// the steps bound to active reservations, and stores it as the cm's top_dog_interval.
void Hard::computeLongestWallClockLimit() {
  static const char* const fn = "void Hard::computeLongestWallClockLimit()";
  dprintfx(D_SCHED_CALLS, "computeLongestWallClockLimit(void): Entered\n");
  cm* d = cm::thecm;
  if (d == nullptr) return;
  StepQueues& q = d->stepQueues();
  int64_t longest = std::max({computeLongestWallClockLimit(q.systemPreemptedQueue()),
                              computeLongestWallClockLimit(q.userPreemptedQueue()),
                              computeLongestWallClockLimit(q.globalWaitQueue())});
  // Steps bound to an active reservation count until they end, or until the reservation
  // ends when they would run past it.
  struct Walk {
    int64_t* longest;
    int64_t now;
  } walk{&longest, cmModel::now()};
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_reservation_path.lock\n", fn);
  d->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        auto* w = static_cast<Walk*>(v);
        // A series by its current occurrence.
        const Reservation* now = r->isRecurring() ? r->getFirstOccurrence() : r;
        if (now == nullptr || (now->state != RESERVATION_ACTIVE && now->state != RESERVATION_ACTIVE_SHARED)) return;
        const int64_t end = addSaturating(now->startTime, now->duration);
        for (int i = 0; i < r->boundSteps.size(); ++i) {
          string id = r->boundSteps[i];
          // The find hands back a referenced step, which is released at the end of the round. An
          // id that no longer names a step is skipped.
          cmStep* s = cmModel::the().global_steppath.find(&id);
          if (s == nullptr) continue;
          int64_t e = s->expectedWallClockRemaining();
          // With now at 1000 and a reservation ending at 1600, a step with 900 seconds left counts
          // 600, and one with 400 left counts 400.
          if (!s->willEndBy(end)) e = addSaturating(end, -w->now);
          if (e > *w->longest) *w->longest = e;
          s->rel_ref("void Hard::computeLongestWallClockLimit()");
        }
      },
      &walk, nullptr);
  dprintfx(D_LOCKING, "%s: Released read lock for global_reservation_path.lock\n", fn);
  d->top_dog_interval = longest;
  dprintfx(D_SCHED_CALLS, "computeLongestWallClockLimit(void): Exiting(%lld)\n", ll(longest));
}
