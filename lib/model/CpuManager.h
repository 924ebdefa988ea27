#pragma once
// The per-machine processor model: the machine's processors and those in use (CpuManager),
// grouped into multi-chip modules (McmManager over ZqMcm records) and physical cores
// (PCoreManager over ZqPCore records), plus the combination stepper the managers use to try
// choices of processors and modules. Processor sets travel as integer arrays of CPU numbers.
#include <algorithm>

#include "lib/object/ContextList.h"
#include "lib/util/BitArray.h"

// Advances the k values at comb, taken in sequence order from the distinct values of
// [first, last), to the next combination in lexicographic order of positions: 1, or 0 with
// the combination unchanged when it was the last one. comb_end is not read.
template <class It, class CombIt>
int next_combination(It first, It last, CombIt comb, CombIt /*comb_end*/, int k) {
  if (k <= 0) return 0;
  It q = std::find(first, last, comb[0]);
  if (q == last || last - q <= k) return 0;
  if (k == 1) {
    comb[0] = *(q + 1);
    return 1;
  }
  if (next_combination(q, last, comb + 1, comb, k - 1)) return 1;
  for (int i = 0; i < k; ++i) comb[i] = *(q + 1 + i);
  return 1;
}

// "0-3,8": the set's CPU numbers as ranges; "" for none.
string cpu_list_text(const BitVector& cpus);

class CpuManager : public Context {
 public:
  ZQ_Type sub_type() const override { return KIND_CpuManager; }
  const char* type_name() const override { return "CpuManager"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(ZQ_Specification spec, Element* value) override;

  // "CPUs: <list> Used: <list>".
  virtual operator string() const;
  // n processors set up (numbered 0 .. n-1), none in use.
  void setCpus(int n);
  int available() const { return cpus.ones() - (cpus & used).ones(); }
  // Takes n free processors into got (the lowest numbers first); 0 when fewer are free,
  // nothing taken.
  int take(int n, BitArray& got);
  void release(const BitVector& set) { used -= set; }

  BitArray cpus;
  BitArray used;
};

class ZqMcm : public Context {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqMcm; }
  const char* type_name() const override { return "ZqMcm"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(ZQ_Specification spec, Element* value) override;

  Element* key() { return Element::allocate_int(id); }
  int matches(Element* key);
  int enableRoute() { return 1; }
  // Appends "MCM<id>: CPUs(<list>) Tasks(<n>)".
  string& to_string(string& out) const;
  string& to_string(string& out) override { return static_cast<const ZqMcm*>(this)->to_string(out); }

  int id = 0;
  BitArray cpus;
  int tasks_running = 0;
};

class McmManager : public CpuManager {
 public:
  McmManager() { mcms.ownsElements = 1; }
  const char* type_name() const override { return "McmManager"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  // The module a device (an adapter) is attached to; this default knows none.
  virtual void getDeviceMcmId(const char*) {}

  ContextList<ZqMcm> mcms;
};

class ZqPCore : public Context {
 public:
  ZQ_Type sub_type() const override { return KIND_ZqPCore; }
  const char* type_name() const override { return "ZqPCore"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;

  Element* key() { return Element::allocate_int(id); }
  int matches(Element* key);
  int enableRoute() { return 1; }
  void setTasksRunningAcc(int n) { tasks_running_acc = n; }

  int id = 0;
  BitArray threads;  // the core's hardware threads (CPU numbers)
  int tasks_running_acc = 0;
};

class PCoreManager : public Context {
 public:
  PCoreManager() { cores.ownsElements = 1; }
  ZQ_Type sub_type() const override { return KIND_PCoreManager; }
  const char* type_name() const override { return "PCoreManager"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  ContextList<ZqPCore> cores;
};
