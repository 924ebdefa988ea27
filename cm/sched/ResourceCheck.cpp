// Whether one more instance of a node fits on a machine, and how many of its tasks the machine
// can still take: the machine check first, then starters, the START_CLASS rules of the top
// dogs planned on the machine, run class and class initiators, affinity, adapters and
// consumable resources, each against what the machine runs and what is planned in the
// window of virtual spaces. Every refusal leaves its line in the scheduling reasons.
//
// Counts from a user's job are added in 64 bits: a node asking for 2147483647 initiators
// cannot wrap past a limit and be placed.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <cstdint>
#include <utility>
#include <vector>

#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Node.h"
#include "lib/model/RSetReq.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"
#include "lib/util/Saturating.h"

namespace {

// Leaves the caller's string untouched, so check_resources can build its next line in the same
// buffer.
void reason(const string& text) {
  SchedulingReasons::addReason(text);
  dprintfx(D_NEGOTIATE, "%s", text.data());
}

// The same for a text not needed after it.
void lastReason(string&& text) {
  // The trace has to come before the move: afterwards text may no longer hold the line.
  dprintfx(D_NEGOTIATE, "%s", text.data());
  SchedulingReasons::addReason(std::move(text));
}

// Either flag is enough, so a step that only stages in and one that only stages out both count
// against the data-staging starters.
bool dataStagingStep(cmStep* step) {
  return (step->stepVars().flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}
// A step without a class record counts as not data staging, so callers need no null test of their
// own.
bool dataStagingClass(cmStep* step) { return step->class_rec && step->class_rec->is_data_stage; }

const char* className(cmStep* step) { return step->stepVars().className.data(); }

// Whether the step asks for its affinity only as a preference: no task affinity, neither
// memory nor adapter affinity required, one of them preferred.
bool affinityOnlyPreferred(const RSetReq& req, bool taskAffinity) {
  const McmReq& m = req.mcm;
  // With memAffinity MEM_PREF and adpAffinity SNI_NONE this is true. Changing either to its
  // required form (MEM_REQ or SNI_REQ), or adding task affinity, makes it false, and a failed
  // check then refuses the machine.
  return !taskAffinity && m.memAffinity != McmReq::MEM_REQ && m.adpAffinity != McmReq::SNI_REQ &&
         (m.memAffinity == McmReq::MEM_PREF || m.adpAffinity == McmReq::SNI_PREF);
}

bool hasTaskAffinity(cmStep* step) { return step->coreRequest().kind != PCoreReq::NONE; }

// The affinity check runs unless neither the machine nor the step deals in resource sets.
bool affinityChecked(cmStep* step, cmMachine* machine, const RSetReq& req) {
  // One of the three is enough to run the check: a machine with rsetSupport RSET_NONE is still
  // checked when the step has task affinity, and so can be refused.
  return !(machine->affinity.rsetSupport == RSET_NONE && req.type == RSET_NONE && !hasTaskAffinity(step));
}

// One instance of the node against the machine's consumable resources: the requests are
// resolved and given back at once, so no check leaves a hold on the machine.
int resolveResourcesAllMpls(ZqCluster* cluster, Node* node, int when, cmMachine* machine) {
  // The code is kept before the undo, and the undo runs whether or not the resolve succeeded, so
  // callers get the result of a trial and not of a reservation.
  const int rc = cluster->resolveResources(node, when, machine, 0, ZqResource::TYPE_ALL);
  cluster->undoResolveResources(node, machine, ZqResource::TYPE_ALL);
  return rc;
}

int resolveHowManyResourcesAllMpls(ZqCluster* cluster, Node* node, int when, cmMachine* machine) {
  return cluster->resolveHowManyResources(node, when, machine, 0, ZqResource::TYPE_ALL);
}

// The defaults describe a check that did not run: code 0 and a count that limits nothing when
// callers take the minimum with it.
struct AffinityCheck {
  int rc = 0;          // the resource-set check's code
  int tasks = INT_MAX;  // the task instances that fit (2147483647: not checked)
  bool refused = false;  // no room and the step cannot do without it (the reason added)
};

// The resource-set check of the node on the allocation's machine, for placement; the
// preference trace of check_resources and get_free_machine_slots differs in sep only.
AffinityCheck checkAffinity(Scheduler& sched, cmStep* step, Node* node, Machine_Allocation* alloc, const char* sep) {
  AffinityCheck out;
  cmMachine* machine = alloc->machine;
  RSetReq req;
  Scheduler::fillRSetReq(*step, req);
  if (!affinityChecked(step, machine, req)) return out;
  out.rc = sched.check_rset_usage(node, alloc, ZqAdapter::NOW, out.tasks);
  // A positive count is not compared with what the node needs here; rc carries the verdict of
  // check_rset_usage to the caller.
  if (out.tasks > 0) return out;
  const char* name = machine->name().data();
  const char* id = step->id().data();
  if (affinityOnlyPreferred(req, hasTaskAffinity(step))) {
    dprintfx(D_FULLDEBUG,
             "AFNT : RSET check fails on %s for %s%s still returining success since affinity is requested as "
             "preference\n",
             name, id, sep);
    // The count of zero or less stays in out. check_resources goes on because refused is false,
    // while get_free_machine_slots takes the minimum with it and ends up with 0 slots.
    return out;
  }
  dprintfx(D_FULLDEBUG, "AFNT : RSET check fails on machine %s for step %s\n", name, id);
  string text;
  dprintfToBuf(text, 3, "Machine %s cannot be used: cannot meet the affinity requirement.\n", name);
  reason(text);
  out.refused = true;
  return out;
}

// "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n",
// put together without a format: a refused search makes one per busy machine.
void startersLine(string& out, const char* name, int limit, int inUse, int reserved, int needed) {
  char buf[512];
  char* p = buf;
  char* const end = buf + sizeof buf;
  auto text = [&](const char* t) {
    const size_t n = strlen(t);
    // The comparison keeps at least one byte free after each text: with 8 bytes left, the 8
    // characters of "Machine " are refused and 7 would pass. No terminator is written, as the
    // length is passed to the string below.
    if (static_cast<size_t>(end - p) <= n) return false;
    memcpy(p, t, n);
    p += n;
    return true;
  };
  auto number = [&](int v) {
    const auto r = std::to_chars(p, end, v);
    // to_chars reports a number that does not fit through ec; p is left where it was, and the
    // caller falls back to the format.
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    return true;
  };
  // The chain relies on && running left to right and stopping at the first piece that does not
  // fit, since each piece starts where the previous one left p.
  if (text("Machine ") && text(name) && text(" cannot be used: MAX_STARTERS = ") && number(limit) && text(", ") &&
      number(inUse) && text(" is in use, ") && number(reserved) && text(" is reserved, ") && number(needed) &&
      text(" is needed\n")) {
    out = string(buf, static_cast<size_t>(p - buf));
    return;
  }
  // A name too long for the buffer: the format.
  dprintfToBuf(out, 3, "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n",
               name, limit, inUse, reserved, needed);
}

// The top dogs of the machine that the checks count, in the machine's order.
std::vector<TopDog*> countingTopDogs(cmMachine* machine) {
  // Built once per check, so the starters loop and the class loop of check_resources work from the
  // same dogs without testing each one twice.
  std::vector<TopDog*> out;
  for (TopDog* dog : machine->top_dogs)
    if (Scheduler::countingTopDog(dog)) out.push_back(dog);
  return out;
}

}  // namespace

// Reads two limits out of a START_CLASS rule: one for all tasks and one for the given class. Both
// are reset to INT_MAX first, so a limit the rule does not name restricts nothing, and the result
// tells whether either was named. If a name occurs twice, the later entry wins.
bool Scheduler::getStartClassConstraints(StartClassRec* rule, ClassRec* cls, int& allLimit, int& classLimit) {
  allLimit = INT_MAX;
  classLimit = INT_MAX;
  if (rule == nullptr) return false;
  bool found = false;
  for (int i = 0; i < rule->count(); ++i) {
    const char* name = rule->class_names[static_cast<size_t>(i)].data();
    // The two lists may differ in length: with three names and two limits, the third name gets
    // INT_MAX but still counts as found.
    const int limit = i < static_cast<int>(rule->limits.size()) ? rule->limits[static_cast<size_t>(i)] : INT_MAX;
    // This reserved word is matched without regard to case and before the class name, so a class
    // with the same name would set allLimit and not classLimit.
    if (stricmp(name, "avodadures") == 0) {
      allLimit = limit;
      found = true;
    } else if (cls && strcmpx(name, cls->name) == 0) {
      classLimit = limit;
      found = true;
    }
  }
  return found;
}

// A top dog counts when its start lies in the live part of the space table and its use count over
// the spaces it is expected to occupy is not zero.
bool Scheduler::countingTopDog(TopDog* dog) {
  if (dog == nullptr) return false;
  const VirtualSpaceTable* vs = virtual_spaces();
  const int start = dog->virtual_space;
  // Spaces before current or at and beyond count are not valid to query, so this test must come
  // before getVirtual.
  if (start < vs->current || start >= vs->count) return false;
  // A short hold can end before any later space begins, and lastSpaceBefore may then fall below
  // start. With start 3 and a result of 2, last becomes 3, so the range is never reversed.
  const int last = std::max(start, lastSpaceBefore(dog->expectedEndTime()));
  return dog->use_count.getVirtual(start, last) != 0;
}

// Returns 0 when one more instance fits, 1 when only the adapters fall short, -1 when starters,
// class or consumable resources refuse, and -2 when an argument is missing or check_machine
// refuses. A refused affinity returns the resource-set check's own code. taken is added to the
// machine's counts as initiators already spoken for, and adapters_only skips the starters, class
// and consumable checks.
int Scheduler::check_resources(Node* node, Machine_Allocation* alloc, bool adapters_only, int64_t taken) {
  dprintfx(D_ENTRY, "check_resources: Entered\n");
  // A node whose step is not a cmStep becomes null here and leaves with -2, like a missing node.
  cmStep* step = node ? dynamic_cast<cmStep*>(node->step) : nullptr;
  cmMachine* machine = alloc ? alloc->machine : nullptr;
  if (step == nullptr || machine == nullptr) {
    dprintfx(D_SCHED_CALLS, "check_resources: Exiting(%d)\n", -2);
    return -2;
  }
  const char* name = machine->name().data();
  const char* id = step->id().data();
  dprintfx(D_FULLDEBUG, "Checking resources on machine %s for step %s\n", name, id);
  auto leave = [](int rc) {
    dprintfx(D_SCHED_CALLS, "check_resources: Exiting(%d)\n", rc);
    return rc;
  };
  // Only -1 from check_machine is a refusal; other codes let the check go on.
  if (check_machine(step, machine, adapters_only) == -1) return leave(-2);

  const int64_t needed = node->initiatorCount(0);
  // A negative taken would lower the counts and let a node past a limit, so it is treated as 0.
  if (taken < 0) taken = 0;
  const VirtualSpaceTable* vs = virtual_spaces();
  string text;
  bool adapterFailed = false;

  if (!adapters_only) {
    // Starters: the counter and limit last compared are what the busy line shows.
    ResourceAmount<int>* counter = &machine->tasks_running;
    // With max_starters 10, 5 virtual tasks and taken 2, current is 7: a node needing 3 gives 10 >
    // 10, which is false, so it fits, while one needing 4 makes the machine busy.
    int64_t limit = machine->max_starters, current = int64_t(machine->tasks_running.getVirtual()) + taken;
    bool busy = false;
    // A data-staging step is measured against its own starters and limit, so a full set of
    // ordinary starters does not stop it at this step.
    if (dataStagingStep(step)) {
      counter = &machine->dstg_tasks_run;
      limit = machine->dstg_max_starters;
      current = int64_t(machine->dstg_tasks_run.getVirtual()) + taken;
      busy = needed + current > limit;
    } else if (needed + current > limit) {
      // Its line is the one the busy machine gets below.
      busy = true;
    }
    // Gathered before the busy test because the class loop further down uses the same list.
    const std::vector<TopDog*> dogs = countingTopDogs(machine);
    if (!busy) {
      for (TopDog* dog : dogs) {
        cmStep* other = dog->step;
        dprintfx(D_NEGOTIATE, "Step %s will check START_CLASS avodadur of top_dog %s\n", id, other->id().data());
        // Reset for each dog, since the limits of one top dog's class must not carry over to the
        // next. A dog whose class has no rule, or none naming this step's class or the overall
        // limit, is skipped.
        int all = INT_MAX, own = INT_MAX;
        if (!getStartClassConstraints(other->class_rec ? other->class_rec->start_rule : nullptr, step->class_rec, all,
                                      own))
          continue;
        // The counter is chosen here by the step's class, whereas the choice above went by the
        // step's DSTG flags.
        ResourceAmount<int>& tasks = dataStagingClass(step) ? machine->dstg_tasks_run : machine->tasks_running;
        // The rule is a strict upper bound, turned into an inclusive one: for a limit of 5 the
        // constraint is 4, so 2 running plus 2 needed pass and 2 plus 3 delay the top dog. An
        // unset limit gives 2147483646.
        const int64_t constraint = int64_t(all) - 1;
        // Counted from the space where the top dog starts to the end of the window, because only
        // what still runs at that point can hold the dog back.
        const int64_t count = int64_t(tasks.getVirtual(dog->virtual_space, vs->last)) + taken;
        if (needed + count <= constraint) continue;
        dprintfx(D_NEGOTIATE,
                 "Step %s class %s delays top_dog %s class %s START_CLASS avodadures: %d (current_tasks) + %d (step "
                 "inits) >= %d (constraint)\n",
                 id, className(step), other->id().data(), other->stepVars().className.data(), clampInt(count),
                 clampInt(needed), clampInt(constraint));
        dprintfToBuf(text, 3, "Machine %s cannot be used due to START_CLASS avodadures constraints.\n", name);
        reason(text);
        // The counter, limit and count of the failed rule replace the earlier ones, so the busy
        // line shows the comparison that refused the machine.
        counter = &tasks;
        limit = constraint;
        current = count;
        busy = true;
        // One delayed top dog is enough to refuse the machine, and going on would overwrite the
        // numbers just stored.
        break;
      }
    }
    if (busy) {
      dprintfx(D_NEGOTIATE,
               "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) max_starters=%d "
               "dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
               name, machine->steps_running.getReal(), machine->steps_running.getVirtual(),
               machine->tasks_running.getReal(), machine->tasks_running.getVirtual(), machine->max_starters,
               machine->dstg_tasks_run.getReal(), machine->dstg_tasks_run.getVirtual(), machine->dstg_max_starters);
      // The reserved figure is the count that was compared, including taken: with 7 virtual tasks,
      // taken 2 and limit 10, a node needing 3 is shown as 9 reserved. The 64-bit values are
      // clamped only for display, after the comparison.
      startersLine(text, name, clampInt(limit), counter->getReal(), clampInt(current), clampInt(needed));
      lastReason(std::move(text));
      return leave(-1);
    }

    // The record is read without further tests below, so a machine lacking the step's class has to
    // leave here.
    RunClassRec* rc = machine->find_runclass(className(step));
    if (rc == nullptr) {
      dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s\n", name, id);
      dprintfToBuf(text, 3, "Machine %s does not support job class %s.\n", name, className(step));
      reason(text);
      return leave(-1);
    }
    dprintfx(D_NEGOTIATE, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", className(step),
             rc->max_count, rc->steps.getReal(), rc->steps.getVirtual(),
             step->class_rec ? static_cast<int>(step->class_rec->waiting_queue.count()) : 0);
    // Same comparison as for starters, but on the class's own counter: with max_count 4, 2 virtual
    // and taken 1, one more initiator fits and two do not.
    int64_t classLimit = rc->max_count, classCount = int64_t(rc->steps.getVirtual()) + taken;
    bool classBusy = false;
    if (needed + classCount > classLimit) {
      dprintfToBuf(text, 3,
                   "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, %d is "
                   "needed\n",
                   name, rc->max_count, className(step), rc->steps.getReal(), clampInt(classCount), clampInt(needed));
      reason(text);
      classBusy = true;
    } else {
      // Reached only when the class has room by its own limit. The loop does not stop at a
      // refusal, so each top dog that would be delayed leaves its reason, and the numbers of the
      // last one go into the closing line.
      for (TopDog* dog : dogs) {
        cmStep* other = dog->step;
        dprintfx(D_NEGOTIATE, "Step %s will check START_CLASS of top_dog %s\n", id, other->id().data());
        int all = INT_MAX, own = INT_MAX;
        if (!getStartClassConstraints(other->class_rec ? other->class_rec->start_rule : nullptr, step->class_rec, all,
                                      own))
          continue;
        // This loop uses the limit for the step's own class, and the starters loop the overall
        // one. An own limit of 3 allows a total of at most 2.
        const int64_t constraint = int64_t(own) - 1;
        const int64_t count = int64_t(rc->steps.getVirtual(dog->virtual_space, vs->last)) + taken;
        if (needed + count <= constraint) continue;
        dprintfx(D_NEGOTIATE,
                 "Step %s class %s delays top_dog %s class %s START_CLASS: %d (current_tasks) + %d (step inits) >= %d "
                 "(constraint)\n",
                 id, className(step), other->id().data(), other->stepVars().className.data(), clampInt(count),
                 clampInt(needed), clampInt(constraint));
        dprintfToBuf(text, 3, "Machine %s cannot be used due to START_CLASS constraints.\n", name);
        reason(text);
        classLimit = constraint;
        classCount = count;
        classBusy = true;
      }
    }
    if (classBusy) {
      dprintfx(D_NEGOTIATE, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", className(step),
               rc->steps.getReal(), rc->steps.getVirtual(), rc->max_count);
      if (dataStagingClass(step))
        dprintfToBuf(text, 3,
                     "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, %d "
                     "is needed\n",
                     name, machine->dstg_max_starters, className(step), machine->dstg_tasks_run.getReal(),
                     machine->dstg_tasks_run.getVirtual(), clampInt(needed));
      else
        dprintfToBuf(text, 3,
                     "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, %d "
                     "is needed\n",
                     name, clampInt(classLimit), className(step), rc->steps.getReal(), clampInt(classCount),
                     clampInt(needed));
      reason(text);
      return leave(-1);
    }
  }

  // Runs with adapters_only as well. The allocation may receive CPU and adapter usages here, so it
  // stays ahead of the adapter check, which looks at what the allocation already carries.
  const AffinityCheck affinity = checkAffinity(*this, step, node, alloc, ",");
  if (affinity.refused) return leave(affinity.rc);

  // Skipped for a step without adapter requests and for an allocation that already has adapter
  // usages.
  if (step->adapterReqCount() > 0 && alloc->adp_usages.empty() &&
      check_adapter_usage(step, node, alloc, ZqAdapter::NOW, 2) == 0) {
    dprintfx(D_NEGOTIATE, "Machine %s does not have free adapter to run the job step %s\n", name, id);
    dprintfToBuf(text, 3, "Machine %s cannot be used: cannot meet the adapter requirement.\n", name);
    reason(text);
    // Remembered and not returned at once, so the consumable resources are still checked: if both
    // fail, both reasons are recorded and the result is -1, not 1.
    adapterFailed = true;
  }

  if (!adapters_only && cluster) {
    // Resets the node's request state before the trial, which resolveResourcesAllMpls then runs
    // for one instance.
    cluster->initializeResourceReqState(node, ZqResource::TYPE_ALL);
    if (resolveResourcesAllMpls(cluster, node, 0, machine) < 0) {
      dprintfToBuf(text, 3, "Machine %s does not have enough consumable resources.\n", name);
      reason(text);
      return leave(-1);
    }
  }
  return leave(adapterFailed ? 1 : 0);
}

// Narrows free step by step to the smallest room found, in the order class, starters, consumable
// resources, affinity and adapters. With 6 starters and 3 class initiators free, and consumables
// for 2, slots is 2. It counts current use only and does not apply the START_CLASS rules of top
// dogs. adapters_only is merely passed on to check_machine.
int Scheduler::get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc, int& slots,
                                      bool adapters_only) {
  cmMachine* machine = alloc ? alloc->machine : nullptr;
  // Set before the first return, so the early refusals leave 0 and not the caller's old value.
  slots = 0;
  if (step == nullptr || node == nullptr || machine == nullptr) return -2;
  if (check_machine(step, machine, adapters_only) == -1) return -2;
  const char* name = machine->name().data();
  const char* id = step->id().data();
  string text;
  int64_t free = machine->max_starters;

  RunClassRec* rc = machine->find_runclass(className(step));
  if (rc == nullptr) {
    dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n",
             name, id);
    dprintfToBuf(text, 3, "Machine %s does not support job class %s.\n", name, className(step));
    reason(text);
    return -1;
  }
  const int64_t classUsed = rc->steps.getVirtual();
  // Equal already means full, since this asks for room for at least one more; the difference taken
  // below is therefore at least 1.
  if (classUsed >= rc->max_count) {
    dprintfx(D_NEGOTIATE, "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
             className(step), rc->steps.getReal(), rc->steps.getVirtual(), rc->max_count);
    dprintfToBuf(text, 3, "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved.\n",
                 name, rc->max_count, className(step), rc->steps.getReal(), rc->steps.getVirtual());
    reason(text);
    return -1;
  }
  // Widened before subtracting, so the difference cannot overflow an int.
  free = std::min<int64_t>(free, int64_t(rc->max_count) - classUsed);
  const int64_t used = machine->tasks_running.getVirtual();
  if (used >= machine->max_starters) {
    dprintfx(D_NEGOTIATE, "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots available\n",
             name, machine->tasks_running.getReal(), machine->tasks_running.getVirtual(), machine->max_starters);
    dprintfToBuf(text, 3, "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n", name,
                 machine->max_starters, machine->tasks_running.getReal(), machine->tasks_running.getVirtual());
    reason(text);
    return -1;
  }
  free = std::min<int64_t>(free, int64_t(machine->max_starters) - used);

  if (cluster) {
    cluster->initializeResourceReqState(node, ZqResource::TYPE_ALL);
    // The smaller of two counts applies: one asked without a machine and one for this machine, so
    // either can be the bottleneck.
    const int fits = std::min(cluster->resolveHowManyResources(node, 0, nullptr, 0, ZqResource::TYPE_ALL),
                              resolveHowManyResourcesAllMpls(cluster, node, 0, machine));
    if (fits <= 0) {
      dprintfx(D_CONS, "CONS: Consumable resource check failed in machine %s for step %s : Scheduler::get_free_machine_slots().\n",
               name, id);
      dprintfToBuf(text, 3, "Machine %s does not have enough consumable resources.\n", name);
      reason(text);
      return -1;
    }
    free = std::min<int64_t>(free, fits);
  }

  // A missing room for the resource sets is the result here, not an early end.
  const AffinityCheck affinity = checkAffinity(*this, step, node, alloc, ".");
  const int result = affinity.rc;
  const int tasks = affinity.tasks;
  free = std::min<int64_t>(free, tasks);
  // Negative room becomes 0. slots is stored before the result is looked at, so a caller that gets
  // a nonzero affinity code still finds the count.
  slots = clampInt(std::max<int64_t>(free, 0));
  if (result != 0 || step->adapterReqCount() == 0) return result;

  // When the allocation already has adapter usages, the affinity count stands in; it is already
  // part of slots, so the minimum below changes nothing.
  const int tasks2 = alloc->adp_usages.empty() ? check_adapter_usage(step, node, alloc, ZqAdapter::NOW, 2) : tasks;
  if (tasks2 <= 0) {
    dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", name, id);
    dprintfToBuf(text, 3, "Machine %s cannot be used: adapter requirement cannot be met.\n", name);
    reason(text);
    return 1;
  }
  slots = std::min(slots, tasks2);
  return 0;
}

