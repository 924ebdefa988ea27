#pragma once
// The division of a scale-across step among clusters: given the largest share each local
// cluster could run at one start time, which clusters take part and how many nodes and tasks
// each runs. Pure computation on the shares: it sends nothing and changes no cluster. Used by
// the main cluster for an immediate start and for each candidate start of the top-dog search.
//
// Three methods follow the three ways a step states its size: by nodes (one node
// specification, or two with different tasks per node; the one with more tasks per node is
// the first kind, whose nodes can also serve the other), by packing (unlimited blocking: tasks
// packed as densely as the nodes allow) and by blocking (tasks in blocks of the blocking
// factor, one block per node and pass, with one smaller remainder block).
//
// A share cannot describe a step with a host list or a task geometry, and a blocking factor
// or a task count below 1 leaves nothing to divide: such a step is refused with a reason
// (refusal), by the division itself too, rather than divided into nothing. Shares are taken
// largest total first, shares of equal totals by cluster name, so the division does not
// depend on the order in which the clusters answered.
//
// Every failure leaves its text in the reasons, which the caller hands to the scheduler's
// reason list (the step's query message); the per-cluster capacity lines of packing stay
// there also when it succeeds.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/model/MetaResourceAllocation.h"

class Step;

// What the division reads of a step.
struct DivisionNode {
  int minInstances = 1;
  int maxInstances = 1;
  int initiators = 1;  // the tasks each node runs
};

struct DivisionStep {
  std::string id;
  std::vector<DivisionNode> nodes;
  bool hasHostList = false;
  bool hasTaskGeometry = false;
  int blocking = 0;  // as the step's variables: 0 none, 1 unlimited (packing), else the factor

  static DivisionStep of(Step& step);
};

// The distinct reason texts of one division, in the order they came.
class DivisionReasons {
 public:
  void add(const std::string& text);
  const std::vector<std::string>& texts() const { return texts_; }
  bool has(const std::string& text) const;

 private:
  std::vector<std::string> texts_;
};

class MetaScheduler {
 public:
  using Shares = ContextList<MetaResourceAllocation>;

  // Why the step cannot be divided among clusters, or "" when it can. For the step's
  // arrival check as well as for the division.
  static std::string refusal(const DivisionStep& step);

  // Chooses the method; true when result holds the division. The caller owns both lists:
  // the division only appends to result, and on failure leaves it as it was.
  static bool schedule_step(const DivisionStep& step, Shares& available, Shares& result,
                            DivisionReasons& reasons);
  static bool schedule_by_nodes(const DivisionStep& step, Shares& available, Shares& result,
                                DivisionReasons& reasons);
  static bool schedule_by_packing(const DivisionStep& step, Shares& available, Shares& result,
                                  DivisionReasons& reasons);
  static bool schedule_by_blocking(const DivisionStep& step, Shares& available, Shares& result,
                                   DivisionReasons& reasons);

  // The by-nodes feasibility test; nodes offered for the first node specification can serve
  // the second too. The outputs are written only when it answers true.
  static bool check_schedule_by_nodes(int64_t n1_total, int64_t n2_total, int64_t n1_min,
                                      int64_t n1_max, int64_t n2, int64_t& assigned,
                                      int64_t& leftover);
  // Places the blocks on the selected clusters (positions in sorted); out gets one new share
  // (one reference each, the caller's) per selected cluster that got tasks. False, with out
  // untouched, when the blocks do not fit.
  static bool assign_schedule_by_blocking(int64_t tasks_requested, int blocking_factor,
                                          const std::vector<MetaResourceAllocation*>& sorted,
                                          const std::vector<int>& selected,
                                          std::vector<MetaResourceAllocation*>& out);
  // Sum over the groups of tasks per node squared over node count: for the same tasks, more
  // nodes with fewer tasks each weigh less.
  static double compute_schedule_by_blocking_weight(const std::vector<MetaResourceAllocation*>& shares);

  // The available shares, largest total tasks first, ties by cluster name (stable).
  static std::vector<MetaResourceAllocation*> sortedShares(Shares& available);
  // One line per group of the share under mask, after prefix.
  static void dprintf_MetaResourceAllocation(uint64_t mask, const MetaResourceAllocation& share,
                                             const char* prefix);
};
