/*
 * Decides whether newly arrived steps can run under the configured scheduler and turns away those
 * that cannot. check_new_steps looks up each id under the step path's lock and lets
 * new_step_limitations collect the reasons. A refused step gets the messages, its job queue daemon
 * is sent an order, and the step moves to Not Run; an accepted immediate step is put on the
 * model's immediate list. With the API scheduler check_new_steps does nothing.
 */
#include "cm/model/NewStepCheck.h"

#include <algorithm>

#include "cm/model/JobNotRunCommand.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "zqapi/log/Debug.h"

namespace {
// Any other scheduler type is treated as the default scheduler, which has the longest list of
// limits.
enum { BACKFILL = 1, API = 2 };

// reason goes to the daemon's own log; message is the numbered text, whose "%s" takes the
// program's name, that ends up on the step.
struct Failure {
  const char* reason;
  int number;
  const char* message;
};
const Failure kNoMachineArray = {"Cannot allocate storage for array of machines.\n", 1,
                                 "%s: 2544-850 Cannot allocate storage for array of machines.\n"};
const Failure kMultipleTasks = {
    "The default scheduler does not support multiple tasks per node.\n", 3,
    "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n"};
const Failure kMultipleAdapters = {
    "The default scheduler does not support multiple adapter requirements.\n", 4,
    "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n"};
const Failure kAdapterInstances = {
    "The default scheduler does not support adapter requests for more than one instance.\n", 28,
    "%s: 2544-878 The default scheduler does not support adapter requests for more than one "
    "instance.\n"};
const Failure kGeometry = {
    "The default scheduler does not support task geometry function.\n", 21,
    "%s: 2544-871 The default scheduler does not support task geometry function.\n"};
const Failure kInteractive = {
    "The default scheduler does not support interactive jobsteps.\n", 5,
    "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n"};
const Failure kBlocking = {
    "The default scheduler does not support the blocking function.\n", 22,
    "%s: 2544-872 The default scheduler does not support the blocking function.\n"};
const Failure kSameNode = {
    "The default scheduler does not support the restart on same node option.\n", 26,
    "%s: 2544-876 The default scheduler does not support the restart on same node option.\n"};
const Failure kNoWallClock = {
    "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n", 2,
    "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n"};

// Adds to the texts instead of replacing them, so a step that breaks several limits is told about
// all of them at once.
void fail(const Failure& f, int& count, string& reasons, string& messages) {
  ++count;
  reasons += f.reason;
  string m;
  dprintfToBuf(m, 0x82, 30, f.number, f.message, dprintf_command());
  messages += m;
}

// A task of the first node that is not the master task and runs more than one instance.
bool firstNodeHasMultiTask(cmStep* step) {
  bool multi = false;
  step->lookAtNodes([&](Node& n) {
    ContextList<Task>::cursor_t each = nullptr;
    // The loop stops at the first match; going on would let a later task overwrite multi with
    // false. A master task does not count, whatever its instance count.
    for (Task* t = n.tasks.list.next(each); t && !multi; t = n.tasks.list.next(each))
      multi = t->type != Task::MASTER && t->instanceCount > 1;
    return false;
  });
  return multi;
}
// The step's one adapter request is a user-space request for more than one instance.
bool singleAdapterManyInstances(cmStep* step) {
  ContextList<AdapterReq>::cursor_t each = nullptr;
  AdapterReq* r = step->nextAdapterReq(each);
  return r && r->subsystem == AdapterReq::SUBSYSTEM_US && r->instances > 1;
}
}  // namespace

// Returns the number of limits broken, 0 for a step that can be scheduled. reasons and messages
// are appended to, so the caller passes them in empty.
int new_step_limitations(cmStep* step, int type, string& reasons, string& messages) {
  int count = 0;
  // A step whose records could not be made is refused under every scheduler, with why.
  if (step->refuseReason().length() > 0) {
    ++count;
    reasons += step->refuseReason();
    string m;
    dprintfToBuf(m, 3, "%s: Step %s cannot be scheduled: %s", dprintf_command(), step->id().data(),
                 step->refuseReason().data());
    messages += m;
  }
  // Tested under every scheduler type, like the refusal above; the tests that follow depend on the
  // type.
  if (!step->has_run_mach) fail(kNoMachineArray, count, reasons, messages);
  if (type != BACKFILL && type != API) {
    if (step->nodeCount() > 1) fail(kMultipleTasks, count, reasons, messages);
    if (firstNodeHasMultiTask(step)) fail(kMultipleTasks, count, reasons, messages);
    // More than one request is reported here and exactly one is examined further down, so a step
    // gets at most one of the two adapter messages.
    if (step->adapterReqCount() > 1) fail(kMultipleAdapters, count, reasons, messages);
    if (step->taskGeometryCount() > 0) fail(kGeometry, count, reasons, messages);
    if (step->job && step->job->interactive) fail(kInteractive, count, reasons, messages);
    if (step->stepVars().blocking != 0) fail(kBlocking, count, reasons, messages);
    if (step->adapterReqCount() == 1 && singleAdapterManyInstances(step))
      fail(kAdapterInstances, count, reasons, messages);
    if (step->stepVars().flags & StepVars::RESTART_ON_SAME_NODES) fail(kSameNode, count, reasons, messages);
  }
  // -1 is the value of a limit that was not given. Only backfill insists on one: under the default
  // scheduler the same step passes this test.
  if (type == BACKFILL && static_cast<int>(step->wallClockHardLimit()) == -1)
    fail(kNoWallClock, count, reasons, messages);
  return count;
}

