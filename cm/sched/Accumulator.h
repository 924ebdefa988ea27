#pragma once
// What node selection collects while it places one step: per node entry, the machines chosen
// to run it (the run list) and the usable machines kept aside (the non-preferred list), the
// tasks placed so far and the working state of task-geometry selection. A coscheduled
// group's accumulators form a chain. The accumulator owns its lists and holds one reference
// on each machine allocation in them.
//
// Slot, Step_Task and Machine_Tasks are the small ordered singly linked lists selection uses:
// candidate rows of a task-geometry step, and machines ordered by free task slots.
#include <cstdint>
#include <memory>

#include "cm/sched/AccumulatorHeld.h"
#include "cm/sched/Machine_Allocation.h"
#include "lib/util/BitArray.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/UiList.h"

class cmMachine;
class cmStep;


// A candidate machine of a task-geometry step. A slot holds one reference on its allocation
// (a run list that takes the allocation takes one of its own), given back when it is freed.
class Slot {
 public:
  Slot() = default;
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // Ascending key; after every slot of an equal or smaller key.
  void order_insert(Slot** head);
  // Frees this slot and every slot after it.
  void delete_list();
  // Keeps the first bound + 1 slots, frees the rest; the number freed.
  static int within_bound(Slot** head, int bound);
  // Takes the first slot of machine out of the list and frees it.
  static void find_delete(Slot** head, cmMachine* machine);

  int machine_index = 0;
  cmMachine* machine = nullptr;
  int64_t key = 0;
  int preference = 0;
  Machine_Allocation* allocation = nullptr;  // one reference
  Slot* next = nullptr;
};

class Step_Task {
 public:
  // Ascending key, after equal keys.
  void order_insert(Step_Task** head);
  void delete_list();

  int value = 0;
  int key = 0;
  void* data = nullptr;
  Step_Task* next = nullptr;
};

class Machine_Tasks {
 public:
  // Descending key (most free task slots first), after equal keys.
  void order_insert(Machine_Tasks** head);
  // Gives back each element's allocation reference and frees the list.
  void delete_list();

  int key = 0;
  int value = 0;
  Machine_Allocation* allocation = nullptr;  // one reference
  Machine_Tasks* next = nullptr;
};

class Accumulator {
 public:
  explicit Accumulator(int entries);
  ~Accumulator();
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  int taskCount() const { return task_count; }
  void setTaskCount(int n) { task_count = n; }
  void incrementTaskCount(int k) { task_count += k; }
  // Releases the present share (if any), keeps m with a reference.
  void setMetaResourceAllocation(AccumulatorHeld* m);
  // Keeps the partition with a reference (the previous one released).
  void setGxPartition(AccumulatorHeld* p);
  // Appends alloc to entry i's run list or non-preferred list, taking a reference.
  void addRun(int i, Machine_Allocation* alloc);
  void addNonPreferred(int i, Machine_Allocation* alloc);
  // The accumulator's text for the step (see the selection's logs).
  string& format(string& out, cmStep& step, string& prefix);
  // The bit vector made, or grown keeping its bits, to hold bits bits.
  static BitVector* sized(BitVector*& v, int bits);
  // The first allocation of the machine in the list taken out, its reference given back.
  static void dropMachine(UiList<Machine_Allocation>& list, cmMachine* m);
  // fn on every allocation, entry by entry: the run list, then the non-preferred list.
  template <class Fn>
  int traverseMachineAllocations(Fn fn) {
    for (int i = 0; i < entries; ++i)
      for (UiList<Machine_Allocation>* list : {&runlist[static_cast<size_t>(i)], &non_pref_list[static_cast<size_t>(i)]}) {
        UiLink<Machine_Allocation>* at = nullptr;
        for (Machine_Allocation* a = list->next(at); a; a = list->next(at)) fn(a);
      }
    return 0;
  }

  int entries;
  std::unique_ptr<UiList<Machine_Allocation>[]> runlist;
  std::unique_ptr<UiList<Machine_Allocation>[]> non_pref_list;
  std::unique_ptr<Slot*[]> slots;
  std::unique_ptr<SimpleVector<int>[]> entry_vectors;
  std::unique_ptr<int[]> num_slot;
  std::unique_ptr<int[]> counters[4];
  SimpleVector<int> first_seq{0, 5};
  int master = 0;
  int worker = 0;
  int top_row = 0;
  int spare[3] = {0, 0, 0};
  UiList<cmStep> step_list;
  int fabric_count = 0;
  int64_t fabric = 0;
  SimpleVector<BitVector*> checkHistory;
  SimpleVector<BitVector*> reusable;
  BitVector* unusable = nullptr;
  int task_count = 0;
  Accumulator* next = nullptr;  // owned
  AccumulatorHeld* gx_partition = nullptr;     // one reference
  AccumulatorHeld* meta_allocation = nullptr;  // one reference
};
