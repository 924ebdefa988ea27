#pragma once
// A step's machines at the job queue daemon: the machines by index with their per-machine
// codes and the machine queues they keep, the step's state changes, the fan-out to the
// execute-node daemons, job commands down it and what a failure of one does, and the step
// status reports to the central manager: what a start (schedd/dispatch/StartOrder.h), a
// stop and every report of a machine share.
#include <cstdint>

#include "lib/hier/Hierarchical.h"
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "schedd/ScheddPeers.h"
#include "schedd/ScheddRecords.h"

class Status;
class ZmDaemon;

namespace dispatch {

// ---- per-machine codes (the caller holds the step lock for write) ----------------------------

// Rebuilds the step's machine arrays from its machine list.
void createMachineList(ScheddStep* r);
// The machine's status in the step's machine list; null when the machine is not in it.
Status* statusOf(ScheddStep* r, ZqMachine* m);
// Enters code for the machine: codes with work outstanding (1, 2, 4, 6, 7, 8, 10, 14, 18,
// 19, 20) queue the step on the machine, 0, 11 and 13 are set without queueing, any other is
// not entered. The resulting code.
int enqueueMachine(ScheddStep* r, ZqMachine* m, Status* s, int code);
void dequeueMachine(ScheddStep* r, ZqMachine* m, Status* s);
int requeueMachine(ScheddStep* r, ZqMachine* m, Status* s, int code);
// By index; 17 when the machine or its status cannot be found.
int enqueueIndex(ScheddStep* r, int index, int code);
int requeueIndex(ScheddStep* r, int index, int code);
int codeAt(ScheddStep* r, int index);

// ---- step states (the caller holds the step lock for write) ----------------------------------

// The one way a step changes state: counts, entry actions, and the change logged.
void requeueStep(ZmDaemon& d, ScheddStep* r, int newState);

// ---- the fan-out -------------------------------------------------------------------------------

// The fan-out's width (HIERARCHICAL_FANOUT): how many machines each node sends on to.
int fanout();
// Hands a communique to a thread of its own that sends it from the root.
int startRootSend(HierarchicalCommunique* c);
// How long the fan-out waits on one peer, seconds.
enum { HIER_TIMEOUT_S = 30 };

// ---- job commands --------------------------------------------------------------------------

// Flag of the step's flags: the step runs without machines allocated to it.
enum { NO_ALLOCATE = 0x20000 };
// 1 when no machine of the step needs command (nothing sent), 0 when one did.
int sendCommands(ZmDaemon& d, ScheddStep* r, int command);
// The same, with how many machines the command went to.
int sendCommandsCounting(ZmDaemon& d, ScheddStep* r, int command, int& sent);
// A machine's code changed without its report (it could not be reached): the remove, vacate
// or reject under way is carried on (schedd/steps/StopSteps.h); 1 when the step ended.
int finishRejectIfDone(ZmDaemon& d, ScheddStep* r);
// Machine m answered a verification (55) that it does not hold the step: it stands for its
// report of the step's end there (vacated, rejected or removed, by the step's state); true
// when that report was applied.

// 1 when the machine needs no command, 0 when it does or cannot take it.
int getDestinationNodes(int command, ScheddStep* r, ZqMachine* m, Status* s,
                        Vector<string>& destinations, Vector<string>& done);
// A verify order (55) down the fan-out has ended: its machines lose their VERIFY_QUEUED mark,
// so that a later verification reaches them again.
void verifyEnded(ZmDaemon& d, const string& stepId, const std::vector<string>& machines);
void sendHierJobCmd(ZmDaemon& d, const string& stepId, int command, Vector<string>& destinations,
                    Vector<string>* done, int64_t dispatchTime);

// ---- reports to the central manager ----------------------------------------------------------

// The report of the step's new state (its transaction number from the state); reject
// reports name the rejecting machine (may be empty). 1 when queued.
int tellCM(ZmDaemon& d, ScheddStep* r, int state, const string& rejectMachine = string());
// The "removed" report of a step this daemon does not know (8, step id only).
int tellCMUnknownStep(ZmDaemon& d, const string& stepId);
// Local transaction number of a state report; -1 for a state with none.
int reportNumber(int state, int previousState);

// Rejects the step on the machine: the step enters Reject Pending, the other machines are
// told to vacate, and once none holds it the step goes back to Idle (or is held or cancelled
// at the reject limit) and the central manager hears it rejected, naming the machine. 1 when
// the step ended (the caller runs stepEnded after the lock), else 0 or -1.
int rejectStep(ZmDaemon& d, ScheddStep* r, const string& machine, const string& why);

}  // namespace dispatch

// The daemon's record of a job command down the fan-out, with what a failure does here.
class ScheddJobCmd : public HierJobCmd {
 public:
  void reportFailure() override;
};

// A step state report to the central manager: step id, dispatch time (32 bits), and for a
// completion its code, for a rejection the rejecting machine; one int back.
class JobStatusOutboundTransaction : public OutboundTransAction {
 public:
  enum Form { STATUS, COMPLETION, REJECT };
  JobStatusOutboundTransaction(int number, const string& stepId, int64_t dispatchTime,
                               Form form = STATUS, int code = 0,
                               const string& machine = string());
  void do_command() override;

  const Form form;
  const string stepId;
  const int64_t dispatchTime;
  const int completionCode;
  const string rejectMachine;
};
