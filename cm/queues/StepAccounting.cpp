/*
 * Charges a step for the machines, adapters, processors and record totals it occupies, and gives
 * the same amounts back. increment_count notes what it takes in a Charge and stores that in
 * charges_ under the step; decrement_count works from the stored Charge instead of the step's
 * present fields. A preemption goes through preempt_release, which may move the adapter windows to
 * kept_windows_, to be freed by the next charge or give-back. What assign takes is listed apart,
 * on the step itself, and release_assignment returns it. Machines are locked one at a time, except
 * in assign, whose caller holds the lock.
 */
#include "cm/queues/StepAccounting.h"

#include <algorithm>
#include <climits>

#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/model/CpuUsage.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/ZqAdapter.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {
// A preempted step is left out, as are steps being vacated or removed. For these increment_count
// leaves the task, step and exclusive-use counts alone, though consumable resources and processors
// can still be charged.
bool holdsMachines(int state) {
  return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
         state == Step::RESUME_PENDING;
}
}  // namespace

bool StepAccounting::isDataStaging(cmStep* step) {
  return (step->stepVars().flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}

// Each node adds its initiator count times its instances on this machine; a node without a usage
// record there adds nothing. Two instances of a node with 4 initiators and three of a node with 1
// give 4 * 2 + 1 * 3 = 11.
int StepAccounting::initiatorsOn(cmStep* step, ZqMachine* machine) {
  int total = 0;
  step->lookAtNodes([&](Node& n) {
    if (NodeMachineUsage* u = n.machineUsage(machine)) total += n.initiatorCount(0) * u->task_count;
    return true;
  });
  return total;
}

void StepAccounting::rebuildEndTimes(cmStep* step, int64_t now) {
  const char* id = step->id().data();
  dprintfx(D_NEGOTIATE, "step %s reconstructed dispatch time is %lld\n", id,
           static_cast<long long>(step->dispatchTime));
  ZqLimit* w = step->stepVars().wallClock();
  // -1 stands for no limit, also when the step has no wall-clock limit record. The matching end
  // time is then left as it was.
  const int64_t hard = w ? w->hard : -1;
  const int64_t soft = w ? w->soft : -1;
  dprintfx(D_NEGOTIATE, "Step %s hard limit is %lld\n", id, static_cast<long long>(hard));
  if (hard != -1) {
    // Dispatched at 1000 with a hard limit of 3600, the step gets 4600 as both its expected and
    // its hard end. The saturating sum keeps a huge limit from wrapping round to a time in the
    // past.
    step->expected_end_time = step->hard_end_time = addSaturating(step->dispatchTime, hard);
    dprintfx(D_NEGOTIATE, "step %s reconstructed end time is %lld\n", id,
             static_cast<long long>(step->hard_end_time));
  }
  dprintfx(D_NEGOTIATE, "Step %s soft limit is %lld\n", id, static_cast<long long>(soft));
  if (soft != -1) {
    step->soft_end_time = addSaturating(step->dispatchTime, soft);
    dprintfx(D_NEGOTIATE, "step %s reconstructed soft limit is %lld\n", id,
             static_cast<long long>(step->soft_end_time));
    // With a soft end of 4000 the flag is set from 4000 on, not from 4001. It is not cleared here,
    // so moving the soft end later leaves it at 1.
    if (now >= step->soft_end_time) step->soft_limit_reached = 1;
  }
}

// Machine lock held.
void StepAccounting::chargeProcessors(cmStep* step, cmMachine* m, Charge& c) {
  // The usage comes with a reference that has to be passed on or dropped: it goes into c.cpus for
  // releaseProcessors, or is released below when the processors cannot be charged yet. Without a
  // usage there is nothing to charge.
  CpuUsage* usage = m->stepCpuUsage(step);
  if (usage == nullptr) return;
  if (!m->hasFlag(cmMachine::STARTD_UPDATED)) {
    // The daemon's first report says what its CPUs run; until then nothing is charged twice.
    dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n", step->id().data());
    // The list holds its own reference to the step, and unaccounted_on remembers the machine, so
    // that a give-back can reach the step there whether or not the report has come by then.
    step->get_ref("unaccounted_recovery_steps_list");
    m->unaccounted_recovery_steps.push_back(step);
    c.unaccounted_on.push_back(m);
    usage->rel_ref("StepAccounting");
    return;
  }
  dprintfx(D_ALWAYS, "startd already updated, decreasing resources.\n");
  // The core request is the one stored in the charge, which releaseProcessors passes again. Taking
  // with one request and returning with another would not balance.
  m->takeProcessors(usage, c.cores);
  c.cpus.emplace_back(m, usage);
}

void StepAccounting::releaseProcessors(cmStep* step, const Charge& c) {
  static const char* const fn = "void cmStep::decrement_count()";
  // The processors are returned under the machine's lock; the reference held since
  // chargeProcessors is dropped after that, when the usage is no longer needed.
  for (const auto& [m, usage] : c.cpus) {
    m->writeLock(fn);
    m->returnProcessors(usage, c.cores);
    m->unlock(fn);
    usage->rel_ref("StepAccounting");
  }
  // Still waiting for the daemon's report, or charged when it came.
  for (cmMachine* m : c.unaccounted_on) {
    m->writeLock(fn);
    m->releaseRecoveredStep(step);
    m->unlock(fn);
  }
}

// Machine lock held.
void StepAccounting::chargeWindows(cmStep* step, cmMachine* m, Charge& c) {
  UiLink<Node>* nodes = nullptr;
  // Several nodes of the step may share this machine, so each one is asked for its usage here. A
  // node placed elsewhere has no record and is passed over.
  for (Node* n = step->getFirstNode(nodes); n; n = step->getNextNode(nodes)) {
    NodeMachineUsage* u = n->machineUsage(m);
    if (u == nullptr) continue;
    dprintfx(D_NEGOTIATE,
             "Increment_count:step %s uses adapters, adapterReqCount is %d adapterCount is %d  \n",
             step->id().data(), step->adapterReqCount(), u->adapters.size());
    ContextList<ZqAdapterUsage>::cursor_t at = nullptr;
    for (ZqAdapterUsage* a = u->adapterUsages.list.next(at); a; a = u->adapterUsages.list.next(at)) {
      // A negative window number marks nothing, and neither does an adapter name the machine does
      // not know. Such usages are not recorded, so the give-back does not touch them.
      if (a->window < 0) continue;
      ZqAdapter* adapter = m->get_adapter(a->adapterName.data());
      if (adapter == nullptr) continue;
      if (!adapter->windowsInUse.find(a->window)) adapter->windowsInUse.insert(a->window);
      adapter->windowUse.increaseReal(1);
      adapter->used_windows = adapter->windowUse.getReal();
      // Recorded only once the adapter has been marked, and with its name instead of a pointer,
      // because releaseWindows looks the adapter up afresh.
      c.windows.push_back({m, a->adapterName, a->window});
      dprintfx(D_NEGOTIATE, "Increment_count:step %s has adapter %s, window: %d, exclusive: %d\n",
               step->id().data(), a->adapterName.data(), a->window, a->exclusive);
    }
  }
}

void StepAccounting::releaseWindows(const std::vector<Window>& windows) {
  static const char* const fn = "void cmStep::decrement_count()";
  // A window whose adapter is no longer found is passed over, and the remaining ones are still
  // released.
  for (const Window& w : windows) {
    w.machine->writeLock(fn);
    // The adapter list may have been reported anew meanwhile: found again by its name.
    if (ZqAdapter* adapter = w.machine->get_adapter(w.adapter.data())) {
      adapter->releaseWindow(w.window);
      adapter->releaseReal(1);
    }
    w.machine->unlock(fn);
  }
}

void StepAccounting::increment_count(cmStep* step) {
  static const char* const fn = "void cmStep::increment_count()";
  dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", step->id().data());
  // A step charged again gives its old charge back first: amounts never count it twice.
  if (charges_.count(step)) decrement_count(step);
  // After a preemption that kept its windows the step has no charge, so the line above did nothing
  // for them. They are freed here, before chargeWindows marks windows again; otherwise the kept
  // ones would be counted twice.
  releaseKeptWindows(step);
  Charge c;
  c.class_rec = step->class_rec;
  c.user = step->user_rec;
  c.group = step->group_rec;
  c.uclass = step->user_class_rec;
  c.cores = step->coreRequest();

  Step::MachineList::cursor_t link = nullptr;
  // getFirstMachine also sets the cursor that associations.next advances in the loop, so link must
  // not be used for anything else in between.
  step->first_machine = step->getFirstMachine(link);
  const bool counts = holdsMachines(step->state);
  c.holding = counts;
  const bool dstg = isDataStaging(step);
  const bool exclusive = step->machineSharing == 3 || step->machineSharing == 4;
  for (ZqMachine* z = step->first_machine; z;) {
    Step::MachineList::AttributedAssociation* a = step->machines.associations.next(link);
    ZqMachine* next = a ? a->object : nullptr;
    // The negotiator's machines are all its own records.
    cmMachine* m = dynamic_cast<cmMachine*>(z);
    if (m == nullptr) ZQEXCEPT("Machine %s of step %s is no negotiator machine.", z->name().data(), step->id().data());
    // running and runclass start out false and are set only where the count is really raised, so
    // that decrement_count lowers just those.
    OnMachine on{m, initiatorsOn(step, m), dstg, exclusive && counts};
    // What the hold-and-defer assignment holds on the machine (the step there, a class
    // initiator, the consumable resources) stays the assignment's until it is given back.
    const bool assigned = assignmentHolds(step, m);
    m->writeLock(fn);
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", step->id().data(),
             m->name().data());
    if (counts) {
      // This is a mark and not a sum: it is set to 1 here and to 0 by the give-back, whatever
      // number of initiators the step has there.
      if (on.exclusive) m->exclusive_use.setReal(1);
      dprintfx(D_NEGOTIATE,
               "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
               step->id().data(), on.initiators, m->name().data(), m->exclusive_use.getReal());
      // The class's initiators in use there: what the machine's execute-node daemon counts as
      // its starters in use, and what its initiators are checked against.
      if (c.class_rec && !assigned) {
        m->get_runclass(c.class_rec)->steps.increaseReal(on.initiators);
        on.runclass = true;
      }
      (dstg ? m->dstg_tasks_run : m->tasks_running).increaseReal(on.initiators);
      if (!assigned) {
        m->steps_running.increaseReal(1);
        on.running = true;
      }
      // Summed over the machines and charged once, after the loop, to the group, class, user and
      // class-user records. With 4 initiators on each of two machines every one of these rises by
      // 8. A step that does not hold machines keeps 0 and leaves the totals alone.
      c.total_tasks += on.initiators;
      c.machines.push_back(on);
    }
    // Consumable resources: each node's instances here, on the machine's resources or, for a
    // request the machine does not hold, the cluster's floating ones.
    bool used = false;
    UiLink<Node>* nodes = nullptr;
    for (Node* n = step->getFirstNode(nodes); n && !assigned; n = step->getNextNode(nodes)) {
      NodeMachineUsage* u = n->machineUsage(m);
      // A node without an instance here takes nothing. If that is so for all of them, used stays
      // false and the machine is kept out of consumed_on.
      if (u == nullptr || u->task_count <= 0) continue;
      used = true;
      if (!cluster_->useResources(n, u->task_count, m, ZqResource::TYPE_ALL))
        dprintfx(D_ALWAYS, "CONS %s: not every consumable resource of step %s is left on machine %s.\n",
                 fn, step->id().data(), m->name().data());
    }
    // Noted once for the machine, however many nodes drew on it, since decrement_count makes one
    // release call for each entry.
    if (used) c.consumed_on.push_back(m);
    chargeProcessors(step, m, c);
    // A preempted step's windows went back with its preemption, unless the cluster keeps them.
    if (step->state != Step::PREEMPTED || cluster_->preemption_support == ZqCluster::PREEMPT_KEEP_WINDOWS)
      chargeWindows(step, m, c);
    dprintfx(0x400100000ULL, "CONS %s: Resources decreased on machine %s for step %s\n", fn,
             m->name().data(), step->id().data());
    m->unlock(fn);
    z = next;
  }
  if (c.total_tasks) {
    if (c.group) c.group->cur_total_tasks.increaseReal(c.total_tasks);
    if (c.class_rec) c.class_rec->cur_total_tasks.increaseReal(c.total_tasks);
    if (c.user) c.user->cur_total_tasks.increaseReal(c.total_tasks);
    if (c.uclass) c.uclass->cur_total_tasks.increaseReal(c.total_tasks);
    dprintfx(D_NEGOTIATE, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n",
             fn, c.class_rec ? c.class_rec->cur_total_tasks.getReal() : 0,
             c.user ? c.user->cur_total_tasks.getReal() : 0,
             c.group ? c.group->cur_total_tasks.getReal() : 0);
  }
  // The machine whose count is raised is kept in the charge, so a later change of the step's
  // schedd_machine cannot send the decrease to another one.
  if (counts && step->schedd_machine) {
    cmMachine* schedd = step->schedd_machine;
    schedd->writeLock(fn);
    schedd->steps_scheduled.increaseReal(1);
    schedd->unlock(fn);
    c.schedd = schedd;
  }
  // From here on the step counts as charged. The entry and the REAL_COUNTED flag are set together
  // here and cleared together in decrement_count.
  charges_[step] = c;
  step->step_flags |= cmStep::REAL_COUNTED;
  rebuildEndTimes(step, cmModel::now());
}

