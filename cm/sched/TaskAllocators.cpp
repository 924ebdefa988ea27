// The backfill allocators that place a step by tasks rather than by node instances, on the
// first node's run list, each allocation carrying the tasks its machine runs: unlimited
// blocking packs the tasks onto the machines with the most free task slots
// (schedule_by_packing); a blocking factor places whole blocks of tasks machine by machine in
// sweeps over the server path (schedule_by_blocking).
//
// The task count and the blocking factor are the user's: a count or a factor below 1 is
// refused with a reason before anything divides by it. Every sweep that places a block
// places at least one task, and the sweeps end with the first that places none, so the walk
// is bounded by the tasks to place.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "cm/sched/AllocatorFrame.h"
#include "cm/sched/Scheduler.h"

using namespace allocframe;

namespace {

// The slots a machine offers an advance reservation: the step's vector map result for it,
// 0 for a refusal code or a machine numbered after the map was made.
int reservedSlots(cmStep* step, cmMachine* m) {
  const int i = m->machine_index;
  if (i < 0 || i >= static_cast<int>(step->max_machine_tasks.size())) return 0;
  return std::max(0, step->max_machine_tasks[static_cast<size_t>(i)]);
}

// What the machine offers the first node: its free task slots (for an advance reservation
// the vector map's, unchecked) with its reuse marks set. The allocation that holds what the
// check found (one reference, the caller's) when it offers any, else null.
Machine_Allocation* offer(Hard& h, cmStep* step, Node* first, Accumulator* acc, cmMachine* m, int reuse, int whatfor,
                          int& slots) {
  static const char* const label = "Hard::task allocators";
  auto* alloc = new Machine_Allocation;
  alloc->machine = m;
  alloc->get_ref(label);
  slots = 0;
  const int c = whatfor == 1 ? (slots = reservedSlots(step, m), 0)
                             : h.get_free_machine_slots(step, first, alloc, slots, reuse == 1);
  if (c == -2) markUnusable(acc, m, h.NumberOfBits);
  if (c == 0 || c == 1) markReusable(acc, 0, m, h.NumberOfBits, step->id().data());
  if (c == 0) {
    StepScheduleResult::storeMachineTasksMet(slots);
    return alloc;
  }
  alloc->rel_ref(label);
  return nullptr;
}

// A task count or a blocking factor the placement cannot work with: the reason, and true.
bool refusedCount(cmStep* step, const char* what, int value) {
  string text;
  dprintfToBuf(text, 3, "Step %s cannot be placed: its %s of %d is below 1.\n", step->id().data(), what, value);
  SchedulingReasons::addReason(text);
  dprintfx(D_NEGOTIATE, "%s", text.data());
  return true;
}

// Whether another fabric may place what this one did not: node 0 has a reusable machine.
int nextFabric(Accumulator* acc, const char* allocator) {
  const bool none = ones(acc->reusable[0]) == 0;
  dprintfx(D_FULLDEBUG, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", allocator, 0,
           none ? "NO" : "  ");
  if (!none) return 1;
  dprintfx(D_FULLDEBUG, "\tNo need to try next fabric.\n");
  return -1;
}

}  // namespace

