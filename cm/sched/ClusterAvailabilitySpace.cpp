/*
 * Keeps containers, each with a start and an end of its hold, and adjusts the virtual resources as
 * a search moves an index over them. Dereferencing an iterator first moves the index and then asks
 * the scheduler for a placement, so the answer depends on the amounts that the move left behind.
 * The base class applies a container's release in that container's own window. The cycle's space
 * instead shifts one virtual space through time and changes the amounts there. The containers,
 * their count, the empty flag and the index have to change together. The cm methods at the end
 * build the shared space on demand and tear the plan down.
 */
#include "cm/sched/ClusterAvailabilitySpace.h"

#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Node.h"
#include "lib/model/Reservation.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {

int64_t timeOfV0() { return virtual_spaces()->timeOf(0); }

// Every allocation that begins in space p is numbered p + d now.
void renumberSpace(int p, int d) {
  if (cm::thecm == nullptr) return;
  for (ResourceAllocation* a : cm::thecm->resource_allocation_list)
    if (a->virtual_space == p) a->virtual_space += d;
}

// The space where a reservation met on the time line begins: V0 for one whose hold began,
// else the last space that begins no later.
int spaceOfStart(int64_t start) {
  // With spaces at 100, 200 and 300, a start of 250 gives 1 and a start of 50 gives 0. The walk
  // stops at the first later space, so it relies on the table being ordered by time.
  const VirtualSpaceTable* vs = virtual_spaces();
  int k = 0;
  while (k + 1 < vs->count && vs->timeOf(k + 1) <= start) ++k;
  return k;
}

}  // namespace

// --- The iterator ---

int ClusterAvailabilitySpaceIter::operator*() const {
  // The order matters: the placement is tried against the virtual resources as they stand, so the
  // index has to be moved first. Reading an iterator therefore changes the shared amounts.
  space->setCurrentIndex(*this);
  return space->solutionExistsAtCurrentIndex();
}

// --- The base ---

ClusterAvailabilitySpace::ClusterAvailabilitySpace(Hard* s) : scheduler(s) {}

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() {
  delete solution;
  deleteContainers();
}

// The current index is left as it was; initialize sets it once the new containers are in place.
void ClusterAvailabilitySpace::deleteContainers() {
  for (ResourceUpdatingContainer* c : containers) delete c;
  containers.clear();
  container_count = 0;
  empty = 1;
}

int ClusterAvailabilitySpace::initialize() {
  retrieveResourceContainers();
  // Set directly rather than through setCurrentIndex: the containers are new and none has been
  // released, so there is nothing to take back.
  current_index = -1;
  return -1;
}

// Goes through the virtual setCurrentIndex, so that releases made on the way up are taken back.
void ClusterAvailabilitySpace::reset() { setCurrentIndex(iter(-1)); }

void ClusterAvailabilitySpace::resetSchedulingState() {
  delete solution;
  solution = nullptr;
  // NO_SOLUTION lies far above the indexes in use, so the first placement found counts as an
  // improvement and is kept.
  solution_index = NO_SOLUTION;
}

void ClusterAvailabilitySpace::freeAllocatedData() {
  delete solution;
  // Cleared so that the destructor doesn't delete the same accumulator again.
  solution = nullptr;
  deleteContainers();
}