// Machine, adapter name and window must all match: holding window 3 of one adapter says nothing
// about window 3 of another. Both lists are searched because preempt_release can move the windows
// from the charge to kept_windows_.
bool StepAccounting::holdsWindow(cmStep* step, cmMachine* m, const string& adapter, int window) const {
  auto held = [&](const std::vector<Window>& windows) {
    for (const Window& w : windows)
      if (w.machine == m && w.window == window && w.adapter == adapter) return true;
    return false;
  };
  auto charge = charges_.find(step);
  if (charge != charges_.end() && held(charge->second.windows)) return true;
  auto kept = kept_windows_.find(step);
  return kept != kept_windows_.end() && held(kept->second);
}

void StepAccounting::releaseKeptWindows(cmStep* step) {
  auto kept = kept_windows_.find(step);
  if (kept == kept_windows_.end()) return;
  // The entry is taken out first and a copy is worked on, so a second call finds nothing and frees
  // no window twice.
  const std::vector<Window> windows = kept->second;
  kept_windows_.erase(kept);
  releaseWindows(windows);
}

void StepAccounting::preempt_release(cmStep* step) {
  // Once per preemption: a repeated report or a recount gives nothing back a second time (the
  // windows a cluster keeps for the step would go with it).
  if (step->preempt_released) {
    dprintfx(D_NEGOTIATE, "CONS %s: Step %s gave back its preemptable resources already.\n", __func__,
             step->id().data());
    return;
  }
  auto found = charges_.find(step);
  std::vector<Window> keep;
  // The windows are swapped out of the stored charge before decrement_count reads it. It then sees
  // an empty list and leaves the marks on the adapters alone.
  if (found != charges_.end() && cluster_->preemption_support == ZqCluster::PREEMPT_KEEP_WINDOWS)
    keep.swap(found->second.windows);
  ZqMachine* first = step->first_machine;
  decrement_count(step);
  // Stored only now, because decrement_count begins by releasing whatever kept_windows_ has for
  // the step. It also clears first_machine and preempt_released, which is why both are set after
  // it.
  if (!keep.empty()) kept_windows_[step] = keep;
  step->first_machine = first;
  step->preempt_released = 1;
}

