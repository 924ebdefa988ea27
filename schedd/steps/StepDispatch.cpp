// A step's machines by index, their per-machine codes and the machine queues, the step's
// state changes, and the step status reports to the central manager.
#include "schedd/steps/StepDispatch.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/thread/Clock.h"
#include "schedd/checkpoint/Checkpoint.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/steps/StepAddresses.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

namespace dispatch {

namespace {
// Null for a null machine or one that is not a ScheddMachine; machineEnqueue and machineDequeue
// then do nothing, so such a machine has its code kept in the status but no queue entry.
ScheddMachine* asSchedd(ZqMachine* m) { return dynamic_cast<ScheddMachine*>(m); }

// The queue entry owns one reference on the step record, taken before the entry becomes visible to
// others and given up in machineDequeue. Nothing here looks for an entry already present, so a
// step that may be queued has to go through requeueMachine.
void machineEnqueue(ScheddMachine* m, ScheddStep* r) {
  if (m == nullptr) return;
  r->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
  std::lock_guard<std::mutex> g(m->queueLock);
  m->queuedSteps.insert_last(r);
}

// Removes one entry for the step and drops the one reference that entry held. A step that is not
// in the queue is left alone, and no reference is dropped.
void machineDequeue(ScheddMachine* m, ScheddStep* r) {
  if (m == nullptr) return;
  ScheddStep* found = nullptr;
  {
    std::lock_guard<std::mutex> g(m->queueLock);
    UiList<ScheddStep>::cursor_t c = nullptr;
    while (ScheddStep* s = m->queuedSteps.next(c))
      if (s == r) {
        // The loop ends right after the deletion, so the cursor is not used on a list that has
        // just changed under it.
        found = m->queuedSteps.delete_elem(s, c);
        break;
      }
  }
  // Released outside the machine's lock: the last reference deletes the record.
  if (found) found->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}
}  // namespace

// Rebuilds the index by which the rest of this code addresses a step's machines. Associations
// without a machine take no index: for A, none, B the result is A at 0 and B at 1, so an index is
// not a position in the association list. Indexes kept from before the call may no longer fit.
void createMachineList(ScheddStep* r) {
  // A reject index refers to the list about to be thrown away, so it is reset along with it.
  r->rejectIndex = -1;
  Step* s = r->step();
  r->machines.clear();
  r->machineFlags.clear();
  Step::MachineList::cursor_t link = nullptr;
  while (auto* a = s->machines.associations.next(link)) {
    if (a->object == nullptr) continue;
    r->machines.push_back(a->object);
    dprintfx(D_SCHEDD | D_FULLDEBUG, "createMachineList: Step %s on %s.\n", r->id().data(),
             a->object->name().data());
  }
  // One flag word per machine, under the same index as machines and starting at 0.
  r->machineFlags.assign(r->machines.size(), 0);
}

// Found by machine identity with a walk over the step's associations. The status stays the
// association's own, so writing through the pointer changes the step; null when the machine is not
// among them.
Status* statusOf(ScheddStep* r, ZqMachine* m) {
  Step::MachineList::cursor_t link = nullptr;
  while (auto* a = r->step()->machines.associations.next(link))
    if (a->object == m) return a->attribute;
  return nullptr;
}

// The first group of codes is stored and puts the step on the machine's queue, the second is only
// stored, and any other code changes nothing. The return value is the code now in force, so a
// caller that gets back something else than it asked for knows the code was not taken.
int enqueueMachine(ScheddStep* r, ZqMachine* m, Status* s, int code) {
  switch (code) {
    case 1: case 2: case 4: case 6: case 7: case 8: case 10: case 14: case 18: case 19: case 20:
      s->state_code = code;
      machineEnqueue(asSchedd(m), r);
      break;
    case 0: case 11: case 13:
      s->state_code = code;
      break;
    default:
      break;
  }
  return s->state_code;
}

// The status is reset to 0 even when no queue entry was found. A null machine leaves the status
// untouched.
void dequeueMachine(ScheddStep* r, ZqMachine* m, Status* s) {
  if (m == nullptr) return;
  machineDequeue(asSchedd(m), r);
  s->state_code = 0;
}

// Moves the step on one machine from one code to another with at most one entry removed and one
// added. From 8 to 11, for example, the entry is taken off, the code passes through 0 and ends as
// 11 with no entry; from 8 to 10 a fresh entry goes to the end of the queue.
int requeueMachine(ScheddStep* r, ZqMachine* m, Status* s, int code) {
  // A code that is not entered through the queues leaves the machine as it was.
  switch (code) {
    case 0: case 1: case 2: case 4: case 6: case 7: case 8: case 10: case 11: case 13:
    case 14: case 18: case 19: case 20:
      break;
    default:
      // Must return before the dequeue: that would set the code to 0, and enqueueMachine would
      // then ignore the unknown code and leave it there.
      return s->state_code;
  }
  // Taken off whatever the code says now: a report copied into the status may have replaced
  // the code it was queued under.
  dequeueMachine(r, m, s);
  return enqueueMachine(r, m, s, code);
}

namespace {
// Turns an index into its machine and status for the two callers below. Both results may be used
// only after true, since m can already be set when the status is missing; op merely names the
// operation in the log.
bool indexed(ScheddStep* r, int index, const char* op, ZqMachine*& m, Status*& s) {
  if (index < 0 || index >= static_cast<int>(r->machines.size()) || r->machines[index] == nullptr) {
    dprintfx(D_ALWAYS, "%s: Unable to find machine object, index(%d) for non-idle step %s.\n", op,
             index, r->id().data());
    return false;
  }
  m = r->machines[static_cast<size_t>(index)];
  s = statusOf(r, m);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "%s: Status requested for machine %s (index(%d) not allocated to step %s.\n",
             op, m->name().data(), index, r->id().data());
    return false;
  }
  return true;
}
}  // namespace