void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
  const int k = it.index;
  dprintfx(D_NEGOTIATE, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", k, current_index);
  if (k == current_index || empty) return;
  dprintfx(D_ENTRY, "ClusterAvailabilitySpace::setCurrentIndex: Entered\n");
  if (k > current_index) {
    // Going from 1 to 4 with four containers releases 2 and 3; the count stops the loop, yet the
    // index becomes 4. The way back to 1 has the same bound and takes exactly 2 and 3 again, so
    // the two directions cancel out.
    for (int x = current_index + 1; x <= k && x < container_count; ++x) container(x)->increaseVirtualResources();
  } else {
    for (int x = k + 1; x <= current_index && x < container_count; ++x) container(x)->decreaseVirtualResources();
  }
  current_index = k;
  dprintfx(D_ENTRY, "ClusterAvailabilitySpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
}

int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
  if (empty) return 0;
  // A 0 from here means that the search was cut short, not that the step doesn't fit. Nothing is
  // recorded, so a solution found earlier remains.
  if (scheduler && scheduler->interruptPending()) {
    dprintfx(D_NEGOTIATE,
             "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, before schedule_step)\n");
    return 0;
  }
  // A placement for this index is already stored, so the step is not scheduled again.
  if (current_index == solution_index) return 1;
  examined_index = current_index;
  Accumulator* found = scheduler ? scheduler->schedule_step(step, 0) : nullptr;
  dprintfx(D_NEGOTIATE, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", -1,
           current_index, container_count, found ? "yes" : "no");
  if (found == nullptr) return 0;
  // The accumulator belongs to this space once it is returned. With a solution at index 5, a fit
  // at 7 is deleted but still answers 1, while a fit at 3 replaces the stored one and makes 3 the
  // solution index.
  if (current_index >= solution_index) {
    delete found;
    return 1;
  }
  delete solution;
  solution = found;
  solution_index = current_index;
  ResourceUpdatingContainer* c = container(current_index);
  // At index -1 there is no container and the step fits without waiting for a release, hence V0's
  // time. Otherwise the step can start when the container at the index ends.
  solution_time = c ? c->getExpectedEndTime() : timeOfV0();
  return 1;
}

int ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter it, int64_t a, int64_t b) {
  // An index of -1 starts at the first container. With ends of 100, 200 and 300, a = 50 and b =
  // 240, the sums are 150 and 250, so the answer is 1. The saturating sum keeps a hold that ends
  // at INT64_MAX interfering instead of wrapping below b.
  for (int k = std::max(it.index, 0); k < container_count; ++k)
    if (addSaturating(container(k)->getExpectedEndTime(), a) > b) return k;
  return container_count;
}

// --- The cycle's space ---

ClusterAvailabilityVSpace::ClusterAvailabilityVSpace(Hard* s) : ClusterAvailabilitySpace(s) {}

ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace() { consumers.clear(); }

void ClusterAvailabilityVSpace::freeAllocatedData() {
  // The consumers point into the containers, so they go before the base deletes what they point
  // to.
  consumers.clear();
  ClusterAvailabilitySpace::freeAllocatedData();
}

int ClusterAvailabilityVSpace::extendOverEqualEnds(int index) {
  if (index < 0) return index;
  // Needs the time line sorted by end. With ends of 100, 200, 200 and 300, index 1 becomes 2,
  // while 0 and 3 stay; -1 has been returned before.
  while (index + 1 < container_count &&
         container(index + 1)->getExpectedEndTime() == container(index)->getExpectedEndTime())
    ++index;
  return index;
}