void StepAccounting::decrement_count(cmStep* step) {
  static const char* const fn = "void cmStep::decrement_count()";
  // Done even for a step without a charge, as a preempted step may have nothing left but its kept
  // windows.
  releaseKeptWindows(step);
  auto found = charges_.find(step);
  if (found == charges_.end()) {
    dprintfx(D_JOB, "%s: Step %s does not consume real resources. No action taken.\n", fn,
             step->id().data());
    return;
  }
  dprintfx(D_JOB, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", fn,
           step->id().data());
  // A copy, because erasing the entry destroys the lists that the loops below walk.
  const Charge c = found->second;
  charges_.erase(found);
  step->step_flags &= ~cmStep::REAL_COUNTED;
  for (const OnMachine& on : c.machines) {
    cmMachine* m = on.machine;
    m->writeLock(fn);
    // The class is the one recorded at charge time, so a step that has changed its class since
    // still lowers the count it raised.
    RunClassRec* run = c.class_rec ? m->get_runclass(c.class_rec) : nullptr;
    if (run && on.runclass) run->steps.decreaseReal(on.initiators);
    (on.dstg ? m->dstg_tasks_run : m->tasks_running).decreaseReal(on.initiators);
    if (on.running) m->steps_running.decreaseReal(1);
    if (on.exclusive) m->exclusive_use.setReal(0);
    dprintfx(D_NEGOTIATE,
             "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d "
             "steps_running=%d\n",
             fn, m->name().data(), run ? run->steps.getReal() : 0, m->tasks_running.getReal(),
             m->steps_running.getReal());
    dprintfx(D_NEGOTIATE, "%s: machine %s: exclusive use is %d\n", fn, m->name().data(),
             m->exclusive_use.getReal());
    m->unlock(fn);
  }
  // The consumable resources go back whatever the per-machine counts did: the machine's and
  // the floating ones.
  UiLink<Node>* nodes = nullptr;
  Node* first = step->getFirstNode(nodes);
  for (cmMachine* m : c.consumed_on) {
    m->writeLock(fn);
    if (first) cluster_->releaseResources(first, m, ZqResource::TYPE_ALL);
    dprintfx(0x400100000ULL, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n",
             fn, step->id().data(), Step::stateName(step->state), step->mplID());
    m->unlock(fn);
  }
  if (c.schedd) {
    c.schedd->writeLock(fn);
    c.schedd->steps_scheduled.decreaseReal(1);
    c.schedd->unlock(fn);
  }
  // The floating resources of an assignment go back with it (release_assignment).
  if (step->dispatch_part.view().assign_charges.empty())
    cluster_->releaseResources(step, ZqResource::TYPE_ALL);
  // Both methods take the machine locks themselves; none is held at this point.
  releaseProcessors(step, c);
  releaseWindows(c.windows);
  if (c.total_tasks) {
    if (c.group) c.group->cur_total_tasks.decreaseReal(c.total_tasks);
    if (c.class_rec) c.class_rec->cur_total_tasks.decreaseReal(c.total_tasks);
    if (c.user) c.user->cur_total_tasks.decreaseReal(c.total_tasks);
    if (c.uclass) c.uclass->cur_total_tasks.decreaseReal(c.total_tasks);
    dprintfx(D_NEGOTIATE,
             "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
             fn, c.class_rec ? c.class_rec->cur_total_tasks.getReal() : 0,
             c.user ? c.user->cur_total_tasks.getReal() : 0,
             c.uclass ? c.uclass->cur_total_tasks.getReal() : 0,
             c.group ? c.group->cur_total_tasks.getReal() : 0);
  }
  step->first_machine = nullptr;
  step->preempt_released = 0;
}