int enqueueIndex(ScheddStep* r, int index, int code) {
  ZqMachine* m;
  Status* s;
  if (!indexed(r, index, "enqueueStep", m, s)) return Status::SKIPPED;
  return enqueueMachine(r, m, s, code);
}

int requeueIndex(ScheddStep* r, int index, int code) {
  ZqMachine* m;
  Status* s;
  if (!indexed(r, index, "requeueStep", m, s)) return Status::SKIPPED;
  return requeueMachine(r, m, s, code);
}

// Unlike the two functions above it logs nothing for a bad index or a missing status and answers
// -1.
int codeAt(ScheddStep* r, int index) {
  if (index < 0 || index >= static_cast<int>(r->machines.size())) return -1;
  Status* s = statusOf(r, r->machines[static_cast<size_t>(index)]);
  return s ? s->state_code : -1;
}

// ---- step states -------------------------------------------------------------------------------

void requeueStep(ZmDaemon& d, ScheddStep* r, int newState) {
  Step* s = r->step();
  // The step is taken out before its state changes and entered again after it, in that order also
  // when the state stays the same, as when the start-up requeues each step in its stored state.
  d.dequeueStep(r);
  // Kept for stepRequeued below, since s->state is overwritten by then.
  const int fromState = s->state;
  if (newState != s->state) {
    dprintfx(D_ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", r->id().data(),
             Step::stateName(s->previousState), Step::stateName(s->state),
             Step::stateName(newState));
    const int oldState = s->state;
    s->changeState(newState, Clock::current()->wall_s());
    // Off its machines, the step's checkpoint ends with it, and its virtual addresses go back.
    checkpoint::stepLeaves(d, r, newState);
    // Called at every change of state with both states, so that it can tell whether the step is
    // leaving its machines.
    stepvip::stepLeaves(r, oldState, newState, stepvip::configuredServers());
  }
  d.enqueueStep(r);
  scaleacross::stepRequeued(r, fromState, newState);
  if ((newState == Step::IDLE || newState == Step::IDLE2) && r->rejectIndex < 0)
    r->rejectIndex = -1;
  if (newState == Step::REJECT_PENDING) ++r->rejectCount;
}

// ---- reports to the central manager -----------------------------------------------------------

int reportNumber(int state, int previousState) {
  switch (state) {
    case Step::PENDING: return 114;
    case Step::RUNNING: return previousState == Step::RESUME_PENDING ? 99 : 9;
    case Step::COMPLETED: return 10;
    case Step::REJECTED: return 11;
    case Step::REMOVED: return 8;
    case Step::VACATED: return 12;
    case Step::PREEMPTED: return 98;
    default: return -1;
  }
}

namespace {
// The result is either a literal or buf itself, so it is valid only as long as the caller's
// buffer.
const char* dateText(int64_t t, char* buf, size_t n) {
  if (t == 0) return "UNKNOWN";
  snprintf(buf, n, "%lld", static_cast<long long>(t));
  return buf;
}
}  // namespace