void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it, int64_t time) {
  // Checked before anything is touched, so an interrupted move leaves the index, the space and the
  // amounts consistent with each other.
  if (scheduler && scheduler->interruptPending()) {
    dprintfx(D_NEGOTIATE,
             "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before setCurrentIndex)\n");
    return;
  }
  dprintfx(D_ENTRY, "ClusterAvailabilityVSpace::setCurrentIndex: Entered\n");
  VirtualSpaceTable* vs = virtual_spaces();
  // An index past the end means the last container, and an empty time line gives -1. Unlike the
  // base method, this one doesn't stop when empty, since the space may still have to move to a
  // given time.
  const int k = std::min(it.index, container_count - 1);
  const int old = vs->current;
  const int64_t tOld = vs->timeOf(old);
  // A given time overrides the container's end, but the releases below still follow the index. The
  // caller has to pass an index that suits the time, such as the one computeIndexAtTime gives for
  // it.
  const int64_t tNew = time != -1 ? time : k < 0 ? timeOfV0() : container(k)->getExpectedEndTime();
  dprintfx(D_NEGOTIATE, "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%lld new_TIME=%lld\n",
           current_index, k, old, ll(tOld), ll(tNew));
  // The index is not updated here. After a move to the first of two containers with equal ends, a
  // request for the second returns at this point, and the index goes on naming the first although
  // both have been released.
  if (tOld == tNew) {
    dprintfx(D_ENTRY, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
    return;
  }
  // Containers that end together are released together, whichever of them the index names. With
  // ends of 100, 200, 200 and 300, going from index 1 to 3 starts the releases at 3, because 2 was
  // already released along with 1.
  const int i = extendOverEqualEnds(current_index);
  if (i != current_index) dprintfx(D_FULLDEBUG, "BF PR: _index %d adjusted to %d\n", current_index, i);
  const int j = extendOverEqualEnds(k);
  if (j != k) dprintfx(D_FULLDEBUG, "BF PR: index %d adjusted to %d\n", k, j);
  int b = old;
  if (tOld < tNew) {
    // The moving space trades places with each space it passes, one position at a time, and
    // allocations that begin in a passed space follow it one number down. From space 1 at time 100
    // to time 200, a space 2 at 150 is passed and one at 300 is not, so b becomes 2.
    for (int p = old + 1; p < vs->count && vs->timeOf(p) <= tNew; ++p) {
      vs->swapOrder(p - 1);
      renumberSpace(p, -1);
      b = p;
    }
    // Narrows the window to the moved space, which is also the one space the changes below are
    // aimed at.
    setSpaceWindow(b, b);
    vs->setTime(b, tNew);
    dprintfx(D_NEGOTIATE, "BF PR: moving forward in time. TD VS old=%d new=%d\n", old, b);
    // A release counts if the hold had begun by the old time; otherwise it was never deducted
    // there. Going from 100 to 200, a hold of 50 to 180 is given back, and one of 150 to 250 is
    // claimed by the consumer loop. One of 120 to 180 begins and ends in between and changes
    // nothing.
    for (int x = i + 1; x <= j && x < container_count; ++x)
      if (container(x)->getStartTime() <= tOld) container(x)->increaseVirtualResources(b, b);
    // Every consumer whose start the space passes; one without a space of its own (a
    // reservation being set up) is passed without crossing any space.
    for (ResourceUpdatingContainer* y : consumers) {
      const int64_t start = y->getStartTime();
      if (tOld < start && start <= tNew && y->getExpectedEndTime() > tNew) y->decreaseVirtualResources(b, b);
    }
  } else {
    // Position 0 is V0 and is never passed. The strict comparison stops behind a space of equal
    // time, which matches the forward loop, where equal times are passed: the moving space ends up
    // last among equals in both directions.
    for (int p = old - 1; p > 0 && vs->timeOf(p) > tNew; --p) {
      vs->swapOrder(p);
      renumberSpace(p, 1);
      b = p;
    }
    setSpaceWindow(b, b);
    vs->setTime(b, tNew);
    dprintfx(D_NEGOTIATE, "BF PR: moving back in time. TD VS old=%d new=%d\n", old, b);
    // Mirrors the forward move with the old and new times exchanged, in reverse order: claims
    // passed on the way back are returned first, then the releases are undone.
    for (ResourceUpdatingContainer* y : consumers) {
      const int64_t start = y->getStartTime();
      if (tNew < start && start <= tOld && y->getExpectedEndTime() > tOld) y->increaseVirtualResources(b, b);
    }
    for (int x = j + 1; x <= i && x < container_count; ++x)
      if (container(x)->getStartTime() <= tNew) container(x)->decreaseVirtualResources(b, b);
  }
  // The requested index is stored, not the extended one; the extension is worked out again at the
  // next move.
  current_index = k;
  setSpaceWindow(b, b);
  dprintfx(D_ENTRY, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
}

int ClusterAvailabilityVSpace::removeResourceContainer(int k) {
  if (k < 0 || k >= container_count) return 0;
  ResourceUpdatingContainer* c = containers[static_cast<size_t>(k)];
  containers.erase(containers.begin() + k);
  // Containers that begin at or before V0 were never consumers, so finding none is normal. The
  // order of the consumers carries no meaning, so the last one can fill the gap.
  auto at = std::find(consumers.begin(), consumers.end(), c);
  if (at != consumers.end()) {
    *at = consumers.back();
    consumers.pop_back();
  }
  container_count -= 1;
  if (container_count == 0) empty = 1;
  // The index keeps naming the same containers.
  if (k <= current_index) current_index -= 1;
  // Deleted last, once neither list refers to it any more.
  delete c;
  return 1;
}

namespace {
// The cast skips containers of other kinds, so match is called just with a C. The lowest matching
// index wins.
template <class C, class Match>
int findFirst(ClusterAvailabilitySpace& s, Match match) {
  for (int k = 0; k < s.count(); ++k)
    if (auto* c = dynamic_cast<C*>(s.container(k)); c && match(c)) return k;
  return -1;
}
}  // namespace

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep* s) {
  return findFirst<ResourceUpdatingStartingCMStepContainer>(*this, [s](auto* c) { return c->containerStep() == s; });
}

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep* s) {
  return findFirst<ResourceUpdatingCMStepContainer>(*this, [s](auto* c) { return c->containerStep() == s; });
}

