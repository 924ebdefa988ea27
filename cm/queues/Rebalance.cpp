// The periodic recalculation of the waiting steps' system priorities (the Rebalance timer,
// declared with the other timers in cm/daemon/cmTimers.h).
#include "cm/queues/StepQueues.h"
#include "cm/trans/UserCommand.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmStep.h"
#include "cm/daemon/cmTimers.h"
#include "zqapi/log/Debug.h"

namespace {
// States whose steps are not waiting: starting, running, leaving, or finished.
bool notWaiting(int state) {
  switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
      return true;
    // A state that is not listed counts as waiting, so one newly added to Step takes part in the
    // rebalancing until it is put in this list.
    default:
      return false;
  }
}
}  // namespace

void Rebalance::IntervalAction() {
  static const char* const fn = "Rebalance::IntervalAction";
  dprintfx(D_ENTRY, "Rebalance::IntervalAction: Entered\n");
  dprintfx(D_FULLDEBUG, "Entering Rebalancing waiting jobs interval - %d secs \n",
           interval() / 1000);
  cm* daemon = cm::thecm;
  if (daemon != nullptr) {
    Vector<cmStep*> list(0, 5);
    // check_step reads this flag: while it is 1, only a waiting step whose recalculated priority
    // differs from sysPrio is wanted; at 0 any waiting step is.
    scanning = 1;
    daemon->scan_steps(&list, this);
    scanning = 0;
    daemon->lockQueues(fn);
    process_step_list(&list);
    daemon->unlockQueues(fn);
  }
  dprintfx(D_ENTRY, "Rebalance::IntervalAction: Exiting\n");
}

int Rebalance::check_step(cmStep* step) {
  static const char* const fn = "virtual int Rebalance::check_step(cmStep*)";
  Step::readLock(step, fn, __LINE__);
  int wanted = 0;
  if (!notWaiting(step->state)) {
    if (scanning) {
      const int now = step->calculate_sysprio();
      if (now != step->sysPrio) {
        dprintfx(D_FULLDEBUG, "Sysprio of step %s has changed from %d to %d\n",
                 step->id().data(), step->sysPrio, now);
        wanted = 1;
      }
    } else {
      wanted = 1;
    }
  }
  Step::unlock(step, fn, __LINE__);
  return wanted;
}

void Rebalance::process_step(cmStep* step) {
  static const char* const fn = "virtual void Rebalance::process_step(cmStep*)";
  cm* daemon = cm::thecm;
  Step::writeLock(step, fn, __LINE__);
  // The list was gathered before the queues were locked, so the priority is calculated again here.
  // A step whose value has come back to sysPrio meanwhile stays where it is.
  const int now = step->calculate_sysprio();
  if (now != step->sysPrio) {
    // The step is out of its queues while setSysprio runs and goes back in afterwards. With 50
    // stored and 70 calculated, it leaves under 50 and is queued under 70; a queue ordered by
    // priority could not find it under a changed key.
    daemon->dequeue_step(step);
    leave_admission(step);
    step->setSysprio(now);
    daemon->stepQueues().add_to_user(step);
    daemon->enqueue_step(step);
    dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", step->id().data(), now);
  }
  Step::unlock(step, fn, __LINE__);
}