int tellCM(ZmDaemon& d, ScheddStep* r, int state, const string& rejectMachine) {
  Step* s = r->step();
  // The previous state is read from the step, so the state change has to be made before the
  // report; completeStep keeps to that order.
  const int number = reportNumber(state, s->previousState);
  // A state without a number of its own is not reported: the central manager knows no
  // command for it.
  if (number < 0) {
    dprintfx(D_ALWAYS, "tellCM: Step %s state %s has no report to CM; none sent.\n",
             r->id().data(), Step::stateName(state));
    return 0;
  }
  auto* tx = new JobStatusOutboundTransaction(
      number, r->id(), s->dispatchTime,
      state == Step::REJECTED ? JobStatusOutboundTransaction::REJECT
                              : state == Step::COMPLETED ? JobStatusOutboundTransaction::COMPLETION
                                                          : JobStatusOutboundTransaction::STATUS,
      s->completionCode, rejectMachine);
  {
    // Held for the counter alone and released before the report is queued. The counters therefore
    // count reports made, whether or not the central manager has received them.
    ScheddLockGuard g(d.count_lock, "ZmDaemon::doTellCM", "count_lock", ScheddLockGuard::COUNTER);
    switch (state) {
      case Step::COMPLETED: ++d.completedSteps; break;
      case Step::REJECTED: ++d.rejectedSteps; break;
      case Step::REMOVED: ++d.removedSteps; break;
      case Step::VACATED: ++d.vacatedSteps; break;
      default: break;
    }
  }
  // A resumed step is in state Running like a started one, so the log tells them apart by the
  // number.
  const char* name = number == 99 ? "JOB_RESUMED" : Step::stateName(state);
  char buf[32];
  dprintfx(D_SCHEDD, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
           r->id().data(), dateText(s->dispatchTime, buf, sizeof buf), name,
           static_cast<int>(r->machines.size()));
  // The clusters whose machines a scale-across step runs on hear how it goes on there too,
  // so that their negotiators free what it held (its start is told where it is started).
  if (state != Step::PENDING && (s->stepVars().flags & StepVars::SCALE_ACROSS))
    if (ZmStep* z = ZmStep::of(s)) scaleacross::tellClusterCMs(z, state, s->completionCode, rejectMachine);
  return d.queueJobUpdateToNegotiator(tx, jobOfStep(r->id()));
}

// There is no step record here, so the report carries the removal number 8 with dispatch time 0,
// and no counter is touched.
int tellCMUnknownStep(ZmDaemon& d, const string& stepId) {
  dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
           stepId.data());
  return d.queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, stepId, 0),
                                      jobOfStep(stepId));
}

}  // namespace dispatch

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int number, const string& id,
                                                           int64_t dispatched, Form f, int code,
                                                           const string& machine)
    : OutboundTransAction(number, SOCKET_STREAM),
      form(f),
      stepId(id),
      dispatchTime(dispatched),
      completionCode(code),
      rejectMachine(machine) {
  setQualifiers(2, 3);
}

// Sends step id, dispatch time and, depending on the form, the exit code or the reject machine,
// then waits for the answer. Each early return leaves status at 0; only a complete exchange sets
// it to 1.
void JobStatusOutboundTransaction::do_command() {
  const char* prefix = form == COMPLETION ? "CMCompletionOutTx: "
                       : form == REJECT   ? "CMRejectOutTx: "
                                          : "JobStatusOutTx: ";
  status = 0;
  ZqStream* s = transactionStream();
  if (s == nullptr) return;
  const char* id = stepId.data();
  dprintfx(D_SCHEDD, "%sSending status update for step %s to central manager.\n", prefix, id);
  s->encode();
  // route works on a variable in either direction, as the acknowledgement below shows, so it is
  // given copies and the members stay intact for another attempt.
  string sid = stepId;
  if (!s->route(sid)) {
    dprintfx(D_ALWAYS, "%sCannot send step id %s to central manager. Will retry.\n", prefix, id);
    return;
  }
  // The wire keeps 32 bits of the time: clamped, never wrapped.
  int narrow = i64toi32(dispatchTime);
  if (!s->route(narrow)) {
    dprintfx(D_ALWAYS, "%sCannot send dispatch time for step id %s to central manager. Will retry.\n",
             prefix, id);
    return;
  }
  // A plain status report has no third field, so the receiver must know from the command number
  // what follows the time.
  if (form == COMPLETION) {
    int code = completionCode;
    if (!s->route(code)) {
      dprintfx(D_ALWAYS, "%sCannot send completion, %d, for step id %s to central manager. Will retry.\n",
               prefix, code, id);
      return;
    }
  } else if (form == REJECT) {
    string m = rejectMachine;
    if (!s->route(m)) {
      dprintfx(D_ALWAYS, "%sCannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
               prefix, m.data(), id);
      return;
    }
  }
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%sCannot send endofrecord for step %s to central manager. Will retry.\n",
             prefix, id);
    return;
  }
  // The same stream is turned round for the answer, which is possible only once the outgoing
  // record is closed.
  s->decode();
  int ack = 0;
  if (!s->route(ack) || !s->skiprecord()) {
    dprintfx(D_ALWAYS, "%sCannot receive acknowledgement for step %s from central manager. Will retry.\n",
             prefix, id);
    return;
  }
  status = 1;
}
