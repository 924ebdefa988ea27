#pragma once
// Changes of a step that stand in for a report a machine did not make (it could not be
// reached, it lost the step, an order to it failed): each runs on a thread of its own that
// takes the step's write lock and puts the machine's code through the step's life cycle as if
// the machine had reported it, so the caller may hold the step lock or not. Beside them: the
// end of a co-scheduled step's partners, the vacating of a list of steps after a cluster went
// down (187), and the orders to one machine that do not travel down the fan-out: vacate (56),
// preempt (95), resume (96).
#include <cstdint>

#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class ScheddStep;
class ZmDaemon;
class ZqMachine;

namespace forced {

// As if machine index (at the time of the call) had reported Vacated (15).
int forceIdle(ZmDaemon& d, ScheddStep* r, int index);
// As if the machine had reported Removed (13); nothing when the machine has no status in the
// step (logged) or is at 11 or 13 already.
int forceRemoveByMachine(ZmDaemon& d, ScheddStep* r, ZqMachine* m);
int forceRemove(ZmDaemon& d, ScheddStep* r, int index);
// As if the machine had reported Rejected (12), with the reason among its messages.
int forceReject(ZmDaemon& d, ScheddStep* r, ZqMachine* m, const string& reason);
// Each returns the started thread's number, or negative (logged) when none was started or
// nothing was to be done.

// The verification order (55) could not reach machine index: by the step's state the machine
// is forced idle (running or stopping), the step rejected there (pending or starting) or
// removed there (Remove Pending).
void noVerification(ZmDaemon& d, ScheddStep* r, int index);

// The same changes on the caller's thread, which holds the step's write lock (a queued order
// that was cancelled).
void purgeIdle(ScheddStep* r, int index);
void purgeReject(ScheddStep* r, int index);

// The other steps of the step's job end with it: code 13 (it was removed) removes the live
// ones, 15 (it was rejected or vacated) vacates those out on machines. One thread per partner.
void terminateCoscheduleSteps(ZmDaemon& d, ScheddStep* r, int code);
// What a partner in state does for code: 'r' remove, 'v' vacate, 0 nothing.
char coscheduledPartnerAction(int state, int code);

// Vacates each step of the list (step ids), in order, on a thread of its own that takes the
// list; negative when the thread could not be started (the list is freed).
int startForceVacates(ZmDaemon& d, SimpleVector<string>* steps);

// The vacate order to every machine of the step (56, one per machine; the step's read lock
// is taken here). Tried 4 times; then the machine is forced idle. A refusal (-1) rejects the
// step on that machine.
void queueVacateOrder(ScheddStep* r);
// The preempt (95) or resume (96) order to machine index of the step alone.
int queueSingleMachineOrder(ScheddStep* r, int command, int index);

// The way the forced changes start their threads (tests put one that fails): like
// Thread::start with two arguments.
using ThreadStarter = int (*)(void (*fn)(void*, void*), void* a, void* b, const char* name);
void setThreadStarter(ThreadStarter starter);

}  // namespace forced

// 187 from the central manager: a cluster went down; the steps listed are vacated.
class ClusterFailureInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
