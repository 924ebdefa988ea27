#pragma once
// What one node of a step uses of one machine: how many of its tasks run there, the
// processors they use, the adapters they use (by adapter stanza name, and each task's usage
// of them) and the machine's primary address. The attribute record of a node's machine list.
#include <vector>

#include "lib/model/CpuUsage.h"
#include "lib/model/ZqAdapter.h"
#include "lib/object/Context.h"

class NodeMachineUsage : public Context {
 public:
  NodeMachineUsage() : adapters(0, 5) { adapterUsages.ownsElements = 1; }
  ~NodeMachineUsage() override;

  ZQ_Type sub_type() const override { return KIND_NodeMachineUsage; }
  const char* type_name() const override { return "NodeMachineUsage"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  // The positional form: the fields in their encode order, without numbers.
  int routeFastPath(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;

  // " tasks(<n>) <cpu usage text> adapters(<names>)" appended to out.
  string& format(string& out) const;
  // Adds the processors of a task's usage to the node's (the usage keeps its own count).
  void assignAffinityUsages(const CpuUsage& usage);
  // Takes them off again.
  void unassignAffinityUsages(const CpuUsage& usage);
  // The usages of count tasks from task offset first of a machine allocation: each task's
  // processors (a null entry: none) and a copy of its adapter usage (null: none). Offsets
  // beyond the vectors give nothing.
  void assignAffinityUsages(const std::vector<CpuUsage*>& cpus,
                            const std::vector<ZqAdapterUsage*>& adapters,
                            int count, int first);
  // Takes every processor and adapter usage off.
  void unassignAffinityUsages();
  void addAdapter(const char* name);
  // 1 when the adapter was in use and is not any more; its task usages go with it.
  int removeAdapter(const char* name);
  // Records a task's usage of an adapter (the record takes it over) and names the adapter.
  void addAdapterUsage(ZqAdapterUsage* usage);

  int task_count = 0;
  int skip = 0;  // left out of the current scheduling pass; never sent
  CpuUsage* cpu_usage = nullptr;  // made on first use, one reference held
  Vector<string> adapters;
  ContextList<ZqAdapterUsage> adapterUsages;
  string address;  // the machine's primary adapter address and netmask
  string netmask;
  // Steps under the checkpoint product: the machine's virtual address on the step's own
  // network, which each of its task instances there uses (empty: none assigned).
  string virtualAddress;

 private:
  CpuUsage& usage();
  int routeList(ZqStream& stream);
};
