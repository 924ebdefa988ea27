#pragma once
// A step's resource-set (processor affinity) request as the negotiator checks it against a
// machine, the machine's SMT and resource-set support types, and the placement of one task
// (RSetUsage) that the checks hand to the machine allocations.
#include <climits>
#include <vector>

#include "lib/model/CpuUsage.h"
#include "lib/model/PCoreReq.h"
#include "lib/model/ZqAdapter.h"

class Step;

// The machine's simultaneous multithreading state.
enum SmtStateType { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORTED = 2 };
// Request types of a step and support types of a machine share one list.
enum RSetSupportType {
  RSET_MCM_AFFINITY = 0,
  RSET_CONSUMABLE_CPUS = 1,
  RSET_USER_DEFINED = 2,
  RSET_NONE = 3
};

inline const char* enum_to_string(SmtStateType s) {
  switch (s) {
    case SMT_DISABLED: return "SMT_DISABLED";
    case SMT_ENABLED: return "SMT_ENABLED";
    case SMT_NOT_SUPPORTED: return "SMT_NOT_SUPPORTED";
  }
  return "UNKNOWN";
}

inline const char* enum_to_string(RSetSupportType t) {
  switch (t) {
    case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
    case RSET_CONSUMABLE_CPUS: return "RSET_CONSUMABLE_CPUS";
    case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
    case RSET_NONE: return "RSET_NONE";
  }
  return "UNKNOWN";
}

// No limit on a task count.
constexpr int kNoTaskLimit = INT_MAX;

struct RSetReq;

// Multi-chip-module request.
struct McmReq {
  enum {
    MEM_REQ = 0, MEM_PREF = 1, MEM_NONE = 2,
    SNI_REQ = 3, SNI_PREF = 4, SNI_NONE = 5,
    ACCUMULATE = 6, DISTRIBUTE = 7, NOT_GIVEN = 8
  };
  int memAffinity = NOT_GIVEN;
  int adpAffinity = NOT_GIVEN;
  int allocation = NOT_GIVEN;
  int cpu_req = 1;
  const AdapterReq* adapter = nullptr;  // not owned
  const RSetReq* rset = nullptr;        // the owning request

  int cpuReq() const { return cpu_req; }
  const AdapterReq* adpReq() const { return adapter; }
  int adapterCounts() const { return adpAffinity != SNI_NONE && adpAffinity != NOT_GIVEN; }
  int hasPreference() const { return memAffinity == MEM_PREF || adpAffinity == SNI_PREF; }
};

// One resource-set request of a step (one per task description).
struct RSetReq {
  RSetReq() { mcm.rset = this; }
  RSetReq(const RSetReq&) = delete;
  RSetReq& operator=(const RSetReq&) = delete;

  int type = RSET_NONE;
  McmReq mcm;
  PCoreReq pcore;
  int cpu_req = 1;
  Step* step = nullptr;  // where refusals are told; may be null

  int cpuReq() const { return cpu_req; }
};

// One placed task: its CPUs and its adapter use, each holding one reference (either null).
class RSetUsage {
 public:
  RSetUsage(CpuUsage* c, ZqAdapterUsage* a) : cpu(c), adapter(a) {
    if (cpu) cpu->get_ref("RSetUsage::RSetUsage");
    if (adapter) adapter->get_ref("RSetUsage::RSetUsage");
  }
  ~RSetUsage() {
    if (cpu) cpu->rel_ref("RSetUsage::~RSetUsage");
    if (adapter) adapter->rel_ref("RSetUsage::~RSetUsage");
  }
  RSetUsage(const RSetUsage&) = delete;
  RSetUsage& operator=(const RSetUsage&) = delete;

  CpuUsage* cpu;
  ZqAdapterUsage* adapter;
};

// Containers of placements own one reference on (or the whole of) each entry; these give
// the entries back from position `from` on and shorten the container.
inline void releaseUsages(std::vector<CpuUsage*>& v, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i) v[i]->rel_ref("releaseUsages");
  if (from < v.size()) v.resize(from);
}
inline void releaseUsages(std::vector<ZqAdapterUsage*>& v, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i) v[i]->rel_ref("releaseUsages");
  if (from < v.size()) v.resize(from);
}
inline void releaseUsages(std::vector<RSetUsage*>& v, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i) delete v[i];
  if (from < v.size()) v.resize(from);
}