int ClusterAvailabilityVSpace::findCMReservationContainer(ReservationAllocation* a) {
  return findFirst<ResourceUpdatingCMReservationContainer>(*this, [a](auto* c) { return c->allocation() == a; });
}

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog* dog) {
  return findFirst<ResourceUpdatingTopDogContainer>(*this, [dog](auto* c) { return c->topDog() == dog; });
}

int ClusterAvailabilityVSpace::findCMReservationContainer(Reservation* r) {
  return findFirst<ResourceUpdatingCMReservationContainer>(*this, [r](auto* c) {
    Reservation* mine = c->allocation()->reservation;
    // Compares id and start instead of the pointer, so a different object for the same reservation
    // is found too. The null test comes first and makes a null r match nothing.
    return r != nullptr && strcmpx(mine->id.data(), r->id.data()) == 0 && mine->startTime == r->startTime;
  });
}

int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(SchedWindowAllocation* a) {
  return findFirst<ResourceUpdatingSchedWindowAllocationContainer>(*this,
                                                                   [a](auto* c) { return c->allocation() == a; });
}

int ClusterAvailabilityVSpace::computeIndexAtTime(int64_t t) {
  // With ends of 100, 200, 200 and 300, time 200 gives 2, the last of the equal ones, and time 50
  // gives -1.
  int found = -1;
  for (int k = 0; k < container_count; ++k)
    if (container(k)->getExpectedEndTime() <= t) found = k;
  return found;
}

void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer* c) {
  if (c->getStartTime() > timeOfV0()) consumers.push_back(c);
  containers.push_back(c);
  container_count += 1;
  empty = 0;
  dprintfx(D_NEGOTIATE, "BF PR: CAS addResourceContainer():\n");
  c->dprintfMe();
  // Shifts later ends up by one until the place is found. Adding an end of 200 to 100, 200 and 300
  // puts it at position 2, behind its equal, which keeps the order that extendOverEqualEnds relies
  // on.
  size_t pos = containers.size() - 1;
  while (pos > 0 && containers[pos - 1]->getExpectedEndTime() > c->getExpectedEndTime()) {
    containers[pos] = containers[pos - 1];
    --pos;
  }
  containers[pos] = c;
  // The index keeps naming the same containers.
  if (static_cast<int>(pos) <= current_index) current_index += 1;
}

void ClusterAvailabilityVSpace::printResourceContainers() {
  if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
  for (ResourceUpdatingContainer* c : containers) c->dprintfMe();
  dprintfx(D_NEGOTIATE, "BF PR: total running steps = %d; total unique end times = %d\n", total_running_steps,
           total_unique_end_times);
}

