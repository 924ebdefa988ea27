// Adapter usage checks: how many tasks of a node a machine's network adapters can serve.
#include <cassert>
#include <climits>

#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Node.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {
constexpr uint64_t D_SCHED_ENTRY = 0x20000000000ULL;
}

int Scheduler::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc,
                                   ZqAdapter::_can_service_when when, int) {
  // Both helpers read alloc->machine without testing it, so they rely on a check made before them.
  if (alloc == nullptr || alloc->machine == nullptr)
    ZQEXCEPT("check_adapter_usage: no machine allocation for step %s.", step ? step->id().data() : "");
  cmMachine* machine = alloc->machine;
  const char* name = machine->name().data();
  dprintfx(D_SCHED_ENTRY, "check_adapter_usage: Entered\n");
  dprintfx(D_NEGOTIATE, " checking adapters on machine %s to service step %s for mpl %d \n", name,
           step->id().data(), 0);
  // A step that has its resources already is not limited by adapters: INT_MAX leaves a minimum
  // taken over several limits unchanged, and neither helper runs.
  if (step->resources_taken) return INT_MAX;
  // With PREEMPT_KEEP_WINDOWS a PREEMPT question is asked as NOW. This must come before the branch
  // below, since both helpers pass the changed value on to the adapters.
  if (cluster && cluster->preemption_support == ZqCluster::PREEMPT_KEEP_WINDOWS && when == ZqAdapter::PREEMPT) when = ZqAdapter::NOW;
  int result;
  // A step past IDLE asked about NOW is judged by the usages recorded for it; the same step asked
  // about FUTURE, SOMETIME or VECTOR_MAP is judged by its requests, as an IDLE step is.
  if (step->state != Step::IDLE && when != ZqAdapter::VECTOR_MAP && when != ZqAdapter::FUTURE &&
      when != ZqAdapter::SOMETIME)
    result = check_au_for_started_job(step, node, alloc, when, 0);
  else
    result = check_au_for_nonstarted_job(step, node, alloc, when, 0);
  if (result < 1) {
    string text;
    dprintfToBuf(text, 3, "Machine %s cannot be used: cannot meet the adapter requirement.\n", name);
    SchedulingReasons::addReason(text);
    dprintfx(D_NEGOTIATE, "adapter on machine %s cannot service step %s for mpl %d \n", name, step->id().data(), 0);
    dprintfx(D_NEGOTIATE, "check_adapter_usage FAILS \n");
  } else {
    dprintfx(D_NEGOTIATE, " adapter on machine %s can service step %s for mpl %d \n", name, step->id().data(), 0);
    dprintfx(D_NEGOTIATE, "check_adapter_usage PASSES \n");
  }
  return result;
}

// Asks the machine's adapters in list order until together they meet all N adapter requests of the
// step, and returns the smallest task count among those that helped, or 0 when requests remain
// unmet. The allocations keep the requests each adapter met.
int Scheduler::check_au_for_nonstarted_job(cmStep* step, Node* node, Machine_Allocation* alloc,
                                           ZqAdapter::_can_service_when when, int mpl) {
  static const char* const fn =
      "int Scheduler::check_au_for_nonstarted_job(cmStep*, Node*, Machine_Allocation*, "
      "ZqAdapter::_can_service_when, int)";
  cmMachine* machine = alloc->machine;
  const int N = step->adapterReqCount();
  {
    // The marks sit on the step's requests, not on the machine, so those left by a check of
    // another machine would otherwise still stand.
    ContextList<AdapterReq>::cursor_t cursor = nullptr;
    for (AdapterReq* r = step->nextAdapterReq(cursor); r; r = step->nextAdapterReq(cursor))
      r->satisfied = 0;
  }
  int satisfied = 0;
  int least = INT_MAX;
  ZqError* error = nullptr;
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = machine->adapters.list.next(cursor); a; a = machine->adapters.list.next(cursor)) {
    ZqAdapter_Allocation* aa = alloc->getAdapterAllocation(*a);
    // With N = 0 no adapter is asked at all and the method returns INT_MAX, that is, no limit.
    if (satisfied < N) {
      dprintfx(D_NEGOTIATE, "calling canService for step %s on  adapter %s  with mpl %d  \n",
               step->id().data(), a->name.data(), mpl);
      // An allocation asked before counts only what it meets now.
      aa->clearSatisfiedReqs();
      ZqError* err = nullptr;
      const int r = a->canService(*node, aa, 1, when, err);
      if (err) {
        // The latest explanation is the one that tells why the machine fails.
        delete error;
        error = err;
      }
      if (r > 0) {
        satisfied += aa->satisfiedCount();
        // The weakest helper sets the limit. For N = 2, a first adapter that meets one request for
        // 4 tasks and a second that meets the other for 3 give satisfied = 2 and least = 3.
        if (r < least) least = r;
      }
    } else {
      // Adapters beyond the ones needed are not asked, but their allocations may still list
      // requests met in an earlier check, which would then count twice.
      aa->clearSatisfiedReqs();
    }
  }
  if (satisfied < N) {
    string text;
    dprintfToBuf(text, 3, "Machine %s cannot be used: cannot meet the adapter requirement.\n", machine->name().data());
    SchedulingReasons::addReason(text);
    dprintfx(D_NEGOTIATE, "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n", fn,
             machine->name().data(), mpl);
    if (error) {
      error->explain(D_NEGOTIATE);
      delete error;
    }
    return 0;
  }
  // An adapter may have left an explanation although others met the requests; it is owned here and
  // dropped unprinted.
  delete error;
  dprintfx(D_NEGOTIATE, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n", fn,
           machine->name().data(), mpl);
  return least;
}

// Goes by the adapter usages recorded for this node on the machine instead of the step's requests.
// One adapter answering 0 refuses the machine at once.
int Scheduler::check_au_for_started_job(cmStep* step, Node* node, Machine_Allocation* alloc,
                                        ZqAdapter::_can_service_when when, int mpl) {
  cmMachine* machine = alloc->machine;
  NodeMachineUsage* usage = node ? node->machineUsage(machine) : nullptr;
  // No recorded usage means there is nothing to confirm, and the answer is 0, not "no limit".
  if (usage == nullptr || usage->adapterUsages.list.count == 0) return 0;
  int result = 0;
  ContextList<ZqAdapterUsage>::cursor_t cursor = nullptr;
  for (ZqAdapterUsage* u = usage->adapterUsages.list.next(cursor); u; u = usage->adapterUsages.list.next(cursor)) {
    ZqAdapter* a = machine->get_adapter(u->adapterName.data());
    // A usage may name an adapter the machine no longer has; it is passed over. If that happens to
    // every usage, result stays 0 and the machine is refused.
    if (a == nullptr || !machine->hasAdapter(a)) continue;
    alloc->getAdapterAllocation(*a);
    dprintfx(D_NEGOTIATE, " calling canServiceStartedJob for step %s on machine %s adapter %s mpl %d \n",
             step->id().data(), machine->name().data(), a->name.data(), mpl);
    result = a->canServiceStartedJob(*u, when, mpl);
    if (result == 0) {
      dprintfx(D_FULLDEBUG, " canServiceStartedJob failed for step %s on machine %s adapter %s mpl %d   \n",
               step->id().data(), machine->name().data(), a->name.data(), mpl);
      return 0;
    }
  }
  return result;
}