void check_new_steps(UiList<string>* ids) {
  static const char* const fn = "cm::check_new_steps";
  cmModel& model = cmModel::the();
  const int type = model.scheduler_type;
  // Returns before the lock is taken, so there is nothing to release.
  if (type == API || ids == nullptr) return;
  dprintfx(D_LOCKING, " LOCK: Requested lock for global_steppath in %s \n", fn);
  // Held across the whole loop, so look-ups, state changes and queue moves happen as one unit. The
  // loop skips steps with continue and never returns, which keeps the single release at the end
  // sufficient.
  model.global_steppath.lock().p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for global_steppath in %s \n", fn);
  UiLink<string>* link = nullptr;
  for (string* id = ids->next(link); id; id = ids->next(link)) {
    cmStep* step = model.global_steppath.do_find(id);
    // An id whose step is no longer in the path is passed over; there is no reference to give
    // back.
    if (step == nullptr) continue;
    // A step marked Not Run at arrival (its state fits no queue) is refused to its daemon too.
    const bool refusedAtArrival =
        step->state == Step::NOT_RUN && step->refuseReason().length() > 0;
    // Only steps still waiting (Idle or Hold) are examined, besides those refused at arrival. One
    // that has moved on keeps its state, and the reference from do_find is dropped before the next
    // id.
    if (step->state != Step::IDLE && step->state != Step::HOLD && !refusedAtArrival) {
      step->rel_ref(fn);
      continue;
    }
    dprintfx(D_FULLDEBUG, "Checking Step %s for scheduler-specific limitations in %s\n",
             step->id().data(), fn);
    string reasons, messages;
    // Old messages go first, so the order built below carries only what this check found. The
    // refuse reason is read separately and is not lost.
    step->clearMessages();
    const int count = new_step_limitations(step, type, reasons, messages);
    if (count > 0) {
      dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n",
               step->id().data(), reasons.data());
      // Has to come before the order is built, since the order copies the step's messages in its
      // constructor.
      step->addMessage(messages.data());
      cmMachine* schedd = step->schedd_machine;
      JobNotRunCommand* order = new JobNotRunCommand(step);
      // This function's own reference keeps the order alive through the queueing call, whether or
      // not that accepts it; the matching release follows the logging.
      order->get_ref(fn);
      // Failing to queue the order is only logged; the step is still moved to Not Run below.
      if (schedd && model.queue_to_schedd(schedd, order))
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
                 schedd->name().data(), step->id().data());
      else
        dprintfx(
            D_ALWAYS,
            "JobNotRunCommand for step %s cannot be queued: its job queue daemon is not known.\n",
            step->id().data());
      order->rel_ref(fn);
      // One refused at arrival already sits Not Run on the completed queue.
      if (!refusedAtArrival) {
        // The step leaves its queue while it still has its old state and is queued again after the
        // change, so that each hook sees the state that belongs to its queue. Either hook may be
        // unset.
        if (model.dequeue_step) model.dequeue_step(step);
        if (step->state != Step::NOT_RUN) {
          // Logged before the fields change, so a step that went from Hold to Idle shows Hold as
          // old, Idle as current and Not Run as new.
          dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
                   step->id().data(), Step::stateName(step->previousState),
                   Step::stateName(step->state), Step::stateName(Step::NOT_RUN));
          // Must precede the assignment to state, or the state being left would be lost.
          step->previousState = step->state;
          step->state = Step::NOT_RUN;
          step->stateChangeTime = cmModel::now();
          step->reportedState = Step::NOT_RUN;
        }
        if (model.enqueue_step) model.enqueue_step(step);
      }
    } else if (step->flags & cmStep::IMMEDIATE) {
      auto& list = model.immediate_steps_list;
      // The search keeps a step from being listed twice when its id comes up again.
      if (std::find(list.begin(), list.end(), step) == list.end()) {
        list.push_back(step);
        dprintfx(D_FULLDEBUG, "Added Step %s to immediate_steps_list\n", step->id().data());
      }
    }
    // Gives back the reference from do_find for refused and accepted steps alike.
    step->rel_ref(fn);
  }
  model.global_steppath.lock().v();
  dprintfx(D_LOCKING, " LOCK: Released lock for global_steppath in %s \n\n", fn);
}