void ClusterAvailabilityVSpace::retrieveResourceContainers() {
  static const char* const fn = "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()";
  // Cleared before the containers they point to are deleted.
  consumers.clear();
  deleteContainers();
  const int64_t now = timeOfV0();
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  // The lock order puts "global_steppath" before the collection and the step: both are given
  // up and taken again in that order. The starting steps are read only once the collection is
  // held again, so no container keeps an entry freed meanwhile.
  if (step) Step::unlock(step, fn, __LINE__);
  lock_release(collection->lock, fn, "JobStartPreemptCollection");
  BTreeManager<cmStep, string>& path = cmModel::the().global_steppath;
  lock_write(path.lock(), fn, "global_steppath");
  lock_write(collection->lock, fn, "JobStartPreemptCollection");
  if (step) Step::writeLock(step, fn, __LINE__);

  std::vector<ResourceUpdatingContainer*> found;
  for (StartingCMStepContainer* s : collection->startingSet()) {
    // A starting step under removal isn't taken from this set; the scan below accepts that state
    // if the step still holds machines.
    if (s->step->state == Step::REMOVE_PENDING) continue;
    found.push_back(new ResourceUpdatingStartingCMStepContainer(s, now, s->step->expectedEndTime(now), TERMINATE));
  }
  std::vector<cmStep*> steps;
  path.do_scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &steps,
               nullptr);
  for (cmStep* s : steps) {
    const int st = s->state;
    if (st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING && st != Step::REMOVE_PENDING &&
        st != Step::VACATE_PENDING && st != Step::RESUME_PENDING)
      continue;
    // One node with an associated machine is enough, and the walk stops there. A step in an
    // accepted state without machines has nothing to give back and would only add an empty entry
    // to the time line.
    bool holds = false;
    UiLink<Node>* link = nullptr;
    for (Node* n = s->getFirstNode(link); n && !holds; n = s->getNextNode(link))
      holds = n->machines.associations.count > 0;
    if (!holds) {
      dprintfx(D_FULLDEBUG, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n", s->id().data(),
               Step::stateName(st));
      continue;
    }
    if (s->preempt_released) continue;
    int64_t end = addSaturating(addSaturating(s->expected_end_time, s->top_dog_fudge), 5);
    // A hold must end after V0, or computeIndexAtTime would count it as released at V0 while the
    // step still has its machines. With now at 2000, an end of 1990 becomes 2001.
    if (now >= end) {
      dprintfx(D_ALWAYS, "BF PR: expected_end_time for terminating job step %s, %lld, is %s now, %lld.\n",
               s->id().data(), ll(end), now > end ? "earlier than" : "equal to", ll(now));
      end = addSaturating(now, 1);
      dprintfx(D_ALWAYS, "BF PR: expected_end_time for job step %s is adjusted to %lld.\n", s->id().data(), ll(end));
    }
    found.push_back(new ResourceUpdatingCMStepContainer(s, now, end, TERMINATE));
  }
  lock_release(path.lock(), fn, "global_steppath");

  cm* d = cm::thecm;
  if (d) {
    // Each allocation makes the container of its own kind, which is what the find methods later
    // tell apart by cast.
    for (ResourceAllocation* a : d->resource_allocation_list) found.push_back(a->createResourceUpdatingContainer());
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_reservation_path.lock\n", fn);
    std::vector<Reservation*> reservations;
    d->global_reservation_path.scan(
        [](cmReservation* r, void* v, void*) {
          // A reservation that holds its machines now; a series by its current occurrence.
          // Waiting ones enter the plan as allocations, for the windows the steps searched
          // reach (Hard::insert_reservation_virtual_space).
          cmReservation* use = r;
          if (r->isRecurring() && r->getFirstOccurrence()) use = static_cast<cmReservation*>(r->getFirstOccurrence());
          // The state tested is that of the occurrence chosen above, not that of the series.
          if (use->state != RESERVATION_SETUP && use->state != RESERVATION_ACTIVE) return;
          // Lifted for the placement of a step bound to it.
          if (!use->include_first_occurrence) return;
          // The reference keeps the reservation alive after the scan is over, while its allocation
          // is being built; it is returned at the end of the loop below.
          use->get_ref("retrieveResourceContainers");
          static_cast<std::vector<Reservation*>*>(v)->push_back(use);
        },
        &reservations, nullptr);
    dprintfx(D_LOCKING, "%s: Released read lock for global_reservation_path.lock\n", fn);
    for (Reservation* r : reservations) {
      std::vector<cmMachine*> machines;
      // Names that don't resolve to a cmMachine are dropped, and a machine named twice is entered
      // once, so its resources aren't counted double.
      for (int i = 0; i < r->machines.size(); ++i)
        if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(r->machines[i].data())))
          if (std::find(machines.begin(), machines.end(), m) == machines.end()) machines.push_back(m);
      auto* a = new ReservationAllocation(r, machines, 0);
      // The allocation is made with space 0 first, because its start is read from the allocation
      // itself to find the right space.
      a->virtual_space = spaceOfStart(a->getStartTime());
      found.push_back(new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true));
      r->rel_ref("retrieveResourceContainers");
    }
  }
  // The index arithmetic, the equal-end extension and later insertions depend on this order. Being
  // stable, the sort keeps containers with equal ends as gathered: starting steps, steps with
  // machines, allocations, reservations.
  std::stable_sort(found.begin(), found.end(), ResourceUpdatingContainerEndTimeLessThan());
  // The consumers are those that begin after V0: one rule for adding and removing them.
  for (ResourceUpdatingContainer* c : found)
    if (c->getStartTime() > now) consumers.push_back(c);
  containers = found;
  container_count = static_cast<int>(containers.size());
  empty = container_count == 0 ? 1 : 0;
  total_running_steps = total_unique_end_times = container_count;
  if (!empty) printResourceContainers();
}