// Asks the machine's affinity data how many tasks can be placed, stores the count in tasks and,
// for NOW, records the usages found in the allocation. A step without an MCM affinity request gets
// INT_MAX and 0, which callers read as no restriction.
int Scheduler::check_rset_usage(Node* node, Machine_Allocation* alloc, ZqAdapter::_can_service_when when,
                                int& tasks) {
  dprintfx(D_ENTRY, "check_rset_usage: Entered\n");
  cmStep* step = node ? dynamic_cast<cmStep*>(node->step) : nullptr;
  cmMachine* machine = alloc ? alloc->machine : nullptr;
  RSetReq req;
  if (step == nullptr || machine == nullptr || !fillRSetReq(*step, req) || req.type != RSET_MCM_AFFINITY) {
    tasks = INT_MAX;
    dprintfx(D_SCHED_CALLS, "check_rset_usage: Exiting(%d)\n", 0);
    return 0;
  }
  int least = node->initiatorCount(0), most = least;
  // Without blocking the node needs its full count, so 4 initiators give least 4 and most 4. With
  // blocking one task is enough to pass: an execSize of 8 gives least 1 and most 8, and an
  // execSize of 0 still gives most 1.
  if (step->stepVars().blocking != 0) {
    least = 1;
    most = std::max(1, step->execSize());
  }
  std::vector<RSetUsage*> found;
  int placed = 0, level = 0;
  const int rc = machine->affinity.checkRSetUsage(req, least, most, found, static_cast<int>(when), placed, level);
  tasks = placed;
  // Checks for another time only report; the allocation is changed for NOW alone, and only if
  // something was found.
  if (when == ZqAdapter::NOW && !found.empty()) {
    recordRSetUsages(found, req.mcm, least, placed, level, alloc);
    if (req.mcm.hasPreference() && level < -1)
      dprintfx(D_FULLDEBUG, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", level);
  }
  releaseUsages(found);
  dprintfx(D_FULLDEBUG, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
           placed < least ? "FAILS" : "PASSES", placed, rc);
  dprintfx(D_SCHED_CALLS, "check_rset_usage: Exiting(%d)\n", rc);
  return rc;
}

// Splits the usages found into CPU and adapter lists and hands both to the allocation together
// with the count placed and the preference level.
void Scheduler::recordRSetUsages(std::vector<RSetUsage*>& found, const McmReq& mcm, int least, int placed, int level,
                                 Machine_Allocation* alloc) {
  std::vector<CpuUsage*> cpus;
  std::vector<ZqAdapterUsage*> adapters;
  const bool wantAdapters = mcm.adpAffinity != McmReq::SNI_NONE && mcm.adpAffinity != McmReq::NOT_GIVEN;
  for (RSetUsage* u : found) {
    if (u->cpu) {
      // The reference is taken before found is released, as the CPU usage might otherwise go away
      // with the RSetUsage that refers to it; the same holds for the adapters.
      u->cpu->get_ref("Scheduler::check_rset_usage");
      cpus.push_back(u->cpu);
    }
    if (wantAdapters && u->adapter) {
      u->adapter->get_ref("Scheduler::check_rset_usage");
      adapters.push_back(u->adapter);
    }
  }
  releaseUsages(found);
  // Adapters only when every task placed has one: the tasks are placed by their CPUs then.
  if (static_cast<int>(adapters.size()) < least || adapters.size() != cpus.size()) releaseUsages(adapters);
  // The lists are passed as pointer ranges; an empty vector gives two equal pointers and so an
  // empty range.
  alloc->addUsages(cpus.data(), cpus.data() + cpus.size(), adapters.data(), adapters.data() + adapters.size(), placed,
                   level);
  // The references taken in the loop are given up only now, after addUsages has worked with the
  // objects.
  releaseUsages(cpus);
  releaseUsages(adapters);
}
