#pragma once
// The preemption resource tracker: the backfill scheduler's vocabulary for the ways a step's
// resources come and go (the preempt methods), the marking and locking of a step's machines,
// and the reports an administrator asks for through the daemon-information request: the
// inventory of every counter (real and per virtual space), the analysis that recomputes each
// machine's running counts from the steps, and the steps of the global step path with their
// machines. It keeps no data of its own: everything lives in the scheduling records.
//
// Machines are only ever locked for writing here. Lock order: the step's lock (and those of
// the steps a starting step waits for), then the machine locks in node and association order.
#include <vector>

#include "cm/sched/JobStartPreemptCollection.h"
#include "lib/model/ResourceAmount.h"
#include "lib/util/Hashtable.h"
#include "lib/util/String.h"

class cmMachine;
class cmStep;

class PreemptResourcesTracker {
 public:
  using _backfill_preempt_method = BackfillPreemptMethod;
  using MachineTable = Hashtable<string, cmMachine*, hashfunction<string>, std::equal_to<string>>;

  // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP", else "UNDEFINED".
  static const char* toString(int method);

  // The preemption mark of every machine of every node of the step: 1, and back to 0.
  static void markMachinesOf(cmStep* step);
  static void unmarkMachinesOf(cmStep* step);

  // Write-locks the machines of the step, or with coscheduled those of every coscheduled step
  // of its job (which needs the table: without one nothing is locked). With a table each
  // machine is locked once and recorded by name; without, once per node association.
  static void lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled);
  // Releases the step's own machines once per node association (never the coscheduled ones).
  static void unlockMachinesOf(cmStep* step);
  static void lockMachinesOf(const std::vector<cmMachine*>& machines);
  static void unlockMachinesOf(const std::vector<cmMachine*>& machines);
  // Releases every machine in the table; the table is left as it is.
  static void unlockMachinesOf(MachineTable* table);

  // A counter's real value, then its value in each virtual space: with width 1 "%2d" and
  // ", %2d", else "%d" and ",%d".
  static string resourceAmountToString(ResourceAmount<int>& amount, int width);
  static string resourceAmountToString(ResourceAmount<unsigned long>& amount);

  // The reports, written to the log (debug category 1; machine lists 0x100000).
  static void printInventory();
  // 1 when any machine's counters differ from what its steps add up to.
  static int printAnalysis();
  static void printGlobalStepPath();
  static void printMachineList(cmStep* step);
  static void printVirtuallyPreemptedStepCounts();
  // This negotiator keeps no Grallix machine: the inventory says so, the partition table is
  // empty.
  static void printGrallixInventory();
  static void printGrallixPartitionInventory();
};
