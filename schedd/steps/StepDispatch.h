#pragma once
// Step dispatch at the job queue daemon: a step's machines by index with their per-machine
// codes and the machine queues they keep, the start order (3, 110) and its fan-out to the
// execute-node daemons, job commands down the same fan-out and their failure reports (102),
// and the step status reports to the central manager.
#include <cstdint>

#include "lib/hier/Hierarchical.h"
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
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

// ---- start orders ------------------------------------------------------------------------------

// The start order of a step on its machines; reads and answers on stream (3 or 110).
void jobStartCommand(ZmDaemon& d, ZqStream& stream);
// 1 started, -1 refused (the step is rejected here, verified or left to its refuser).
int initiateStepStart(ZmDaemon& d, ScheddStep* r);
int markStepPending(ZmDaemon& d, ScheddStep* r);
void sendStartOrders(ZmDaemon& d, ScheddStep* r);
// The fan-out's width (HIERARCHICAL_FANOUT): how many machines each node sends on to.
int fanout();
// Hands a communique to a thread of its own that sends it from the root.
int startRootSend(HierarchicalCommunique* c);
// The port the execute-node daemons take the fan-out on, and this daemon's (for 102).
int startdPort();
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
// The job ("host.job") of a step id ("host.job.step").
string jobOfStep(const string& stepId);
// Local transaction number of a state report; -1 for a state with none.
int reportNumber(int state, int previousState);

// Rejects the step on the machine: the step enters Reject Pending, the other machines are
// told to vacate, and once none holds it the step goes back to Idle (or is held or cancelled
// at the reject limit) and the central manager hears it rejected, naming the machine. 1 when
// the step ended (the caller runs stepEnded after the lock), else 0 or -1.
int rejectStep(ZmDaemon& d, ScheddStep* r, const string& machine, const string& why);

}  // namespace dispatch

// 3 and 110 from the central manager.
class JobStartInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 102: the failures of a fan-out this daemon sent, for the record's reportFailure.
class HierarchicalFailureIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The daemon's records of the fan-out, with what a failure of each does here.
class ScheddJobStartOrder : public JobStartOrder {
 public:
  using JobStartOrder::JobStartOrder;
  void reportFailure() override;
};
class ScheddJobCmd : public HierJobCmd {
 public:
  void reportFailure() override;
};
class ScheddMasterPort : public HierMasterPort {
 public:
  void reportFailure() override;
};
// Installs the three as the fan-out's decoders in this process.
void registerScheddHierarchicalData();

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
