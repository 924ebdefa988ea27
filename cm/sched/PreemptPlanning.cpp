// Preemption planning of the backfill scheduler: for a step that does not fit now and whose
// class may preempt, the steps it could take resources from (the preempt space), ordered by
// the limits that block it (the sorters), the shortest prefix after which it fits (a lower
// bound search over full machine searches), then each running candidate of that prefix kept
// alive when the step still fits with it (a test against the laid requirements). The step
// goes to the job start collection with its victims, which orders their preemption and starts
// the step when they are gone. Every step preempted or resumed gets a history line.
#include <map>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/ClusterAvailabilityPreemptSpace.h"
#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/StepSorter.h"
#include "cm/sched/TrackerWalks.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/model/Task.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqResource.h"
#include "zqapi/log/Debug.h"

namespace {

// The five fields of a preemption record, then its history line. The caller holds the step.
void record(cmStep* s, const string& by, int64_t decided, int64_t planned, int situation, int kind) {
  // generatePreemptionLog takes no arguments, so the five fields must be on the entry before it is
  // called at the end.
  cmStepPreemptLog& entry = s->preempt_log.make();
  entry.preempting_steps = by;
  entry.preempt_log_time = decided;
  entry.resume_log_time = planned;
  entry.preempt_log_source = situation;
  entry.preempt_log_kind = kind;
  s->generatePreemptionLog();
}

// These values are stored in preempt_log_source and tell in what role the step was met: running,
// preempted and now resuming, starting, or planned as a top dog. Renumbering them changes what the
// records mean.
enum Situation { RUNNING_STEP = 0, PREEMPTED_STEP = 1, STARTING_STEP = 2, TOP_DOG_STEP = 3 };

}  // namespace

// Logs what the preemption of this step frees. One walk over the node and machine pairs collects
// the sums, and the lines are printed from them; no counter is changed here. A missing user, group
// or class record prints as an empty name.
void cmStep::log_preempted_resources() {
  const char* id = this->id().data();
  int64_t total = 0;
  // By machine, in the order met: its tasks and its adapters' use counts.
  std::vector<cmMachine*> order;
  std::map<cmMachine*, int64_t> tasks;
  std::map<cmMachine*, std::map<std::string, int>> adapters;
  const bool windowsGo = tracker::adapterPreemption();
  tracker::eachAssociation(this, [&](Node* n, cmMachine* m, NodeMachineUsage* u) {
    // Widened before the multiplication, so two large counts do not overflow int. 4 initiators
    // with a task_count of 2 give 8 tasks; a pair without usage gives 0.
    const int64_t t = u ? int64_t(n->initiatorCount(0)) * int64_t(u->task_count) : 0;
    total += t;
    // The maps are keyed by pointer and would iterate by address, so this vector keeps the order
    // of the walk. The test must come before tasks[m] is touched, because that access creates the
    // entry.
    if (!tasks.count(m)) order.push_back(m);
    tasks[m] += t;
    if (windowsGo && u)
      for (int k = 0; k < u->adapters.size(); ++k) adapters[m][u->adapters[k].data()] += 1;
  });
  const int sum = static_cast<int>(total);
  dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", id, 1,
           schedd_machine ? schedd_machine->name().data() : "");
  dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n", id, 1, sum,
           user_rec ? user_rec->getName() : "");
  dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n", id, 1, sum,
           group_rec ? group_rec->getName() : "");
  dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n", id,
           1, sum, user_rec ? user_rec->getName() : "", class_rec ? class_rec->name : "");
  dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n", id, 1, sum,
           class_rec ? class_rec->name : "");
  // The task that carries the resource requests: a parallel step's first task other than the
  // master, else the master task.
  Task* carrier = nullptr;
  UiLink<Node>* link = nullptr;
  // Both loops end at the first match in node order. When no task matches, carrier stays null and
  // the resource lines are left out.
  for (Node* n = getFirstNode(link); n && carrier == nullptr; n = getNextNode(link)) {
    ContextList<Task>::cursor_t c = nullptr;
    for (Task* t = n->tasks.list.next(c); t && carrier == nullptr; t = n->tasks.list.next(c))
      if ((jobType == JOB_PARALLEL) == (t->type != Task::MASTER)) carrier = t;
  }
  if (carrier && carrier->resourceReqs.list.count > 0) {
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s PREEMPTED, consumable resources released\n", id);
    string text;
    ContextList<ZqResourceReq>::cursor_t c = nullptr;
    for (ZqResourceReq* r = carrier->resourceReqs.list.next(c); r; r = carrier->resourceReqs.list.next(c)) {
      text += r->name;
      text += "(";
      // The request is taken as an amount per task: 8 tasks with an amount of 3 print as 24. The
      // product uses the 64-bit total, not the int copy.
      text += string(static_cast<long long>(total) * static_cast<long long>(r->amount));
      text += ") ";
    }
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %s\n", id, text.data());
  }
  for (cmMachine* m : order) {
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", id, m->name().data());
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", id, 1,
             static_cast<int>(tasks[m]), m->name().data());
    // Indexing a machine without counts adds an empty map, so the loop then prints nothing. That
    // is the case for all machines when windowsGo is false.
    for (const auto& [adapter, count] : adapters[m])
      dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d used count(s) of ADAPTER %s in MACHINE %s\n", id, count,
               adapter.c_str(), m->name().data());
  }
}

