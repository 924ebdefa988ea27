// The limits that hold for the whole cluster: machines and initiators of the step's class,
// the wall-clock limit backfill needs, the job and task counts of its user, group, class and
// class-user, and the floating consumable resources.
#include <algorithm>
#include <climits>

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Node.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace {

// Trace masks for entering and leaving. Each is a single bit above the low 32, so the constants
// need a 64-bit type.
constexpr uint64_t D_SCHED_ENTRY = 0x20000000000ULL;
constexpr uint64_t D_SCHED_EXIT = 0x40000000000ULL;

// Gives a reference onto step->flags itself, not a copy, so the masking done through it changes
// the step.
unsigned& quotaFlags(cmStep* step) { return reinterpret_cast<unsigned&>(step->flags); }

// Clears the whole ALL_MAXJOBS group before setting the new bit, so a mark from an earlier refusal
// does not stay beside the current one.
void setMaxjobsFlag(cmStep* step, unsigned bit) {
  quotaFlags(step) &= ~static_cast<unsigned>(Scheduler::ALL_MAXJOBS);
  quotaFlags(step) |= bit;
}

// Adds up the instances of the step's nodes, minimum or maximum, either as they are or multiplied
// by each node's initiators. Two nodes with minimums 2 and 1 and with 4 and 8 initiators give 3
// machines, or 2*4 + 1*8 = 16 tasks.
int sumCounts(cmStep* step, bool minimum, bool times_initiators) {
  long long sum = 0;
  step->lookAtNodes([&](Node& n) {
    const long long c = minimum ? n.minInstances : n.maxInstances;
    sum += times_initiators ? c * n.initiatorCount(0) : c;
    return true;
  });
  // The sum is kept in 64 bits and capped here, so a huge request compares as very large instead
  // of wrapping to a negative need that would pass every limit.
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

}  // namespace

// Returns 0 when the step may go on and -1 when a limit refuses it. The tests form one else-if
// chain, so the first limit hit gives the only reason and flag. Counts are compared by their
// virtual value, which the messages call reserved; the real value is only reported. A negative
// limit means no limit: with maxjobs=5 a virtual count of 4 passes and 5 is refused.
int Scheduler::check_global_quotas(cmStep* step) {
  dprintfx(D_SCHED_ENTRY, "check_global_quotas: Entered\n");
  const char* id = step->id().data();
  const int limit = i64toi32(step->wallClockHardLimit());
  dprintfx(D_NEGOTIATE, "Job step %s limit is %d\n", id, limit);
  string text;
  int rc = 0;
  // Expects text to be filled already. A bit of 0 records the reason and leaves the step's
  // job-limit marks as they were.
  auto refuse = [&](unsigned bit) {
    SchedulingReasons::addReason(text);
    dprintfx(D_NEGOTIATE, "check_global_quotas: Step %s: %s", id, text.data());
    if (bit) setMaxjobsFlag(step, bit);
    rc = -1;
  };
  UserRec* user = step->user_rec;
  GroupRec* group = step->group_rec;
  ClassRec* cls = step->class_rec;
  AuxClassRec* uclass = step->user_class_rec;
  cmMachine* schedd = step->schedd_machine;
  if (step->flags & Step::SCHEDD_DOWN) {
    // Its job queue daemon went down: the step waits for it, the cycle goes on.
    dprintfToBuf(text, 3, "Schedd for step %s is not available.\n", id);
    refuse(0);
  } else if (limit == -1) {
    text = "Step is not scheduled because wall_clock_limit is not specified.\n";
    SchedulingReasons::addReason(text);
    dprintfx(D_NEGOTIATE, "Step %s: check_global_quotas: %s", id, text.data());
    rc = -1;
  } else if (schedd && schedd->max_jobs_scheduled >= 0 &&
             schedd->steps_scheduled.getVirtual() >= schedd->max_jobs_scheduled) {
    dprintfToBuf(text, 3, "max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                 schedd->max_jobs_scheduled, schedd->name().data(), schedd->steps_scheduled.getReal(),
                 schedd->steps_scheduled.getVirtual());
    refuse(SCHEDD_MAXJOBS);
  } else if (user && user->maxjobs >= 0 && user->steps_running.getVirtual() >= user->maxjobs) {
    dprintfToBuf(text, 3, "maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n", user->maxjobs,
                 user->name, user->steps_running.getReal(), user->steps_running.getVirtual());
    refuse(USER_MAXJOBS);
  } else if (group && group->maxjobs >= 0 && group->steps_running.getVirtual() >= group->maxjobs) {
    dprintfToBuf(text, 3, "maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n", group->maxjobs,
                 group->name, group->steps_running.getReal(), group->steps_running.getVirtual());
    // The class-user limit that follows is tested in backfill only. Its own record decides; the
    // class and user records just supply names for the message and may be null.
    refuse(GROUP_MAXJOBS);
  } else if (isBackfill() && uclass && uclass->maxjobs >= 0 &&
             uclass->steps_running.getVirtual() >= uclass->maxjobs) {
    dprintfToBuf(text, 3, "maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n",
                 uclass->maxjobs, cls ? cls->name : "", user ? user->name : "", uclass->steps_running.getReal(),
                 uclass->steps_running.getVirtual());
    refuse(UCLASS_MAXJOBS);
  } else if (cls && cls->maxjobs >= 0 && cls->steps_running.getVirtual() >= cls->maxjobs) {
    dprintfToBuf(text, 3, "maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n", cls->maxjobs,
                 cls->name, cls->steps_running.getReal(), cls->steps_running.getVirtual());
    refuse(CLASS_MAXJOBS);
  } else if (!isBackfill()) {
    // Reached only when no limit refused the step: outside backfill, marks left by an earlier
    // refusal are dropped here.
    quotaFlags(step) &= ~static_cast<unsigned>(ALL_MAXJOBS);
  }
  dprintfx(D_SCHED_EXIT, "check_global_quotas: Exiting(%d)\n", rc);
  return rc;
}

// Returns true when the step must be bypassed. maxNodes and maxTasks are outputs: they start at
// the step's own maximums and each check can only lower them. Checking goes on after a failure, so
// the closing message shows the maximums after the later limits too.
bool Scheduler::globalResource_check(cmStep* step, int& maxNodes, int& maxTasks) {
  const char* id = step->id().data();
  bool bypass = false;
  string text;
  auto addReason = [&]() {
    // Only the first failure becomes a reason, so callers must run this before they set bypass.
    // Later failures are still traced.
    if (!bypass) SchedulingReasons::addReason(text);
  };
  UiLink<Node>* link = nullptr;
  Node* first = step->getFirstNode(link);
  Node* last = first;
  for (Node* n = first; n; n = step->getNextNode(link)) last = n;

  // 1. What the step needs at least and can use at most.
  int min_nodes, min_tasks;
  const bool scale_step = (step->stepVars().flags & StepVars::SCALE_ACROSS) != 0;
  const bool local = cluster && cluster->isScaleAcrossLocal();
  const bool main = cluster && cluster->isScaleAcrossMain();
  const int blocking = step->stepVars().blocking;
  // A scale-across step on a local cluster may run there in part, so one node and the smallest
  // possible share of tasks are enough. A host list or task geometry rules this out and the full
  // minimums apply.
  if (local && scale_step && step->hostList.size() == 0 && step->taskGeometryCount() == 0) {
    min_nodes = 1;
    if (blocking == 1) {
      min_tasks = 1;
    } else if (blocking != 0) {
      // A factor below 1 is the user's error, refused when the step is placed.
      const int m = first && blocking > 1 ? first->minInstances % blocking : 0;
      // The smallest share is the short block when the instances do not divide evenly: 10
      // instances with a factor of 4 leave 10 % 4 = 2 tasks, while 8 leave 0 and so need a full
      // block of 4.
      min_tasks = m == 0 ? std::max(blocking, 1) : m;
    } else {
      min_tasks = last ? last->initiatorCount(0) : 0;
    }
  } else if (main) {
    min_nodes = 0;
    min_tasks = sumCounts(step, true, true);
  } else {
    min_nodes = sumCounts(step, true, false);
    min_tasks = sumCounts(step, true, true);
  }
  maxNodes = sumCounts(step, false, false);
  maxTasks = sumCounts(step, false, true);
  dprintfx(D_NEGOTIATE,
           "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = %d/%d.\n", id,
           min_nodes, maxNodes, min_tasks, maxTasks);

  // 2. Machines with free initiators of the class.
  ClassRec* cls = step->class_rec;
  // Without a class record the name comes from the step itself, and the machine, initiator and
  // class task checks are skipped.
  const char* cname = cls ? cls->name : step->stepVars().className.data();
  // The main cluster of a scale-across multicluster counts no machines of its own (its steps
  // run on the local clusters' machines, which those clusters check): its classes show no
  // free initiators, and every step would fail here.
  if (cls && !main) {
    const int M = cls->num_node_avail.getVirtual();
    dprintfx(D_NEGOTIATE, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", cname, M);
    // A step with a blocking factor is not refused for too few machines; the machine count still
    // caps its maxNodes below.
    if (blocking == 0 && M < min_nodes) {
      StepScheduleResult::storeGlobalScheduleResult(
          StepScheduleResult::NOT_ENOUGH_RESOURCES,
          "Not enough %s to start step %s, machines with available class initiators = %d, needed = %d\n", "machines",
          id, M, min_nodes);
      dprintfToBuf(text, 3, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id, M,
                   min_nodes);
      addReason();
      dprintfx(D_NEGOTIATE, "do_schedule_step: %s", text.data());
      bypass = true;
    }
    maxNodes = std::min(maxNodes, M);

    // 3. Free initiators of the class.
    const int I = cls->num_init_avail.getVirtual();
    dprintfx(D_NEGOTIATE, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", cname, I);
    if (I < min_tasks) {
      StepScheduleResult::storeGlobalScheduleResult(
          StepScheduleResult::NOT_ENOUGH_RESOURCES,
          "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n", "class initiators", id,
          I, min_tasks);
      dprintfToBuf(text, 3, "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                   "class initiators", id, I, min_tasks);
      addReason();
      dprintfx(D_NEGOTIATE, "do_schedule_step: %s", text.data());
      bypass = true;
    }
    maxTasks = std::min(maxTasks, I);
  }

  // 4. Job counts.
  if (!bypass && check_global_quotas(step) == -1) {
    // The job counts are looked at only if nothing has failed so far, since that call records its
    // own reason and flag. A refusal there means nothing can start, hence both maximums become 0.
    bypass = true;
    maxNodes = maxTasks = 0;
  }

  // 5. Task counts of user, group, class and (backfill) class-user.
  UserRec* user = step->user_rec;
  GroupRec* group = step->group_rec;
  AuxClassRec* uclass = isBackfill() ? step->user_class_rec : nullptr;
  const char* uname = user ? user->name : "";
  // One row per limit. A null used marks a record that is absent, or class-user outside backfill.
  // A non-null second selects the formats that take two names, so format and names must be changed
  // together.
  struct TaskLimit {
    int limit;
    ResourceAmount<int>* used;
    unsigned flag;
    const char* trace;
    const char* reason;
    const char* first;
    const char* second;
  } limits[] = {
      {user ? user->max_total_tasks : -1, user ? &user->cur_total_tasks : nullptr, USER_TASKS,
       "globalResource_check:: UserRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
       "max_total_tasks(%d) exceeded for user %s. %d in use, %d needed for this step.\n", uname, nullptr},
      {group ? group->max_total_tasks : -1, group ? &group->cur_total_tasks : nullptr, GROUP_TASKS,
       "globalResource_check:: GroupRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
       "max_total_tasks(%d) exceeded for group %s. %d in use, %d needed for this step.\n", group ? group->name : "",
       nullptr},
      {cls ? cls->max_total_tasks : -1, cls ? &cls->cur_total_tasks : nullptr, CLASS_TASKS,
       "globalResource_check:: ClassRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
       "max_total_tasks(%d) exceeded for class %s. %d in use, %d needed for this step.\n", cname, nullptr},
      {uclass ? uclass->max_total_tasks : -1, uclass ? &uclass->cur_total_tasks : nullptr, UCLASS_TASKS,
       "globalResource_check:: UClassRec %s-%s, max_total_tasks = %d, cur_total_tasks = %d.\n",
       "max_total_tasks(%d) exceeded for class-user %s-%s. %d in use, %d needed for this step.\n", cname, uname},
  };
  for (TaskLimit& t : limits) {
    if (t.used == nullptr) continue;
    const int L = t.limit;
    const int U = t.used->getVirtual();
    if (t.second)
      dprintfx(D_NEGOTIATE, t.trace, t.first, t.second, L, U);
    else
      dprintfx(D_NEGOTIATE, t.trace, t.first, L, U);
    // The sum is made in 64 bits so that a capped min_tasks cannot overflow. With a limit of 20
    // and 14 in use, a step needing 6 passes and one needing 7 is refused.
    if (L >= 0 && static_cast<long long>(L) < static_cast<long long>(min_tasks) + U) {
      // Unlike the job-limit marks, these add up: a step over both its user and class limits gets
      // both bits.
      quotaFlags(step) |= t.flag;
      if (t.second)
        dprintfToBuf(text, 3, t.reason, L, t.first, t.second, U, min_tasks);
      else
        dprintfToBuf(text, 3, t.reason, L, t.first, U, min_tasks);
      addReason();
      dprintfx(D_NEGOTIATE, "globalResource_check: %s", text.data());
      bypass = true;
    }
    // What is left under the limit caps the step: 20 - 14 leaves at most 6 tasks.
    if (L >= 0) maxTasks = std::min(maxTasks, L - U);
  }
  if (!isBackfill()) quotaFlags(step) &= ~static_cast<unsigned>(ALL_TASKS);

  // 6. Floating resources.
  if (cluster && first) {
    // The request state of the first node is initialized before the cluster is asked how many
    // tasks its floating resources allow; the answer for that node stands for the step.
    cluster->initializeResourceReqState(first, 0);
    const int F = cluster->resolveHowManyResources(first, 0, nullptr, 0, 0);
    dprintfx(D_NEGOTIATE,
             "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks = %d, "
             "required = %d.\n",
             id, step->stateName(), F, min_tasks);
    if (F < min_tasks) {
      dprintfToBuf(text, 3, "Floating resources allow %d tasks now, %d needed for this step.\n", F, min_tasks);
      addReason();
      bypass = true;
    }
    // A negative answer is not taken over as a maximum.
    if (F >= 0) maxTasks = std::min(F, maxTasks);
  }

  // 7. The outcome.
  dprintfx(D_NEGOTIATE,
           "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = %d, max "
           "possible tasks = %d\n\n",
           id, maxNodes, maxTasks);
  if (bypass) {
    dprintfToBuf(text, 3,
                 "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes "
                 "= %d, max possible tasks = %d\n",
                 maxNodes, maxTasks);
    // Added directly, because the helper above stays silent once bypass is set. The step thus ends
    // with the first specific reason followed by this summary.
    SchedulingReasons::addReason(text);
    dprintfx(D_NEGOTIATE, "globalResource_check:: The step %s will be bypassed: %s\n", id, text.data());
  }
  return bypass;
}
