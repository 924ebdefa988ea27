#pragma once
// The monitoring of machines that fall silent. Once per machine update interval (the
// MonitorMachines timer) a pass declares down every machine whose daemons have not been heard from
// for longer than the interval (machine_down: both daemons down, off the server path), keeps those
// that had steps on them on the machine-down list, and at the next interval, when their
// execute-node daemon has still not come back, tells the job queue daemon of each of their steps
// that the machines may be down (MachineDown, 2). It also drives the job verification (VerifyJobs,
// 50) of machines whose initiators are not all accounted for: one interval marks VERIFY_JOBS_NEXT,
// the next sends the order.
//
// Lock order: "MachineSync" (read) with each machine's lock inside, released before "Update Queues"
// is taken; then "Update Queues" with each machine's lock (written) and, inside it, step locks.
// Every flag and count the pass changes is changed under the machine's write lock.
#include <functional>
#include <mutex>
#include <vector>

#include "cm/trans/StepTransactions.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class cmMachine;
class cmStep;

// 2 to a step's job queue daemon: the machines the step ran on that may be down. The daemon answers
// one integer, which is logged.
class MachineDownCommand : public OutboundStepTransAction {
 public:
  MachineDownCommand(cmStep* step, const Vector<string>& machines);
  void do_command() override;
  const string& stepId() const { return step_id_; }
  const Vector<string>& machines() const { return machines_; }

 private:
  string step_id_;
  Vector<string> machines_;
};

class MachineMonitor {
 public:
  // update_queues: the daemon's "Update Queues" lock.
  explicit MachineMonitor(Semaphore* update_queues);
  ~MachineMonitor();
  MachineMonitor(const MachineMonitor&) = delete;
  MachineMonitor& operator=(const MachineMonitor&) = delete;

  // One pass; update is the allowed silence in seconds.
  void monitor_machines(int update);

  // The machines declared down with steps on them, waiting for the next pass.
  std::vector<cmMachine*> machineDownList();

 private:
  std::vector<cmStep*> stepsOn(cmMachine* m);
  void lockQueues();
  void unlockQueues();

  Semaphore* update_queues_;
  std::mutex down_m_;
  std::vector<cmMachine*> down_list_;  // each with a reference
};