// --- The negotiator's space ---

ClusterAvailabilityVSpace* cm::getClusterAvailabilityVSpace() {
  if (availability_space_ == nullptr) {
    // With a scheduler of another kind the cast gives null; the space then works without
    // interrupts and finds no placements. The step is still unset while the time line is built, so
    // just the collection's lock is exchanged, and the caller must hold it.
    auto* space = new ClusterAvailabilityVSpace(dynamic_cast<Hard*>(scheduler));
    availability_space_ = space;
    availability_space_made = cmModel::now();
    space->initialize();
  }
  return availability_space_;
}

void cm::deleteClusterAvailabilityVSpace() {
  delete availability_space_;
  // Cleared so that the next request builds a new time line.
  availability_space_ = nullptr;
}

void cm::clearBackfillTimeline() {
  // Goes first, because its containers refer to the allocations deleted below.
  deleteClusterAvailabilityVSpace();
  // Top dogs first: each takes itself out of the list and its machines.
  std::vector<ResourceAllocation*> allocations;
  // The list is emptied before the loop, so an allocation that takes itself out of it while being
  // deleted can't disturb the walk over the local copy.
  allocations.swap(resource_allocation_list);
  for (ResourceAllocation* a : allocations) {
    // Removes the top dog from the machines' lists before it is deleted, so that no machine keeps
    // a pointer to it.
    if (auto* dog = dynamic_cast<TopDog*>(a))
      for (Machine* m : Machine::machines())
        if (auto* cmm = dynamic_cast<cmMachine*>(m))
          cmm->top_dogs.erase(std::remove(cmm->top_dogs.begin(), cmm->top_dogs.end(), dog), cmm->top_dogs.end());
    delete a;
  }
  // A top dog is in the persistent and the former list at once; each leaves both when it goes.
  while (!persistent_top_dogs.empty()) delete persistent_top_dogs.back();
  while (!former_top_dogs.empty()) delete former_top_dogs.back();
}
