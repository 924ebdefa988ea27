#pragma once
// The external scheduler's start order (84): with SCHEDULER_TYPE API an administrator names
// an idle step and the machines it is to run on (one entry per task, one machine's entries
// together, optionally with each task's adapter windows); the negotiator checks the request,
// the step and every machine, puts the step's nodes on the machines and starts it as its own
// cycle would (the queues charge the machines through the step's accounting, the start order
// goes to the job queue daemon). A preempted step is resumed on the machines it holds (96 to
// its job queue daemon). Everything is tested before anything changes: a refusal leaves the
// step and every machine as they were.
//
// Answer, one integer: 0 started or resumed; -5 no such step, or a preempted step the system
// does not hold preempted; -6 the request could not be read; -7 not an administrator; -9 the
// step is neither idle and queued nor preempted; -10 a machine unknown, unavailable or with
// every starter in use; -11 no initiator of the step's class free there; -12 the step's
// requirements not met there; -13 the machine list does not fit the step's nodes; -14 the
// negotiator runs its own scheduler; -15 a machine's entries not together; -21 an adapter
// unknown or not physical; -22 the adapter lists do not fit together; -23 one protocol on two
// subsystems; -24 an unknown protocol; -25 MPI_TRUX or PVM with another protocol; -26 an
// unknown subsystem or a window the adapter does not have free; -1 the start order could not
// be queued. Windows a step's network statements get are numbered here (the lowest free ones),
// so that its switch tables name them. A resume takes the step's adapters back first: -12
// when its network statements are no longer served on one of its machines, -1 when a window
// it held is another step's now.
#include <vector>

#include "cm/trans/UserCommand.h"

class StartParms;
class cmMachine;

class StartCommand : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;

  // One machine of the request with the tasks the request puts there.
  struct Wanted {
    cmMachine* machine;
    int tasks;
  };
  // 0 when the machine can take tasks more tasks of the step now, else -10, -11 or -12. The
  // machine's lock held.
  static int check_mach(cmStep* step, cmMachine* m, int tasks);
  // The machine list against the step's nodes and the adapter lists against the machines
  // (usages per task each); 0 or the refusal.
  static int verifyUsage(cmStep* step, const std::vector<cmMachine*>& entries, const StartParms& p, int usages);

 private:
  int start(cmStep* step, const StartParms& p);
  int resume(cmStep* step);
  // The resumed step's adapters taken again: 0, -12 (its network statements no longer served
  // on a machine) or -1 (a window it held is another's now). Changes nothing.
  int adaptersBack(cmStep* step);
};
