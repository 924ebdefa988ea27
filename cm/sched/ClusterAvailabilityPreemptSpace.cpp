/*
 * Gathers the containers a step could take by preemption and leaves them in the base class's list,
 * where the search moves its index over them. Top dogs come first, then the starting steps, then
 * steps from the global step tree, and they stay in that order without a sort by end time. Each
 * group passes its own filters before the preempt rule is asked through covers. The rule's method,
 * together with the step's state, then decides between suspending and terminating a step from the
 * tree. The step has to be set beforehand, and the locks change hands halfway through, between the
 * top dogs and the starting steps.
 */
#include "cm/sched/ClusterAvailabilityPreemptSpace.h"

#include <unordered_set>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TrackerWalks.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/StepVars.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {

const uint64_t D_SKIP = D_FULLDEBUG;

bool scaleAcross(cmStep* s) { return (s->stepVars().flags & StepVars::SCALE_ACROSS) != 0; }
// Either staging direction is enough: a step that only stages in and one that only stages out both
// count.
bool dataStaging(cmStep* s) { return (s->stepVars().flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0; }
bool bound(cmStep* s) { return s->reservationId.length() > 0; }
const char* modeText(int mode) { return mode == 0 ? "A" : "E"; }

// The rule of s over other: 1 when it may preempt it, with the selection mode and method.
bool covers(cmStep* s, cmStep* other, int& mode, int& method) {
  // Both outputs are reset on each call, so a mode or method found for one candidate can't leak
  // into the decision or the log line of the next.
  mode = 1;
  method = 0;
  return s->getPreemptRuleForStep(other, mode, method) == 1;
}

// A running step's hold ends after its expected end, never at or before V0.
int64_t runningEnd(cmStep* s, int64_t v0) {
  // The saturating sums keep an end near the largest time from wrapping to a negative one. With an
  // expected end of 1000 and a fudge of 60 the hold ends at 1065. If V0 is already 1065 or later,
  // the result is V0 + 1, so a step that overruns its time still holds its resources at V0.
  int64_t end = addSaturating(addSaturating(s->expected_end_time, s->top_dog_fudge), 5);
  return end > v0 ? end : addSaturating(v0, 1);
}

}  // namespace

ClusterAvailabilityPreemptSpace::ClusterAvailabilityPreemptSpace(cmStep* s, Hard* scheduler)
    : ClusterAvailabilitySpace(scheduler) {
  step = s;
}