// Returns true once the start has been handed to the collection, false when nothing is planned.
// The caller holds the step's write lock; it is let go and retaken around each top dog, so what
// was read from the step before such a gap may have changed after it.
bool Hard::schedule_step_using_preemption(cmStep* step) {
  static const char* const fn = "bool Hard::schedule_step_using_preemption(cmStep*)";
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  const char* id = step->id().data();
  dprintfx(D_ENTRY, "schedule_step_using_preemption: Entered\n");
  dprintfx(D_NEGOTIATE, "BF PR: schedule_step_using_preemption(%s)\n", id);
  // The caller passes its own __LINE__, so the log shows which return was taken; inside the lambda
  // the number would be the same for all of them.
  auto leave = [](bool result, int line) {
    dprintfx(D_ENTRY, "schedule_step_using_preemption: Exiting(%d)\n", line);
    return result;
  };
  if (step->reservationId.length() > 0) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n", id);
    return leave(false, __LINE__);
  }
  if (!step->canPreempt()) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s has no preempt rules defined.\n", id);
    return leave(false, __LINE__);
  }
  VirtualSpaceTable* vs = virtual_spaces();
  StepScheduleResult::_current_schedule_phase = vs->current == 0 ? 3 : 4;
  const bool preempted = step->state == Step::PREEMPTED;
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Will preemption help?\n");
  // The candidates give back, and the searches read, the spaces the step's run reaches.
  SavedSpaceWindow saved;
  setSpaceWindow(vs->current, computeLastInterferingVirtualSpace(step));

  ClusterAvailabilityPreemptSpace space(step, this);
  space.initialize();
  const int n = space.count();
  if (n == 0) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. There is nothing to be preempted.\n");
    return leave(false, __LINE__);
  }
  JobSortHeuristic heuristic(step, &space.containers);
  // Reading iter(i) tells whether the step fits once candidates 0 to i are given back. The full
  // set is tried first, because if it does not help no prefix will, and sorting and searching can
  // be skipped. Index -1 is the empty prefix: nothing is given back.
  if (!*space.iter(n - 1)) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
    space.setCurrentIndex(space.iter(-1));
    return leave(false, __LINE__);
  }
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
  // Order does not matter to the full set, so sorting waits until that set is known to help. From
  // here on it decides which candidates a short prefix holds.
  heuristic.sort();

  // The first prefix after which the step fits; all of them when no shorter one does.
  int k = 0;
  if (n >= 2) {
    // hi is at all times a prefix that fits (n - 1 was just tested) and all below lo do not. This
    // relies on a longer prefix fitting whenever a shorter one does. With n = 5 and a first fit at
    // 3: mid 2 fails, lo becomes 3, mid 3 fits, hi becomes 3, done.
    int lo = 0, hi = n - 1;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (*space.iter(mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    k = lo;
  }
  if (space.solution == nullptr || k >= n) {
    dprintfx(D_ALWAYS, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n", id);
    space.setCurrentIndex(space.iter(-1));
    return leave(false, __LINE__);
  }
  // The last probe need not have been at k. With n = 4 and a fit only at 3, the probes are 1 and
  // 2, both failing, so the space still stands at 2 and has to be moved.
  space.setCurrentIndex(space.iter(k));
  const int64_t now = cmModel::now();
  if (preempted) {
    // A preempted step resumes where it is.
    record(step, "N/A", now, now, PREEMPTED_STEP, 1);
  } else if (virtual_assign_step(step, space.solution) != 0) {
    // Refused at the last moment (an adapter window taken meanwhile): nothing is planned.
    space.setCurrentIndex(space.iter(-1));
    return leave(false, __LINE__);
  }
  // Candidates past the prefix are not needed. Clearing active keeps them out of the top-dog
  // groups and out of the final loop over the space. remaining counts the prefix candidates not
  // yet spared.
  for (int i = k + 1; i < n; ++i) space.container(i)->active = false;
  int remaining = k + 1;

  std::vector<cmStep*> victims;
  std::vector<cmStep*> recompute;
  const BackfillPreemptMethod testMethod = preempted ? SUSPEND : TERMINATE;
  // Each candidate is tested in the state left by the ones before it: a spared candidate has
  // already taken its resources back, so sparing one can make a later one necessary.
  for (int i = 0; i <= k; ++i) {
    ResourceUpdatingContainer* c = space.container(i);
    const int type = c->type();
    if (type == ResourceUpdatingContainer::STEP || type == ResourceUpdatingContainer::LIST) {
      std::vector<ResourceUpdatingCMStepContainer*> members;
      bool must = false;
      if (type == ResourceUpdatingContainer::STEP) {
        members.push_back(static_cast<ResourceUpdatingCMStepContainer*>(c));
      } else {
        ResourceUpdatingContainer* first = c->firstElement();
        if (first == nullptr || first->type() != ResourceUpdatingContainer::STEP) {
          dprintfx(D_ALWAYS, "BF PR: ERROR - schedule_step_using_preemption received LIST with RUC of unsupported type=%d!\n",
                   first ? first->type() : -1);
          continue;
        }
        for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->members()) {
          if (m->type() != ResourceUpdatingContainer::STEP) {
            dprintfx(D_ALWAYS, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n");
            // A list is spared or taken as a whole, so one member that cannot be tested forces the
            // others to go.
            must = true;
            continue;
          }
          members.push_back(static_cast<ResourceUpdatingCMStepContainer*>(m));
        }
      }
      cmStep* candidate = members.empty() ? nullptr : members.front()->containerStep();
      // 0 means ALL. The default of 1 lets the fit test decide, and it stands when there is no
      // candidate step to look a rule up for. The first member answers for the whole list.
      int rule = 1;
      if (candidate) step->getPreemptRuleForStep(candidate, rule);
      // ALL: every covered step on the machines the step will use goes.
      if (rule == 0)
        for (ResourceUpdatingCMStepContainer* m : members)
          if (step->sharesMachinesWithStep(m->containerStep())) must = true;
      // One candidate at least always goes.
      if (remaining <= 1) must = true;
      // With k = 2, remaining starts at 3; after two candidates are spared it is 1 and the last
      // one goes without a test. Starting steps and top dogs in the prefix stay counted, so steps
      // may all be spared beside them.
      bool fits = false;
      if (!must) {
        // One table serves the step, its coscheduled partners and the members, so a machine they
        // share is locked once. The needs of the step are laid first and the members are added on
        // top.
        PreemptResourcesTracker::MachineTable table(19, 0.75f);
        for (cmStep* s : tracker::stepsOf(step, true)) {
          PreemptResourcesTracker::lockMachinesOf(s, &table, false);
          PreemptResourcesTracker::initializeRequirementsOnResources(s, SUSPEND);
        }
        for (ResourceUpdatingCMStepContainer* m : members) {
          PreemptResourcesTracker::lockMachinesOf(m->containerStep(), &table, false);
          PreemptResourcesTracker::increaseRequirementsOnResourcesBy(m->containerStep(),
                                                                     static_cast<BackfillPreemptMethod>(m->method()));
          dprintfx(D_NEGOTIATE, "BF PR: req=%s, cur=%s\n", m->containerStep()->id().data(), id);
        }
        // The question is whether the step can run while these members go on holding their share;
        // true means they need not be preempted.
        fits = test_schedule_with_requirements(step, testMethod);
        // Taken off again whatever the answer, and while the machines are still locked, so that
        // the next candidate is not tested against the needs of this one.
        for (ResourceUpdatingCMStepContainer* m : members)
          PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(m->containerStep(),
                                                                     static_cast<BackfillPreemptMethod>(m->method()));
        PreemptResourcesTracker::unlockMachinesOf(&table);
      }
      if (fits) {
        // Spared: it keeps what it holds.
        c->decreaseVirtualResources();
        // Its resources were just taken back, so the final loop must not do that a second time.
        c->active = false;
        remaining -= 1;
        dprintfx(D_FULLDEBUG, "PMPT LOG: step %s will not be preempted\n", members.back()->containerStep()->id().data());
        continue;
      }
      for (ResourceUpdatingCMStepContainer* m : members) {
        victims.push_back(m->containerStep());
        dprintfx(D_FULLDEBUG, "PMPT LOG: step %s will be preempted\n", m->containerStep()->id().data());
      }
    } else if (type == ResourceUpdatingContainer::STARTING_STEP) {
      auto* sc = static_cast<ResourceUpdatingStartingCMStepContainer*>(c);
      cmStep* victim = sc->containerStep();
      c->active = false;  // its starting record goes now
      // The reference keeps the step alive after the collection lets go of its starting record,
      // since its lock, state and id are still used below. Starting steps do not go into victims:
      // their preemption is done here.
      victim->get_ref(fn);
      collection->preemptStartingCMStep(sc->starting());
      Step::writeLock(victim, fn, __LINE__);
      record(victim, step->id(), now, step->expectedEndTime(now), STARTING_STEP, 0);
      Step::unlock(victim, fn, __LINE__);
      dprintfx(D_FULLDEBUG, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", victim->id().data(), id);
      if (victim->state == Step::IDLE) {
        Step::writeLock(victim, fn, __LINE__);
        virtual_unassign_step(victim);
        Step::unlock(victim, fn, __LINE__);
      }
      victim->rel_ref(fn);
    } else if (type == ResourceUpdatingContainer::TOP_DOG && c->active) {
      cmStep* first = c->containerStep();
      std::vector<ResourceUpdatingTopDogContainer*> group;
      // A coscheduled job cannot keep part of its plan, so all its active top dogs go together.
      // Each is marked inactive, and the outer loop then passes over those it has yet to reach.
      if (first->isCoscheduled()) {
        for (int j = 0; j < n; ++j) {
          ResourceUpdatingContainer* o = space.container(j);
          if (o->active && o->type() == ResourceUpdatingContainer::TOP_DOG && o->containerStep()->cm_job == first->cm_job)
            group.push_back(static_cast<ResourceUpdatingTopDogContainer*>(o));
        }
      } else {
        group.push_back(static_cast<ResourceUpdatingTopDogContainer*>(c));
      }
      for (ResourceUpdatingTopDogContainer* t : group) {
        t->active = false;
        TopDog* dog = t->topDog();
        // Read out before the top dog is deleted, as the step outlives it and is needed to the end
        // of the loop.
        cmStep* ds = dog->step;
        ds->get_ref(fn);
        // The preempting step's lock is let go so that the two step locks are not held together
        // here; it is retaken once the top dog's step is unlocked.
        Step::unlock(step, fn, __LINE__);
        Step::writeLock(ds, fn, __LINE__);
        record(ds, step->id(), now, step->expectedEndTime(now), TOP_DOG_STEP, 0);
        dprintfx(D_NEGOTIATE, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", ds->id().data(), id);
        // Its planned use was given back with the candidate; it goes for good.
        dog->preempt();
        dog->persistent = 0;
        delete dog;
        if (ds->state == Step::IDLE) virtual_unassign_single_step(ds);
        // A follower is left out, so its job is searched again through the step that leads it. The
        // second reference belongs to the recompute list and is dropped after the new search.
        if (!(ds->isCoscheduled() && ds->coschedule_follower)) {
          ds->get_ref(fn);
          recompute.push_back(ds);
        }
        Step::unlock(ds, fn, __LINE__);
        Step::writeLock(step, fn, __LINE__);
        ds->rel_ref(fn);
      }
    }
  }
  // With 10 candidates, k = 4 and 2 spared, this prints preempt=3, binary search=5,
  // minimization=2, savings=7.
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", n,
           remaining, k + 1, (k + 1) - remaining, n - remaining);
  // What the victims gave back was assumed for the search and is withdrawn before the collection
  // takes them over. Starting steps and top dogs are inactive by now, so theirs stays given back.
  for (int i = 0; i < n; ++i)
    if (space.container(i)->active) space.container(i)->decreaseVirtualResources();

  std::vector<cmStep*> none;
  {
    // The start's charge reaches every space its run reaches.
    SavedSpaceWindow start;
    setSpaceWindow(0, computeLastInterferingVirtualSpace(step));
    collection->addStartingCMStep(step, victims, none);
  }
  // On the time line before the top dogs it displaced are searched again: they start after it.
  registerStart(step, collection);
  for (cmStep* v : victims) {
    Step::writeLock(v, fn, __LINE__);
    record(v, step->id(), now, step->expectedEndTime(now), RUNNING_STEP, 0);
    v->log_preempted_resources();
    Step::unlock(v, fn, __LINE__);
  }
  // The start stands even if a top dog finds no new time: that is logged and the result is still
  // true. The reference is dropped after the unlock, since it may be the last one.
  for (cmStep* ds : recompute) {
    Step::unlock(step, fn, __LINE__);
    Step::writeLock(ds, fn, __LINE__);
    if (compute_top_dog_start_time(ds))
      dprintfx(D_NEGOTIATE, "BF PR: Future start time successfully recomputed for top-dog %s\n", ds->id().data());
    else
      dprintfx(D_ALWAYS, "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
               ds->id().data());
    Step::unlock(ds, fn, __LINE__);
    Step::writeLock(step, fn, __LINE__);
    ds->rel_ref(fn);
  }
  return leave(true, __LINE__);
}
