// The machine check: whether a machine can take a step now, apart from the counting of
// starters, initiators, consumables, affinity and adapter capacity.
#include <climits>

#include "cm/machine/UserExpr.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/cmTimeDelayQueues.h"
#include "cm/sched/AllocatorFrame.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextExprContext.h"

namespace {

constexpr uint64_t D_SCHED_ENTRY = 0x20000000000ULL;
constexpr uint64_t D_SCHED_EXIT = 0x40000000000ULL;

// Adds the reason and traces it under the scheduler's category.
void reason(const string& text) {
  // The reason list gets the text as it stands. The trace passes it through "%s", so a percent
  // sign in a machine or step name is printed and not read as a format.
  SchedulingReasons::addReason(text);
  dprintfx(D_NEGOTIATE, "%s", text.data());
}

// Turns a negative count into 0, so that one negative figure cannot lower a sum of several memory
// kinds: swap -1 with 2048 KB of real memory counts as 2048, not 2047.
long long nonNegative(long long v) { return v < 0 ? 0 : v; }

// The machine's adapter for the requirement: the one it names, else the first in the
// machine's order that serves its network.
ZqAdapter* adapterFor(cmMachine* machine, const AdapterReq& req) {
  // A match by name wins at once, without asking serves(). The walk over the list runs just for a
  // requirement whose name is no adapter of this machine.
  if (ZqAdapter* a = machine->get_adapter(req.name.data())) return a;
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = machine->adapters.list.next(cursor); a; a = machine->adapters.list.next(cursor))
    if (a->serves(req)) return a;
  // Null tells check_machine that the machine cannot meet this requirement at all.
  return nullptr;
}

}  // namespace