// The base destructor deletes the containers and the solution.
ClusterAvailabilityPreemptSpace::~ClusterAvailabilityPreemptSpace() = default;

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
  if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
  for (ResourceUpdatingContainer* c : containers) c->dprintfMe();
}

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
  static const char* const fn = "virtual void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
  // Emptying comes before the null check, so a space without a step ends up empty rather than with
  // containers of an earlier call. That early return also leaves the locks untouched.
  deleteContainers();
  cmStep* s = step;
  if (s == nullptr) return;
  dprintfx(D_NEGOTIATE, "BF PR: computing P_s for %s:\n", s->id().data());
  const VirtualSpaceTable* vs = virtual_spaces();
  const int64_t v0 = vs->timeOf(0);
  std::vector<ResourceUpdatingContainer*> found;
  int mode = 1, method = 0;

  // Top dogs whose planned use reaches the current spaces.
  if (cm* d = cm::thecm) {
    for (ResourceAllocation* a : d->resource_allocation_list) {
      // The allocation list holds other kinds too, so the cast picks out the top dogs.
      auto* dog = dynamic_cast<TopDog*>(a);
      if (dog == nullptr || dog->step == nullptr) continue;
      const char* id = dog->step->id().data();
      // A single current space is asked for directly, a window from current to last as a range.
      // Zero use there means that preempting the top dog would free nothing the step could use in
      // that window.
      const int used = vs->current == vs->last ? dog->use_count.getVirtual(vs->current)
                                               : dog->use_count.getVirtual(vs->current, vs->last);
      if (used == 0) {
        dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n", id);
        continue;
      }
      if (!covers(s, dog->step, mode, method)) {
        dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n", id);
        continue;
      }
      if (scaleAcross(dog->step)) {
        dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", id);
        continue;
      }
      found.push_back(new ResourceUpdatingTopDogContainer(dog, 1));
      dprintfx(D_NEGOTIATE, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", id, modeText(mode));
    }
  }

  // "global_steppath" comes before the collection and the step in the lock order: both are
  // given up and taken again. The starting steps are read once they are held again, so no
  // container keeps an entry that another thread freed in between.
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  Step::unlock(s, fn, __LINE__);
  lock_release(collection->lock, fn, "JobStartPreemptCollection");
  BTreeManager<cmStep, string>& path = cmModel::the().global_steppath;
  lock_write(path.lock(), fn, "global_steppath");
  lock_write(collection->lock, fn, "JobStartPreemptCollection");
  Step::writeLock(s, fn, __LINE__);

  for (StartingCMStepContainer* c : collection->startingSet()) {
    cmStep* p = c->step;
    // The step itself can be among the starting ones and must not become its own victim.
    if (p == nullptr || p == s) continue;
    const char* id = p->id().data();
    if (scaleAcross(p)) {
      dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", id);
    } else if (dataStaging(p)) {
      dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip data staging-across step %s\n", id);
    } else if (p->state == Step::REMOVE_PENDING) {
      dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip remove-pending step %s\n", id);
    } else if (p->preemptable == 0) {
      dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", id);
    } else if (bound(p)) {
      dprintfx(D_NEGOTIATE | D_SKIP, "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n",
               id);
    } else if (!covers(s, p, mode, method)) {
      dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt rule\n", id);
    } else {
      // No limit, or one past the largest time: the hold lasts to the end of the time line.
      const int64_t limit = p->wallClockHardLimit();
      // With V0 at 1000, a limit of 3600 gives an end of 4600, and a limit of -1 gives INT64_MAX.
      const int64_t end = limit < 0 ? INT64_MAX : addSaturating(v0, limit);
      found.push_back(new ResourceUpdatingStartingCMStepContainer(c, v0, end));
      dprintfx(D_NEGOTIATE, "BF PR:   - %s(s) is in %s rule for current step\n", id, modeText(mode));
    }
  }

  std::vector<cmStep*> steps;
  // The scan just collects pointers, and the work on them follows below. The tree's lock therefore
  // stays held until the last group has been handled.
  path.do_scan([](cmStep* q, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(q); }, &steps,
               nullptr);
  std::unordered_set<std::string> seen;  // coscheduled steps already met with their job
  for (cmStep* q : steps) {
    if (q == s) continue;
    if (q->isCoscheduled() && seen.count(q->id().data())) continue;
    // The checks run over the whole group before any container is made, so a rejection leaves
    // nothing to undo.
    const std::vector<cmStep*> group = tracker::stepsOf(q, true);
    bool admitted = true;
    for (cmStep* m : group) {
      // Members are recorded before the admitted test, so those after a rejected one are marked
      // too. If the second of three coscheduled steps is not preemptable, the third is still
      // recorded, and the job isn't judged again when the scan reaches it.
      seen.insert(m->id().data());
      const char* id = m->id().data();
      if (!admitted) continue;
      if (m->mplID() < 0 || m->preempt_released) {
        dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                 Step::stateName(m->state), id, m->mplID(), m->preempt_released ? "T" : "F");
        admitted = false;
      } else if (scaleAcross(m)) {
        dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", id);
        admitted = false;
      } else if (m->preemptable == 0) {
        dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", id);
        admitted = false;
      } else if (bound(m)) {
        dprintfx(D_NEGOTIATE | D_SKIP,
                 "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", id);
        admitted = false;
      }
    }
    if (!admitted) continue;
    ResourceUpdatingContainerList* list = nullptr;
    // Grows to the latest end among the members: ends of 500, 900 and 700 give a list that ends at
    // 900, when the last of them lets go.
    int64_t listEnd = v0;
    for (cmStep* m : group) {
      const char* id = m->id().data();
      // check says that the step is a candidate at all; runningLike says that it may also be
      // suspended instead of terminated.
      bool runningLike = false, check = false;
      switch (m->state) {
        case Step::RUNNING:
        case Step::PENDING:
          runningLike = check = true;
          break;
        case Step::STARTING:
        case Step::RESUME_PENDING:
          // A step already on the to-be-preempted list has been chosen once, so it is not offered
          // a second time.
          if (collection->findToBePreemptedStep(m) != collection->toBePreemptedEnd()) {
            dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", id);
          } else {
            runningLike = check = true;
          }
          break;
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
          // These steps are on their way out. They remain candidates unless their preemption is
          // already pending, and since runningLike stays false they are never suspended.
          if (collection->findPreemptPendingStep(m) != collection->preemptPendingEnd()) {
            dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", id);
          } else if (!m->preempt_released) {
            check = true;
          }
          break;
        default:
          dprintfx(D_SKIP, "BF PR: retrieveResourceContainers() skip %s step %s\n", Step::stateName(m->state), id);
          break;
      }
      if (!check || !covers(s, m, mode, method)) continue;
      // Method 0 leads to SUSPEND for a running-like step; another method, or a step that is
      // ending, leads to TERMINATE.
      const int how = runningLike && method == 0 ? SUSPEND : TERMINATE;
      const int64_t end = runningEnd(m, v0);
      auto* c = new ResourceUpdatingCMStepContainer(m, v0, end, how);
      // A coscheduled step goes into a list even when it is alone in its group. The list takes one
      // index on the time line, so its members are released and claimed together.
      if (group.size() > 1 || m->isCoscheduled()) {
        if (list == nullptr) list = new ResourceUpdatingContainerList;
        list->add(c);
        if (end > listEnd) listEnd = end;
      } else {
        found.push_back(c);
      }
      dprintfx(D_NEGOTIATE, "BF PR:   - %s(r,%s) in %s rule, using %s\n", id, Step::stateName(m->state),
               modeText(mode), PreemptResourcesTracker::toString(how));
    }
    if (list) {
      list->setTimes(v0, listEnd);
      found.push_back(list);
    }
  }
  lock_release(path.lock(), fn, "global_steppath");

  containers = found;
  // The count and the empty flag must match the vector: the base class bounds its loops by the
  // count and does nothing while the flag is set.
  container_count = static_cast<int>(containers.size());
  empty = container_count == 0 ? 1 : 0;
  dprintfx(D_NEGOTIATE, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", container_count);
}