bool StepAccounting::assignmentHolds(cmStep* step, cmMachine* m) {
  const auto& held = step->dispatch_part.view().assign_charges;
  return std::find(held.begin(), held.end(), m) != held.end();
}

void StepAccounting::assign(cmStep* step, cmMachine* m, Node* node) {
  static const char* const fn = "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)";
  // The class record is looked up before any count is raised, so when it is missing nothing has
  // been taken yet.
  RunClassRec* r = m->find_runclass(step->stepVars().className.data());
  if (r == nullptr)
    ZQEXCEPT("Server run class record not found for class %s on machine %s, for step %s",
             step->stepVars().className.data(), m->name().data(), step->id().data());
  r->steps.increaseReal(1);
  m->steps_running.increaseReal(1);
  // Each call adds one entry. A machine assigned twice stands in the list twice, and
  // release_assignment lowers its counts twice.
  step->dispatch_part.make().assign_charges.push_back(m);
  // The consumable resources of one instance of the node, here and floating, are taken now:
  // no other step is given them while this one collects its machines.
  if (!cluster_->useResources(node, 1, m, ZqResource::TYPE_ALL))
    dprintfx(D_ALWAYS, "CONS %s: not every consumable resource of step %s is left on machine %s.\n", fn,
             step->id().data(), m->name().data());
  dprintfx(0x400020000ULL, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn,
           m->name().data(), step->id().data(), Step::stateName(step->state), step->mplID());
}

void StepAccounting::release_assignment(cmStep* step) {
  static const char* const fn = "void cmStep::decrement_count()";
  cmStepDispatch* charged = step->dispatch_part.find();
  // With no entries there is nothing to give back. As the list is cleared at the end, a repeated
  // call stops here.
  if (charged == nullptr || charged->assign_charges.empty()) return;
  UiLink<Node>* nodes = nullptr;
  Node* first = step->getFirstNode(nodes);
  for (cmMachine* m : charged->assign_charges) {
    m->writeLock(fn);
    m->steps_running.decreaseReal(1);
    if (RunClassRec* r = m->find_runclass(step->stepVars().className.data())) r->steps.decreaseReal(1);
    if (first) cluster_->releaseResources(first, m, ZqResource::TYPE_ALL);
    m->unlock(fn);
  }
  // The floating resources go back once for the whole step. decrement_count leaves them alone only
  // while the list has entries, so it has to run before this method, or both would release them.
  cluster_->releaseResources(step, ZqResource::TYPE_ALL);
  dprintfx(0x400100000ULL, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", fn,
           step->id().data(), Step::stateName(step->state), step->mplID());
  charged->assign_charges.clear();
}