// Returns 0 when the image fits and -1 when it does not; why may be null, and then a refusal
// leaves no text. Without free_memory swap alone has to hold the image. With it, the memory kinds
// that count depend on large_page: 2 takes large pages alone, 1 takes swap, real and large pages
// together, and other values take swap and real memory.
int Scheduler::imageSizeCheck(cmStep* step, cmMachine* machine, bool free_memory, string* why) {
  const char* id = step->id().data();
  const char* name = machine->name().data();
  const long long image = nonNegative(step->stepVars().imageSize);
  const int large_page = step->stepVars().largePage;
  const long long swap = nonNegative(machine->swap_space);
  if (!free_memory) {
    // Swap cannot stand in for mandatory large pages, so this mode refuses such a step whatever
    // the sizes are.
    if (large_page == 2) {
      if (why)
        dprintfToBuf(*why, 3,
                   "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                   "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                   id, name);
      return -1;
    }
    if (swap < image) {
      if (why)
        dprintfToBuf(*why, 3, "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                   swap, name, image, id);
      return -1;
    }
    return 0;
  }
  // Both figures are brought to KB, the unit of image and swap. A free_real_memory of 2 becomes
  // 2048 KB; 10 free pages of 65536 bytes become 640 KB. Multiplying before dividing keeps pages
  // whose size is not a multiple of 1024 from being rounded one by one.
  const long long real = nonNegative(machine->free_real_memory) * 1024;
  const long long lp = nonNegative(machine->large_page_size) * nonNegative(machine->large_page_free) / 1024;
  if (large_page == 2) {
    if (lp >= image) return 0;
    if (why)
      dprintfToBuf(*why, 3,
                 "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is less "
                 "than the image_size requirement (%lld KB) of step.\n",
                 id, lp, name, image);
    return -1;
  }
  if (large_page == 1) {
    if (swap + real + lp >= image) return 0;
    if (why)
      dprintfToBuf(*why, 3,
                 "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld KB) of "
                 "machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                 swap, real, lp, name, image, id);
    return -1;
  }
  // With swap 1000 KB, free_real_memory 1 and an image of 2000 KB the sum is 2024, so the step
  // fits here, while the swap-only check above would refuse it.
  if (swap + real >= image) return 0;
  if (why)
    dprintfToBuf(*why, 3,
               "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than image_size "
               "requirement (%lld KB) of Step %s.\n",
               swap, real, name, image, id);
  return -1;
}

// Returns 0 when the machine can take the step, -1 when it cannot, and 1 when the adapter
// requirement that fails is named sn_single. A refusal by the first groups of checks does not end
// the method at once, because the image size check may still add its reason; disk, recent
// rejection and adapters are looked at after that, with result still 0. With adapters_only the
// method goes straight to the adapter loop.
int Scheduler::check_machine(cmStep* step, cmMachine* machine, bool adapters_only) {
  static const char* const fn = "int Scheduler::check_machine(cmStep*, cmMachine*, bool)";
  dprintfx(D_SCHED_ENTRY, "check_machine: Entered\n");
  int result = 0;
  const char* name = machine->name().data();
  const char* id = step->id().data();
  string text;

  if (!adapters_only) {
    bool memory_checked = false;
    if (!machine->hasFlag(cmMachine::STARTD_UP)) {
      dprintfToBuf(text, 3, "Machine %s is no longer available.\n", name);
      reason(text);
      result = -1;
    } else if ((step->machineSharing == 3 || step->machineSharing == 4) &&
               machine->steps_running.getVirtual() >= 1) {
      dprintfToBuf(text, 3, "Machine %s is running steps. This step asks for not shared nodes.\n", name);
      SchedulingReasons::addReason(text);
      dprintfx(D_NEGOTIATE, "Step %s: %s", id, text.data());
      result = -1;
    } else if (machine->exclusive_use.getVirtual() != 0) {
      dprintfToBuf(text, 3, "Machine %s is being used exclusively by another step.\n", name);
      reason(text);
      result = -1;
    }
    if (result == 0) {
      if (allocframe::reservationOverlap(machine, text)) {
        reason(text);
        result = -1;
      } else if (machine->enforcement.resources &&
                 machine->steps_running.getVirtual() >= max_steps_running_per_machine) {
        // The limit is compared with the virtual count, while the text prints the real one, so the
        // number shown can be below the limit: a limit of 4 with 4 virtual and 2 real steps
        // refuses and reports 2.
        dprintfToBuf(text, 3,
                     "Machine %s has %d steps running. Scheduling a new step would exceed the number of allowed "
                     "steps %d.\n",
                     name, machine->steps_running.getReal(), max_steps_running_per_machine);
        reason(text);
        result = -1;
      } else {
        // An empty START expression leaves start at 1 and rc at 0, which lets the machine through.
        // A negative rc counts as a refusal, like an expression that yields 0.
        int start = 1;
        int rc = 0;
        const char* expr = machine->runpolicy() ? machine->runpolicy()->start_expr.data() : "";
        if (expr && *expr) {
          ContextExprContext m(machine), s(step);
          rc = evaluateUserBool(expr, &start, &m, &s);
        }
        if (rc < 0 || !start) {
          dprintfToBuf(text, 3,
                       "The START expression of machine %s could not be evaluated or evaluated to FALSE.\n", name);
          reason(text);
          result = -1;
        } else if (checkStartClass(step, machine, false) != 0) {
          result = -1;
        } else if (cluster && strcmpx(cluster->vm_image_algorithm.data(),
                                      "free_paging_space_plus_free_real_memory") == 0) {
          // Set before the check, so that a step which passes with real memory counted is not put
          // through the swap-only check below, which could refuse it.
          memory_checked = true;
          if (imageSizeCheck(step, machine, true, &text) != 0) {
            reason(text);
            result = -1;
            goto done;
          }
        }
      }
    }
    // The default check also follows an earlier refusal, so it can add its own reason.
    if (!memory_checked && imageSizeCheck(step, machine, false, &text) != 0) {
      reason(text);
      result = -1;
      goto done;
    }
    // Refusals from the checks above end here, after the image size check had its chance to add a
    // reason.
    if (result == -1) goto done;
    if (machine->disk < step->disk_requirement) {
      dprintfToBuf(text, 3, "\tdisk space %lld does not meet required value %lld\n",
                   static_cast<long long>(machine->disk), static_cast<long long>(step->disk_requirement));
      reason(text);
      result = -1;
      goto done;
    }
    if (RejectQueue::isRejected(step, machine)) {
      dprintfToBuf(text, 3, "\tStep %s was recently rejected by machine %s\n", id, name);
      SchedulingReasons::addReason(text);
      dprintfx(D_NEGOTIATE, "Machine %s has been rejected before and will not be used.\n", name);
      result = -1;
      goto done;
    }
  }

  {
    // The block around the loop keeps cursor out of scope at done. Without it the gotos above
    // would jump over its initialization, which C++ does not allow.
    ContextList<AdapterReq>::cursor_t cursor = nullptr;
    // The loop goes on after a failure, so each unmet requirement leaves its own reason.
    for (AdapterReq* req = step->nextAdapterReq(cursor); req; req = step->nextAdapterReq(cursor)) {
      ZqAdapter* a = adapterFor(machine, *req);
      bool failed = false;
      if (a == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not "
                 "be used\n",
                 fn, name, id);
        dprintfToBuf(text, 3, "Machine %s cannot be used: cannot meet the adapter requirement.\n", name);
        reason(text);
        failed = true;
      } else if (a->isType(KIND_ZqSwitchAdapter) && !a->isUsableForAssignment()) {
        dprintfToBuf(text, 3, "Machine %s cannot be used: adapter %s is not ready\n", name, a->name.data());
        reason(text);
        failed = true;
      }
      // A caller that wants to treat sn_single apart has to compare with 1; a test for nonzero
      // refuses the machine in both cases.
      if (failed) result = strcmpx(req->name.data(), "sn_single") == 0 ? 1 : -1;
    }
  }

done:
  dprintfx(D_NEGOTIATE, "check_machine result is %d.\n", result);
  dprintfx(D_SCHED_EXIT, "check_machine: Exiting(%d)\n", result);
  return result;
}
