/*
 * Keeps the record of one machine's part in a step and the lifetimes behind it. Usages are shared:
 * addUsages and assignment take a reference on each, and scrubUsages, reassignment and the
 * destructor give references back. Adapter allocations are owned outright instead, built on demand
 * by getAdapterAllocation and deleted by clearAdpAllocations. Each allocation also points back to
 * the table holding it, so swapAdpAllocations has to mend those pointers whenever tables trade
 * contents.
 */
#include "cm/sched/Machine_Allocation.h"

#include <cstdlib>

#include "cm/machine/cmMachine.h"
#include "lib/model/Node.h"

Machine_Allocation::Machine_Allocation() = default;

Machine_Allocation::~Machine_Allocation() {
  releaseUsages(cpu_usages);
  releaseUsages(adp_usages);
  clearAdpAllocations();
}

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
  // Without this return, self-assignment would release the very usages it is about to copy.
  if (this == &other) return *this;
  machine = other.machine;
  num_tasks = other.num_tasks;
  tasks_placed = other.tasks_placed;
  releaseUsages(cpu_usages);
  releaseUsages(adp_usages);
  cpu_usages = other.cpu_usages;
  adp_usages = other.adp_usages;
  // The copied pointers carry no reference of their own until these loops run; other still holds
  // its own meanwhile.
  for (CpuUsage* u : cpu_usages) u->get_ref("Machine_Allocation::operator=");
  for (ZqAdapterUsage* u : adp_usages) u->get_ref("Machine_Allocation::operator=");
  preference_level = other.preference_level;
  return *this;
}

int Machine_Allocation::get_ref(const char*) {
  lock_.p();
  const int n = ++ref_count_;
  lock_.v();
  return n;
}

int Machine_Allocation::rel_ref(const char*) {
  lock_.p();
  const int n = --ref_count_;
  lock_.v();
  if (n < 0) abort();
  // The lock is a member, so it must be given up before the delete; n is a local copy and can
  // still be returned afterwards.
  if (n == 0) delete this;
  return n;
}

int Machine_Allocation::display_ref() { return ref_count_; }

void Machine_Allocation::addUsages(CpuUsage* const* cpuFirst, CpuUsage* const* cpuLast,
                                   ZqAdapterUsage* const* adpFirst, ZqAdapterUsage* const* adpLast,
                                   const int& tasks, const int& level) {
  for (CpuUsage* const* p = cpuFirst; p != cpuLast; ++p) (*p)->get_ref("Machine_Allocation::addUsages");
  for (ZqAdapterUsage* const* p = adpFirst; p != adpLast; ++p)
    (*p)->get_ref("Machine_Allocation::addUsages");
  // With c already listed, adding a and b gives a, b, c. The two numbers below are replaced, not
  // added up.
  cpu_usages.insert(cpu_usages.begin(), cpuFirst, cpuLast);
  adp_usages.insert(adp_usages.begin(), adpFirst, adpLast);
  tasks_placed = tasks;
  preference_level = level;
}

void Machine_Allocation::scrubUsages() {
  // A negative count becomes 0 here; cast directly, it would turn into a huge number to keep.
  const size_t keep = num_tasks > 0 ? static_cast<size_t>(num_tasks) : 0;
  releaseUsages(cpu_usages, keep);
  releaseUsages(adp_usages, keep);
  if (tasks_placed > num_tasks) tasks_placed = num_tasks;
}

ZqAdapter_Allocation* Machine_Allocation::getAdapterAllocation(ZqAdapter& adapter) {
  auto it = adapter_allocations.find(&adapter);
  if (it != adapter_allocations.end()) return it->value;
  ZqAdapter_Allocation* made =
      ZqAdapter_Allocation::createAdapterAllocation(adapter, &adapter_allocations);
  adapter_allocations.insert(&adapter, made);
  return made;
}

void Machine_Allocation::swapAdpAllocations(AdapterAllocationTable& table) {
  adapter_allocations.swap(table);
  // The swap moves the entries but not their back pointers, so both tables need a pass.
  for (auto& node : adapter_allocations) node.value->table = &adapter_allocations;
  for (auto& node : table) node.value->table = &table;
}

void Machine_Allocation::clearAdpAllocations() {
  for (auto& node : adapter_allocations) delete node.value;
  adapter_allocations.clear();
}

string& Machine_Allocation::format(string& out, Node& node, string& prefix) {
  (void)node;
  out = prefix;
  out += ">>> ";
  out += machine ? machine->name() : string("(null)");
  out += "\truns ";
  out += string(num_tasks);
  out += " num_tasks(Note: for by_node step, this means num_nodeInstance.)\n";
  out += prefix;
  out += "\t Adapter Allocations number = ";
  out += string(static_cast<int>(adapter_allocations.size()));
  out += "\n";
  for (auto& entry : adapter_allocations) {
    string text;
    out += prefix;
    out += "\t\t";
    out += entry.value->format(text);
    out += "\n";
  }
  return out;
}
