/*
 * Tells the daemon on a step's machine to lengthen the step's wall-clock limits.
 * queueWallClockExtension builds the transaction and hands it to the machine's queue. When the
 * stream is ready, do_command writes the fields in a fixed order and ends the record, giving up at
 * the first write that fails. The transaction copies what it sends and holds a reference on the
 * step from construction to destruction.
 */
#include "schedd/orders/WallClockOrder.h"

#include <cerrno>

#include "lib/trans/Machine.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/ScheddRecords.h"
#include "schedd/steps/StepDispatch.h"
#include "zqapi/log/Debug.h"

namespace {
const char* const kRefTag = "ExtendWallClockLimitsOutboundTransaction";
}  // namespace

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(
    ScheddStep* step, int64_t seconds, int extendHard, int extendSoft, const string& machine)
    : OutboundTransAction(35, SOCKET_STREAM),
      seconds(seconds),
      extendHard(extendHard),
      extendSoft(extendSoft),
      machineName(machine),
      step_(step),
      stepId_(step->id()) {
  // The destructor gives this reference back under the same tag, so the two must stay paired.
  step_->get_stepRef(kRefTag);
}

ExtendWallClockLimitsOutboundTransaction::~ExtendWallClockLimitsOutboundTransaction() {
  step_->rel_stepRef(kRefTag);
}

void ExtendWallClockLimitsOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  const char* id = stepId_.data();
  const char* on = machineName.data();
  // Each early return leaves 0 standing; 1 is set once the whole record has gone out.
  status = 0;
  if (s == nullptr) return;
  s->encode();
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id, on);
  string sid = stepId_;
  if (!s->route(sid)) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n", id,
             on, errno);
    return;
  }
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n",
           static_cast<long long>(seconds), on);
  // The member is const while route takes a variable it could also read into, so a copy is sent.
  int64_t sec = seconds;
  if (!s->route(sec)) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n",
             id, on, errno);
    return;
  }
  // The two flags: each logged, then written.
  auto flag = [&](const char* name, int value) {
    dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: %s %d enqueued to Startd on %s.\n", name, value, on);
    if (s->route(value)) return true;
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send %s to %s.  errno = %d.\n", id,
             name, on, errno);
    return false;
  };
  // The || stops at the first failure, so inc_soft is not written after a failed inc_hard.
  if (!flag("inc_hard", extendHard) || !flag("inc_soft", extendSoft)) return;
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", on,
             errno);
    return;
  }
  status = 1;
}

int queueWallClockExtension(ScheddStep* step, int64_t seconds, int extendHard, int extendSoft,
                            Machine* machine) {
  auto* tx = new ExtendWallClockLimitsOutboundTransaction(step, seconds, extendHard, extendSoft,
                                                          machine->name());
  // This has to come before the queueing, because tx may already be freed when queueTransaction
  // returns.
  scaleacross::toMachineCluster(tx, machine->name());
  // The machine's queue to the execute-node daemons' port as configured now (a reconfigured
  // port gets a queue of its own). A transaction the queue does not take is freed by it.
  return machine->queueTransaction(tx, SOCKET_STREAM, dispatch::startdPort());
}
