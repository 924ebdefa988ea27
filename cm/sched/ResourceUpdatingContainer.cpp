/*
 * Gives the resources of running steps, starting steps, top dogs, reservations and schedule
 * windows back to a range of virtual spaces, or takes them away again. An unranged call works out
 * the holder's own range and passes it to the ranged form, which goes through onWindow to the give
 * or take of the concrete kind and from there to PreemptResourcesTracker. The range travels
 * through the shared space window and not as an argument, so give and take are meaningful only
 * while onWindow has set it. A list bypasses this path and forwards each call to its members.
 */
#include "cm/sched/ResourceUpdatingContainer.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Reservation.h"
#include "zqapi/log/Debug.h"
#include "lib/util/Saturating.h"

using Tracker = PreemptResourcesTracker;

namespace {
// Methods are kept as plain int, and the cast checks nothing, so the value given to a constructor
// must already be one the tracker knows.
Tracker::_backfill_preempt_method byMethod(int m) { return static_cast<Tracker::_backfill_preempt_method>(m); }
}  // namespace

// --- The base: own window and the window of a range ---

void ResourceUpdatingContainer::onWindow(int i, int j, bool giving) {
  if (!active) return;
  // Must be declared before setSpaceWindow, as it captures the window to be restored, and its
  // destructor puts that back when the function ends, after give or take has run.
  SavedSpaceWindow saved;
  setSpaceWindow(i, j);
  giving ? give() : take();
}

void ResourceUpdatingContainer::increaseVirtualResources() {
  // Both ends come from virtual calls, so each kind brings its own range: a step starts at space
  // 0, while a top dog whose virtual_space is 3 starts at 3.
  increaseVirtualResources(firstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

void ResourceUpdatingContainer::decreaseVirtualResources() {
  // Mirrors the increase. The two cancel out only if the expected end and the table of spaces are
  // the same at both calls, since the range is worked out afresh each time.
  decreaseVirtualResources(firstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

void ResourceUpdatingContainer::increaseVirtualResources(int i, int j) { onWindow(i, j, true); }
void ResourceUpdatingContainer::decreaseVirtualResources(int i, int j) { onWindow(i, j, false); }

// --- A step holding machines ---

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep* step, int64_t start, int64_t end,
                                                                 int m)
    : step_(step), start_(start), end_(end), method_(m) {
  // Keeps the step alive for as long as the container may sit on a time line; the destructor drops
  // the reference under the same label.
  step_->get_ref("ResourceUpdatingCMStepContainer");
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() {
  step_->rel_ref("ResourceUpdatingCMStepContainer");
}

string ResourceUpdatingCMStepContainer::name() const { return step_->id(); }

void ResourceUpdatingCMStepContainer::dprintfMe() const {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (r) is at %lld\n", step_->id().data(), ll(end_));
}

void ResourceUpdatingCMStepContainer::give() {
  // No range is passed: the tracker works on the window that onWindow has just set.
  Tracker::increaseVirtualResourcesWithLockingBy(step_, byMethod(method_));
}

void ResourceUpdatingCMStepContainer::take() {
  Tracker::decreaseVirtualResourcesWithLockingBy(step_, byMethod(method_));
}

// --- A step about to start ---

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* c,
                                                                                 int64_t start, int64_t end)
    : ResourceUpdatingStartingCMStepContainer(c, start, end, c->method) {}

// Takes the method explicitly in place of the record's own. No reference is taken and nothing is
// freed, so the record must outlive the container.
ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* c,
                                                                                 int64_t start, int64_t end,
                                                                                 int m)
    : container_(c), start_(start), end_(end), method_(m) {}

string ResourceUpdatingStartingCMStepContainer::name() const { return container_->step->id(); }

cmStep* ResourceUpdatingStartingCMStepContainer::containerStep() const { return container_->step; }

void ResourceUpdatingStartingCMStepContainer::dprintfMe() const {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (s) is at %lld\n", container_->step->id().data(), ll(end_));
}

void ResourceUpdatingStartingCMStepContainer::give() {
  // Passes the starting record and not its step, because the extra need beyond the steps waited
  // for is worked out from the record.
  Tracker::increaseVirtualResourcesWithLockingByExtra(container_, byMethod(method_), nullptr);
}

void ResourceUpdatingStartingCMStepContainer::take() {
  Tracker::decreaseVirtualResourcesWithLockingByExtra(container_, byMethod(method_), nullptr);
}

// --- A top dog ---

ResourceUpdatingTopDogContainer::ResourceUpdatingTopDogContainer(TopDog* dog, int m) : dog_(dog), method_(m) {}

int64_t ResourceUpdatingTopDogContainer::getStartTime() const { return dog_->getStartTime(); }
// Asked of the top dog at each call and not stored, so a changed plan shows at once; a time line
// sorted by expected end does not reorder itself for that.
int64_t ResourceUpdatingTopDogContainer::getExpectedEndTime() const { return dog_->expectedEndTime(); }

// Lets a caller ask when another step would end if it took this start: the dog supplies only the
// start time, the step its own duration.
int64_t ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* step) const {
  return step->expectedEndTime(dog_->getStartTime());
}

string ResourceUpdatingTopDogContainer::name() const { return dog_->step->id(); }
cmStep* ResourceUpdatingTopDogContainer::containerStep() const { return dog_->step; }
// The hold begins in the future, so the spaces before the dog's own must stay out of the unranged
// operations.
int ResourceUpdatingTopDogContainer::firstSpace() const { return dog_->virtual_space; }

void ResourceUpdatingTopDogContainer::dprintfMe() const {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (td) is at %lld; start time is at %lld\n", dog_->step->id().data(),
           ll(getExpectedEndTime()), ll(getStartTime()));
}