int Hard::schedule_by_packing(cmStep* step, Accumulator* acc, int64_t fabric, int whatfor) {
  static const char* const fn = "int Hard::schedule_by_packing(cmStep*, Accumulator*, uint64_t, int)";
  (void)fabric;
  dprintfx(D_ALLOC, "schedule_by_packing: Entered\n");
  const char* id = step->id().data();
  const std::vector<Node*> nodes = nodesOf(step);
  if (nodes.empty() || acc->entries < 1) {
    dprintfx(D_ALLOC, "schedule_by_packing: Exiting(%d)\n", 1);
    return 1;
  }
  Node* first = nodes[0];
  const int tasks = first->minInstances;
  if (tasks < 1 && refusedCount(step, "task count", tasks)) {
    dprintfx(D_ALLOC, "schedule_by_packing: Exiting(%d)\n", 2);
    return -1;
  }
  acc->master = 0;
  acc->worker = tasks;
  resetRequirements(first);
  Reservation* bound = firmReservation(step);

  // Every machine that offers a slot, most slots first (equal counts in path order).
  Machine_Tasks* offers = nullptr;
  walkInPasses(machineOrder(), fn, [&](cmMachine* m) {
    const char* name = m->name().data();
    if (overlapsReservation(m, "schedule_by_packing", id, whatfor) || !inMap(step, 0, m) ||
        outsideReservation(bound, m, "schedule_by_packing"))
      return true;
    const int r = reuse_check(step, acc, 0, m);
    if (r == -1 || r == -2) return true;
    int slots = 0;
    Machine_Allocation* alloc = offer(*this, step, first, acc, m, r, whatfor, slots);
    if (alloc == nullptr) return true;
    dprintfx(D_RES_SCHED,
             "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task slots, %d max cluster tasks, %d "
             "accumulated tasks.\n",
             name, m->machine_index, slots, max_cluster_tasks_virtual, acc->task_count);
    if (slots < 1) {
      alloc->rel_ref(fn);
      return true;
    }
    auto* cell = new Machine_Tasks;
    cell->key = slots;
    cell->allocation = alloc;
    cell->order_insert(&offers);
    return true;
  });
  releaseReservation(bound);

  acc->master = 0;
  acc->worker = tasks;
  int room = std::min(tasks, max_cluster_tasks_virtual);
  for (Machine_Tasks* cell = offers; cell && room > 0; cell = cell->next) {
    if (cell->key <= 0) continue;
    const int n = std::min(room, cell->key);
    Machine_Allocation* alloc = cell->allocation;
    cell->allocation = nullptr;  // the run list holds its reference now
    alloc->num_tasks = n;
    acc->task_count += n;
    acc->runlist[0].insert_last(alloc);
    acc->worker -= n;
    room -= n;
    dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
             alloc->machine->name().data(), alloc->machine->machine_index, n, acc->worker, room);
  }
  if (offers) offers->delete_list();
  acc->traverseMachineAllocations([](Machine_Allocation* a) { a->scrubUsages(); });
  dprintfx(D_FULLDEBUG | D_NEGOTIATE, "schedule_by_packing: Step %s can start %d tasks, still needed %d\n", id,
           acc->task_count, tasks);
  if (acc->task_count >= tasks) {
    dprintfx(D_ALLOC, "schedule_by_packing: Exiting(%d)\n", 0);
    return 0;
  }
  const char* text = "Not enough resources to run all tasks.\n";
  SchedulingReasons::addReason(string(text));
  dprintfx(D_NEGOTIATE, "schedule_by_packing: %s", text);
  StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                                "satisfied task instances", id, acc->task_count, tasks);
  const int rc = nextFabric(acc, "by_packing");
  dprintfx(D_ALLOC, "schedule_by_packing: Exiting(%d)\n", rc == 1 ? 3 : 4);
  return rc;
}

