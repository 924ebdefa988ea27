#pragma once
// What one node of a step uses of one machine: how many of its tasks run there, the
// processors they use and the adapters they use (by adapter stanza name). The attribute
// record of a node's machine list.
#include "lib/model/CpuUsage.h"
#include "lib/object/Context.h"

class NodeMachineUsage : public Context {
 public:
  NodeMachineUsage() : adapters(0, 5) {}
  ~NodeMachineUsage() override;

  ZQ_Type sub_type() const override { return KIND_NodeMachineUsage; }
  const char* type_name() const override { return "NodeMachineUsage"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;

  // " tasks(<n>) <cpu usage text> adapters(<names>)" appended to out.
  string& format(string& out) const;
  // Adds the processors of a task's usage to the node's (the usage keeps its own count).
  void assignAffinityUsages(const CpuUsage& usage);
  // Takes them off again.
  void unassignAffinityUsages(const CpuUsage& usage);
  void addAdapter(const char* name);
  // 1 when the adapter was in use and is not any more.
  int removeAdapter(const char* name);

  int task_count = 0;
  int skip = 0;  // left out of the current scheduling pass; never sent
  CpuUsage* cpu_usage = nullptr;  // made on first use, one reference held
  Vector<string> adapters;

 private:
  CpuUsage& usage();
};
