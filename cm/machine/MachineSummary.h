#pragma once
// Machine summaries: compact, canonical (sorted) digests of the parts of a machine that decide
// whether two machines may share a machine group: its consumable resources, adapters and switch
// fabrics, multi-chip modules, features, pools and run classes. Each is built on first request from
// the machine and kept until freed; equal machines give equal summaries whatever order their parts
// were reported in, so that two summaries compare in one pass.
//
// A machine owns the summaries it built until a machine group takes them over (the group
// initialised from it); a grouped machine's own copies are freed after every grouping.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "lib/util/String.h"

class cmMachine;

// A machine's five resource enforcement settings, in their comparison order.
struct MachineEnforcement {
  int resources = 0, cpu = 0, memory = 0, vmemory = 0, large_page = 0;
};

// One module: its processor count and, per switch network id, how many of its switch adapters are
// on that network.
class ZqMcmSummary {
 public:
  ZqMcmSummary();
  ZqMcmSummary(const ZqMcmSummary& other);
  ZqMcmSummary& operator=(const ZqMcmSummary& other) = default;
  ~ZqMcmSummary();
  // By processor count, then the (network id, ports) pairs in key order.
  bool operator<(const ZqMcmSummary& other) const;
  bool operator==(const ZqMcmSummary& other) const;

  int numCpus = 0;
  std::map<uint64_t, int> numPorts;
};

// String keys in byte order, so that summaries sort the same everywhere.
struct SummaryLess {
  bool operator()(const string& a, const string& b) const {
    return strcmpx(a.data(), b.data()) < 0;
  }
};

using ResourceListSummary_t = std::map<string, uint64_t, SummaryLess>;
struct AdapterSummary_t {
  std::vector<string> names;  // non-switch and striped adapters, ascending
  // switch network id -> (ready adapters, not-ready adapters)
  std::map<uint64_t, std::pair<int, int>> networks;
  bool operator==(const AdapterSummary_t& o) const;
};
using AdapterSummary = AdapterSummary_t;
using McmMgrSummary_t = std::vector<ZqMcmSummary>;
using FeatureListSummary_t = std::vector<string>;
using PoolListSummary_t = std::vector<int>;
// run-class name -> (state flags, configured initiators)
using RunclassSummary_t = std::map<string, std::pair<int, int>, SummaryLess>;

bool operator==(const ResourceListSummary_t& a, const ResourceListSummary_t& b);
bool operator==(const FeatureListSummary_t& a, const FeatureListSummary_t& b);
bool operator==(const RunclassSummary_t& a, const RunclassSummary_t& b);

// The six summaries of one owner (a machine or a machine group), with the two values that go with
// them: the hardware threads per core and the START expression's text.
class MachineSummaries {
 public:
  // owner_kind and owner_name name the owner in the "clean" lines ("machine", "machineGroup").
  explicit MachineSummaries(const char* owner_kind) : kind_(owner_kind) {}
  ~MachineSummaries() { clean(""); }
  MachineSummaries(const MachineSummaries&) = delete;
  MachineSummaries& operator=(const MachineSummaries&) = delete;

  // The summaries of machine m, built on first request (m's lock held).
  const ResourceListSummary_t& getResourceListSummary(cmMachine& m);
  const AdapterSummary_t& getAdapterSummary(cmMachine& m);
  const McmMgrSummary_t& getMcmMgrSummary(cmMachine& m);
  const FeatureListSummary_t& getFeatureListSummary(cmMachine& m);
  const PoolListSummary_t& getPoolListSummary(cmMachine& m);
  const RunclassSummary_t& getRunclassSummary(cmMachine& m);
  // All six that are not built yet, then the sibling count and START text afresh.
  void doAllSummary(cmMachine& m);

  // The summaries as they stand: an owner that holds none is an internal fault.
  const ResourceListSummary_t& resourceList() const;
  const AdapterSummary_t& adapter() const;
  const McmMgrSummary_t& mcmMgr() const;
  const FeatureListSummary_t& featureList() const;
  const PoolListSummary_t& poolList() const;
  const RunclassSummary_t& runclass() const;

  // Frees the six (logging each), sibling count -1, START text "". owner_name for the logs.
  void clean(const char* owner_name);
  // Takes over the other owner's six summaries and values; the other keeps none.
  void takeFrom(MachineSummaries& other);
  bool allBuilt() const;

  int sibling_count = -1;
  string start_expr;

 private:
  const char* kind_;
  std::unique_ptr<ResourceListSummary_t> rl_;
  std::unique_ptr<AdapterSummary_t> adp_;
  std::unique_ptr<McmMgrSummary_t> mcm_;
  std::unique_ptr<FeatureListSummary_t> fl_;
  std::unique_ptr<PoolListSummary_t> pl_;
  std::unique_ptr<RunclassSummary_t> rc_;
};
