#pragma once
// The planned use of one machine by one step during node selection and assignment: the tasks
// (or node instances) the step puts there, the CPU and adapter usages the affinity check
// reserved for it, and what each adapter of the machine commits to the step. Shared by
// reference count between accumulators, lists and their callers.
#include <vector>

#include "lib/model/CpuUsage.h"
#include "lib/model/ZqAdapter.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/Hashtable.h"
#include "lib/util/String.h"

class Node;
class cmMachine;

// Adapters are hashed on their names (h = 5h + byte) and compared by identity.
template <>
struct hashfunction<ZqAdapter*> {
  uint64_t operator()(ZqAdapter* a) const {
    uint64_t h = 0;
    if (a != nullptr)
      for (const char* p = a->name.data(); *p; ++p) h = 5 * h + static_cast<unsigned char>(*p);
    return h;
  }
};

typedef Hashtable<ZqAdapter*, ZqAdapter_Allocation*, hashfunction<ZqAdapter*>,
                  std::equal_to<ZqAdapter*>>
    AdapterAllocationTable;

class Machine_Allocation {
 public:
  Machine_Allocation();
  // Releases the usages it holds and deletes its adapter allocations.
  virtual ~Machine_Allocation();
  Machine_Allocation(const Machine_Allocation&) = delete;
  // Takes the other's machine, tasks, tasks placed, preference level and usages (one
  // reference each), giving back its own usages; the adapter allocations stay its own.
  Machine_Allocation& operator=(const Machine_Allocation& other);

  virtual int get_ref(const char* label);
  // The count below 0 aborts; at 0 the record is deleted.
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // The affinity check's placements: one reference on each usage of the ranges, put at the
  // front of the usage lists; the tasks placed and the preference level.
  void addUsages(CpuUsage* const* cpuFirst, CpuUsage* const* cpuLast, ZqAdapterUsage* const* adpFirst,
                 ZqAdapterUsage* const* adpLast, const int& tasks, const int& level);
  // A task-based placement is final: the CPU and adapter usages of task instances beyond
  // its tasks (found for more tasks than the machine got) are given back.
  void scrubUsages();
  // The adapter's allocation, made and kept on first use; never null.
  ZqAdapter_Allocation* getAdapterAllocation(ZqAdapter& adapter);
  // Exchanges the adapter allocations with table's; each allocation learns its new table.
  void swapAdpAllocations(AdapterAllocationTable& table);
  // Deletes every adapter allocation.
  void clearAdpAllocations();
  int adapterAllocationCount() { return static_cast<int>(adapter_allocations.size()); }
  // ">>> <machine>\truns <n> num_tasks(...)\n", the adapter allocations' count and each one.
  string& format(string& out, Node& node, string& prefix);

  cmMachine* machine = nullptr;  // not counted
  int num_tasks = 1;
  int preference_level = 0;
  AdapterAllocationTable adapter_allocations{19, 0.75f};
  std::vector<CpuUsage*> cpu_usages;        // one reference each
  std::vector<ZqAdapterUsage*> adp_usages;  // one reference each
  int tasks_placed = 0;

 private:
  Semaphore lock_{1, 0, 0};
  int ref_count_ = 0;
};
