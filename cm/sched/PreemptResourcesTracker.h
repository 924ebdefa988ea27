#pragma once
// The preemption resource tracker: the backfill scheduler's vocabulary for the ways a step's
// resources come and go (the preempt methods), the marking and locking of a step's machines,
// and the reports an administrator asks for through the daemon-information request: the
// inventory of every counter (real and per virtual space), the analysis that recomputes each
// machine's running counts from the steps, and the steps of the global step path with their
// machines. It keeps no data of its own: everything lives in the scheduling records.
//
// On top of them the counting itself: a step's needs, by preempt method, are laid on the
// requirement of every counter it touches (its machines' counts, run classes, adapters,
// processors and consumable resources, its user's, group's, in-class record's and class's
// counts, its job queue daemon machine's, the floating resources, its top dog's use count),
// then applied to the real counts or to the window of virtual spaces (first..last), or given
// back there. A starting step applies only what it needs beyond the steps it waits for. The
// reservation operations book a reservation's machines; a new virtual space gets every
// counter's value from the space before it.
//
// Machines are only ever locked for writing here. Lock order: the step's lock (and those of
// the steps a starting step waits for), then the machine locks. Every locking form takes each
// machine once, in machine-index order (a machine reached through two nodes, or shared by two
// steps locked on two threads, is never locked twice nor in opposite orders), and releases
// them in the reverse order.
#include <vector>

#include "cm/sched/JobStartPreemptCollection.h"
#include "lib/model/ResourceAmount.h"
#include "lib/util/Hashtable.h"
#include "lib/util/String.h"

class Reservation;
class ReservationAllocation;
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
  // of its job (which needs the table: without one nothing is locked). Each machine once, in
  // index order; with a table, the machines not in it yet, each recorded by name.
  static void lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled);
  // Releases the step's own machines, each once (never the coscheduled ones).
  static void unlockMachinesOf(cmStep* step);
  // Each machine of the vector once, in index order (released in the reverse order).
  static void lockMachinesOf(const std::vector<cmMachine*>& machines);
  static void unlockMachinesOf(const std::vector<cmMachine*>& machines);
  // Releases every machine in the table; the table is left as it is.
  static void unlockMachinesOf(MachineTable* table);
  // The distinct machines of the steps' nodes, in index order.
  static std::vector<cmMachine*> machinesOf(const std::vector<cmStep*>& steps);

  // --- Requirements by method. Callers hold the step's machines. ---
  // Clears the requirement of everything the step touches (the method is not used).
  static void initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method method);
  // Adds (takes away) the step's needs counted by the method; several steps accumulate.
  static void increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);
  static void decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);

  // --- Applying the laid requirements (bounded at 0). Callers hold the step's machines. ---
  // Into the real counts: the step really starts or is counted as running. Marks the step's
  // resources taken and its real counting (cmStep::REAL_COUNTED), and remembers the method.
  static void decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method);
  // Back out of the real counts: the give-back of what the real apply took.
  static void increaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method);
  // Into (out of) the window's spaces; each machine's virtually preempted count moves by
  // count. With coscheduled, every coscheduled step of the job; each record once.
  static void decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method, int count,
                                                     bool coscheduled);
  static void increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method, int count,
                                                     bool coscheduled);
  // Clear, lay by the method, apply: real take (the step alone, the window not read), real
  // give-back by the method of the take (nothing when the step holds no real take), and the
  // window's take and give-back (nothing for an empty window).
  static void decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method);
  static void increaseRealResourcesBy(cmStep* step);
  static void decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
  static void increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
  // A starting step's extra claim: what it needs beyond the steps it waits for (each counted
  // by its own container's method), in the window; the one-argument forms use the
  // container's method.
  static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c, _backfill_preempt_method method);
  static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c);
  static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c, _backfill_preempt_method method);
  static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c);
  // The same under the locks: the step's (read), its machines, for the step alone; for a
  // starting step its own (write, unless held, a step the caller holds already), the steps it
  // waits for, and the machines of all of them.
  static void decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
  static void increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
  static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                         _backfill_preempt_method method, cmStep* held);
  static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held);
  static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                         _backfill_preempt_method method, cmStep* held);
  static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held);

  // --- Reservations and new virtual spaces. ---
  // Each machine's reservation count taken (given back) once in the window.
  static void decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);
  static void increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);
  // An allocation's or a reservation's machines in the window, under their locks.
  static void decreaseVirtualResourcesWithLockingBy(ReservationAllocation* allocation);
  static void increaseVirtualResourcesWithLockingBy(ReservationAllocation* allocation);
  static void decreaseVirtualResourcesWithLockingBy(Reservation* reservation);
  // A reservation's machines in the real counts (and every space up to the window's last).
  static void decreaseRealResourcesWithLockingBy(Reservation* reservation);
  static void increaseRealResourcesWithLockingBy(Reservation* reservation);
  // A reservation request's booking from its own thread: under "Update Queues" (the window is
  // the cycle's), the reservation's machines taken in spaces first..last.
  static void bookReservationRequest(Reservation* reservation, int first, int last);
  // Every counter gets its value for the new space vs: that of space vs - 1 (the real value
  // for vs 0).
  static void initializeVirtualResourcesFromVirtualSpace(const int& vs);

  // A counter's real value, then its value in each virtual space: with width 1 "%2d" and
  // ", %2d", else "%d" and ",%d".
  static string resourceAmountToString(ResourceAmount<int>& amount, int width);
  static string resourceAmountToString(ResourceAmount<unsigned long>& amount);

  // The reports, written to the log (debug category 1; machine lists 0x100000). Each takes
  // the locks of what it walks: "Update Queues" (read) for the virtual spaces and the
  // allocations, the record paths, each machine's lock, each step's; the caller holds none.
  static void printInventory();
  // 1 when any machine's counters differ from what its steps add up to.
  static int printAnalysis();
  static void printGlobalStepPath();
  static void printMachineList(cmStep* step);
  static void printVirtuallyPreemptedStepCounts();
  // The Grallix machine model's components with their states and counts (debug lines); the
  // partition table's print is empty.
  static void printGrallixInventory();
  static void printGrallixPartitionInventory();
};