void ResourceUpdatingTopDogContainer::give() {
  Tracker::increaseVirtualResourcesWithLockingBy(dog_->step, byMethod(method_));
}

void ResourceUpdatingTopDogContainer::take() {
  Tracker::decreaseVirtualResourcesWithLockingBy(dog_->step, byMethod(method_));
}

// --- An advance reservation ---

ResourceUpdatingCMReservationContainer::ResourceUpdatingCMReservationContainer(ReservationAllocation* a,
                                                                               int64_t end, bool owning)
    : allocation_(a), end_(end), owning_(owning) {}

ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer() {
  // With owning false the allocation belongs to someone else and must outlive the container; with
  // true, no one else may delete it.
  if (owning_) delete allocation_;
}

int64_t ResourceUpdatingCMReservationContainer::getStartTime() const { return allocation_->getStartTime(); }
string ResourceUpdatingCMReservationContainer::name() const { return allocation_->reservation->id; }
int ResourceUpdatingCMReservationContainer::firstSpace() const { return allocation_->virtual_space; }

void ResourceUpdatingCMReservationContainer::dprintfMe() const {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (res) is at %lld\n", allocation_->reservation->id.data(), ll(end_));
}

void ResourceUpdatingCMReservationContainer::give() {
  // The reservation form takes the allocation itself, and no preempt method is involved.
  Tracker::increaseVirtualResourcesWithLockingBy(allocation_);
}

void ResourceUpdatingCMReservationContainer::take() {
  Tracker::decreaseVirtualResourcesWithLockingBy(allocation_);
}

// --- A data-staging schedule window ---

ResourceUpdatingSchedWindowAllocationContainer::ResourceUpdatingSchedWindowAllocationContainer(
    SchedWindowAllocation* a, int64_t end, int m)
    : allocation_(a), end_(end), method_(m) {}

int64_t ResourceUpdatingSchedWindowAllocationContainer::getStartTime() const {
  // Without a window the answer is the current time at each call, so two calls can give different
  // values.
  return allocation_->hasWindow() ? allocation_->windowStart() : cmModel::now();
}

string ResourceUpdatingSchedWindowAllocationContainer::name() const { return allocation_->step->id(); }
int ResourceUpdatingSchedWindowAllocationContainer::firstSpace() const { return allocation_->virtual_space; }

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() const {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (SW) is at %lld; start time is at %lld\n",
           allocation_->step->id().data(), ll(end_), ll(getStartTime()));
}

void ResourceUpdatingSchedWindowAllocationContainer::give() {
  // The tracker gets the step of the allocation; the allocation itself only supplies the name, the
  // start and the first space.
  Tracker::increaseVirtualResourcesWithLockingBy(allocation_->step, byMethod(method_));
}

void ResourceUpdatingSchedWindowAllocationContainer::take() {
  Tracker::decreaseVirtualResourcesWithLockingBy(allocation_->step, byMethod(method_));
}

// --- A list ---

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
  // Containers handed to add are owned from then on: adding one twice, or deleting it elsewhere,
  // would free it twice.
  for (ResourceUpdatingContainer* c : members_) delete c;
}

// Each member uses its own window here, so the times stored with setTimes play no part in what is
// given back.
void ResourceUpdatingContainerList::increaseVirtualResources() {
  // The list's flag switches off the whole group; with it on, each member's own flag still decides
  // for that member.
  if (!active) return;
  for (ResourceUpdatingContainer* c : members_) c->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
  if (!active) return;
  for (ResourceUpdatingContainer* c : members_) c->decreaseVirtualResources();
}

// All members get the same range, whatever their own holds span.
void ResourceUpdatingContainerList::increaseVirtualResources(int i, int j) {
  if (!active) return;
  for (ResourceUpdatingContainer* c : members_) c->increaseVirtualResources(i, j);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int i, int j) {
  if (!active) return;
  for (ResourceUpdatingContainer* c : members_) c->decreaseVirtualResources(i, j);
}

// Traces inactive members too, as the flag is not consulted here.
void ResourceUpdatingContainerList::dprintfMe() const {
  for (ResourceUpdatingContainer* c : members_) c->dprintfMe();
}