int Hard::schedule_by_blocking(cmStep* step, Accumulator* acc, int64_t fabric, int whatfor) {
  static const char* const fn = "int Hard::schedule_by_blocking(cmStep*, Accumulator*, uint64_t, int)";
  (void)fabric;
  dprintfx(D_ALLOC, "schedule_by_blocking: Entered\n");
  const char* id = step->id().data();
  const std::vector<Node*> nodes = nodesOf(step);
  if (nodes.empty() || acc->entries < 1) {
    dprintfx(D_ALLOC, "schedule_by_blocking: Exiting(%d)\n", 1);
    return 1;
  }
  Node* first = nodes[0];
  const int tasks = first->minInstances;
  const int factor = step->stepVars().blocking;
  if ((factor < 1 && refusedCount(step, "blocking factor", factor)) ||
      (tasks < 1 && refusedCount(step, "task count", tasks))) {
    dprintfx(D_ALLOC, "schedule_by_blocking: Exiting(%d)\n", 2);
    return -1;
  }

  // Per machine index: the allocation that holds what its slot check found, its slots, the
  // tasks given to it and its allocation on the run list. A machine numbered after the
  // array was made has no entry, so no slots.
  struct Entry {
    Machine_Allocation* survey = nullptr;  // one reference
    int slots = 0;
    int given = 0;
    Machine_Allocation* placed = nullptr;  // the run list's
  };
  struct Entries {
    std::vector<Entry> v;
    ~Entries() {
      for (Entry& e : v)
        if (e.survey) e.survey->rel_ref("schedule_by_blocking");
    }
    Entry* of(cmMachine* m) {
      const int i = m->machine_index;
      return i >= 0 && i < static_cast<int>(v.size()) ? &v[static_cast<size_t>(i)] : nullptr;
    }
  } entries;
  entries.v.resize(static_cast<size_t>(std::max(NumberOfBits, cmMachine::machineCount())));

  acc->master = 0;
  acc->worker = tasks;
  int block = factor;
  int remainder = tasks % factor;
  dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", id, factor,
           tasks, remainder);
  resetRequirements(first);
  const std::vector<cmMachine*> order = machineOrder();
  Reservation* bound = firmReservation(step);

  // What each machine of the first node's map offers.
  walkInPasses(order, fn, [&](cmMachine* m) {
    Entry* e = entries.of(m);
    if (e == nullptr || !inMap(step, 0, m) || outsideReservation(bound, m, "schedule_by_blocking", false)) return true;
    const int r = reuse_check(step, acc, 0, m);
    if (r != 0 && r != 1) return true;
    int slots = 0;
    Machine_Allocation* alloc = offer(*this, step, first, acc, m, r, whatfor, slots);
    if (alloc == nullptr) return true;
    e->survey = alloc;
    e->slots = std::max(0, slots);
    dprintfx(D_RES_SCHED, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n", m->name().data(),
             m->machine_index, slots);
    return true;
  });

  // Sweeps: each machine in turn gets one block while it has room for it.
  const int cap = max_cluster_tasks_virtual;
  bool remainderSweep = false;
  for (;;) {
    int blocks = 0;
    walkInPasses(order, fn, [&](cmMachine* m) {
      if (acc->worker <= 0) return false;
      const char* name = m->name().data();
      if (!inMap(step, 0, m) || outsideReservation(bound, m, "schedule_by_blocking") ||
          overlapsReservation(m, "schedule_by_blocking", id, whatfor))
        return true;
      Entry* e = entries.of(m);
      block = std::min(block, acc->worker);
      dprintfx(D_NEGOTIATE,
               "schedule_by_blocking : Consider machine %s, index = %d, max_tasks_on_machine = %d, "
               "max_tasks_on_cluster[ideal/virtual] = %d/%d, tasks_assigned_on_machine = %d, tasks_assigned_on_cluster "
               "= %d, blocking_factor = %d, remainder = %d\n",
               name, m->machine_index, e ? e->slots : 0, step->max_cluster_tasks, cap, e ? e->given : 0,
               acc->task_count, block, remainder);
      if (e == nullptr || e->survey == nullptr || block < 1) return true;
      const int64_t room = std::min<int64_t>(int64_t(e->slots) - e->given, int64_t(cap) - acc->task_count);
      if (room < block) return true;
      if (block == remainder) {
        dprintfx(D_NEGOTIATE, "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n",
                 block, name, m->machine_index);
        remainder = 0;
      }
      e->given += block;
      if (e->placed) {
        e->placed->num_tasks += block;
        dprintfx(D_NEGOTIATE, "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n",
                 block, id, name);
      } else {
        auto* alloc = new Machine_Allocation;
        *alloc = *e->survey;
        alloc->swapAdpAllocations(e->survey->adapter_allocations);
        alloc->num_tasks = block;
        alloc->get_ref(fn);
        acc->runlist[0].insert_last(alloc);
        e->placed = alloc;
        dprintfx(D_NEGOTIATE, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n", block,
                 id, name);
      }
      acc->task_count += block;
      acc->worker -= block;
      dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n", name,
               m->machine_index, block, e->placed->num_tasks, acc->worker);
      ++blocks;
      return !remainderSweep;
    });
    if (acc->worker <= 0 || remainderSweep) break;
    if (blocks > 0) continue;
    // Whole blocks fit nowhere: a scale-across step may still take its remainder here.
    if (!scaleAcross(step) || remainder <= 0 || remainder >= block) break;
    dprintfx(D_NEGOTIATE, "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n");
    block = remainder;
    remainderSweep = true;
  }
  releaseReservation(bound);
  acc->traverseMachineAllocations([](Machine_Allocation* a) { a->scrubUsages(); });
  dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", id, acc->task_count, tasks);
  if (acc->task_count >= tasks) {
    dprintfx(D_ALLOC, "schedule_by_blocking: Exiting(%d)\n", 0);
    return 0;
  }
  StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start the complete step %s, available = %d, needed = %d\n",
                                                "satisfied task instances", id, acc->task_count, tasks);
  const int rc = nextFabric(acc, "by_blocking");
  dprintfx(D_ALLOC, "schedule_by_blocking: Exiting(%d)\n", rc == 1 ? 3 : 4);
  return rc;
}
