/*
 * Divides a step among clusters from the shares they offer. schedule_step() refuses what shares
 * cannot describe and picks one of three methods by the blocking value: 0 by nodes, 1 by packing,
 * above 1 by blocking. Each method sorts the offers with sortedShares() and goes down that order
 * until the need is met; the node and blocking methods then try to exchange selected clusters for
 * later ones. The offers are only read: results are new shares, appended to the result list once a
 * method has found a solution. Texts on what the clusters can provide are gathered in the reasons.
 */
#include "cm/scale/MetaScheduler.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tries a 256-byte buffer first. vsnprintf() returns the full length without the final NUL, so a
// text of 300 characters is formatted again into 301 bytes and cut back to 300. The argument list
// is used up by the first pass, hence the second va_start.
std::string fmt(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(size_t(n));
  return out;
}

// An unnamed share gives an empty string, so that strcmp() and %s do not see a null pointer.
const char* nameOf(const MetaResourceAllocation* share) {
  return share->cluster_name.data() ? share->cluster_name.data() : "";
}

// The pointers lead into the share's own groups, so they hold only while the share lives and its
// groups stay unchanged.
std::vector<const TaskNodeAllocation*> groupsOf(const MetaResourceAllocation* share) {
  std::vector<const TaskNodeAllocation*> groups;
  share->forEachGroup([&](const TaskNodeAllocation& g) { groups.push_back(&g); });
  return groups;
}

// Appends each share to result (which takes its reference) after logging it, in order.
void appendAll(const std::vector<MetaResourceAllocation*>& shares, MetaScheduler::Shares& result) {
  for (MetaResourceAllocation* share : shares) {
    MetaScheduler::dprintf_MetaResourceAllocation(D_NEGOTIATE, *share, "solution ");
    MetaScheduler::Shares::cursor_t at = nullptr;
    result.insert_last(share, at);
    share->rel_ref("MetaScheduler");
  }
}

void destroyAll(std::vector<MetaResourceAllocation*>& shares) {
  for (MetaResourceAllocation* share : shares) share->rel_ref("MetaScheduler");
  shares.clear();
}

// A new share for the cluster of from, with one reference (the caller's).
MetaResourceAllocation* resultFor(const MetaResourceAllocation* from) {
  MetaResourceAllocation* share = from->emptyCopy();
  share->get_ref("MetaScheduler");
  return share;
}

int clampCount(int64_t v) { return clampInt(v); }

// The reason for a count that leaves nothing to divide.
std::string belowOne(const DivisionStep& step, const char* what, int64_t value) {
  return fmt("Step %s cannot be scheduled across clusters: its %s of %lld is below 1.\n", step.id.c_str(), what,
             ll(value));
}

}  // namespace

// ---- Inputs ----

DivisionStep DivisionStep::of(Step& step) {
  DivisionStep d;
  d.id = step.id().data() ? step.id().data() : "";
  step.lookAtNodes([&](Node& node) {
    d.nodes.push_back({node.minInstances, node.maxInstances, node.initiatorCount(0)});
    return true;
  });
  d.hasHostList = step.hostList.size() > 0;
  d.hasTaskGeometry = step.taskGeometry.length() > 0;
  d.blocking = step.stepVars().blocking;
  return d;
}

void DivisionReasons::add(const std::string& text) {
  if (!has(text)) texts_.push_back(text);
}

bool DivisionReasons::has(const std::string& text) const {
  return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

// Returns the reason why the step cannot be divided, or an empty string when none is found. A step
// without node specifications passes here and is turned down by the method itself, which checks
// the number of specifications.
std::string MetaScheduler::refusal(const DivisionStep& step) {
  const char* id = step.id.c_str();
  if (step.hasHostList)
    return fmt("Step %s cannot be scheduled across clusters: it has a host list.\n", id);
  if (step.hasTaskGeometry)
    return fmt("Step %s cannot be scheduled across clusters: it has a task geometry.\n", id);
  if (step.blocking < 0) return belowOne(step, "blocking factor", step.blocking);
  if (step.blocking != 0 && !step.nodes.empty()) {
    // Packing places the most tasks, blocking the fewest asked for.
    const int tasks = step.blocking == 1 ? step.nodes[0].maxInstances : step.nodes[0].minInstances;
    if (tasks < 1) return belowOne(step, "task count", tasks);
  }
  if (step.blocking == 0 && !step.nodes.empty() && step.nodes[0].maxInstances < 1)
    return belowOne(step, "node count", step.nodes[0].maxInstances);
  return std::string();
}

// Largest total first, so that the methods reach the need with few clusters. Equal totals go by
// name, and the stable sort keeps the given order for equal names, so the same offers in the same
// order give the same division. The pointers are borrowed from the list; no reference is taken.
std::vector<MetaResourceAllocation*> MetaScheduler::sortedShares(Shares& available) {
  struct Entry {
    MetaResourceAllocation* share;
    int64_t total;
  };
  std::vector<Entry> entries;
  entries.reserve(size_t(available.list.count));
  Shares::cursor_t at = nullptr;
  for (MetaResourceAllocation* s = available.list.next(at); s; s = available.list.next(at))
    entries.push_back({s, s->computeTotalTasks()});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.total != b.total) return a.total > b.total;
    return strcmp(nameOf(a.share), nameOf(b.share)) < 0;
  });
  std::vector<MetaResourceAllocation*> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.share);
  return out;
}

void MetaScheduler::dprintf_MetaResourceAllocation(uint64_t mask, const MetaResourceAllocation& share,
                                                   const char* prefix) {
  if (!dprintf_flag_is_set(mask)) return;
  share.forEachGroup([&](const TaskNodeAllocation& g) {
    dprintfx(mask, "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n", prefix, g._node_count,
             g._tasks_per_node, g._node_set_id, nameOf(&share));
  });
}

// ---- Choice of method ----

bool MetaScheduler::schedule_step(const DivisionStep& step, Shares& available, Shares& result,
                                  DivisionReasons& reasons) {
  dprintfx(D_ALWAYS, "SA: MetaScheduler::schedule_step()\n");
  const std::string refused = refusal(step);
  if (!refused.empty()) {
    // The shares cannot describe such a step: dividing it would end in nothing assigned.
    reasons.add(refused);
    dprintfx(D_NEGOTIATE, "SA: %s", refused.c_str());
    return false;
  }
  if (step.blocking == 0) return schedule_by_nodes(step, available, result, reasons);
  if (step.blocking == 1) return schedule_by_packing(step, available, result, reasons);
  return schedule_by_blocking(step, available, result, reasons);
}

// ---- By nodes ----

bool MetaScheduler::check_schedule_by_nodes(int64_t n1_total, int64_t n2_total, int64_t n1_min,
                                            int64_t n1_max, int64_t n2, int64_t& assigned,
                                            int64_t& leftover) {
  if (n1_total < n1_min) return false;
  // What the first kind has beyond its minimum may serve the second kind. With 10 first-kind
  // nodes, a minimum of 4, 3 second-kind nodes and a need of 5, the 6 + 3 nodes cover the 5.
  if ((n1_total - n1_min) + n2_total < n2) return false;
  const int64_t x = std::max<int64_t>(n2_total - n2, 0);  // second-kind nodes beyond the need
  const int64_t y = std::max<int64_t>(n2 - n2_total, 0);  // second-kind need served by first-kind
  const int64_t z = std::max<int64_t>(n1_total - y - n1_max, 0);  // first-kind beyond the maximum
  // The same numbers with a first-kind maximum of 6: x is 0, y is 2 and z is 10 - 2 - 6 = 2, so 8
  // + 3 = 11 nodes are assigned, the 6 and 5 asked for, and 2 are left over. Both results are
  // written only on success.
  assigned = (n1_total - z) + (n2_total - x);
  leftover = z + x;
  return true;
}

bool MetaScheduler::schedule_by_nodes(const DivisionStep& step, Shares& available, Shares& result,
                                      DivisionReasons& reasons) {
  if (step.nodes.empty() || step.nodes.size() > 2) return false;
  const bool two = step.nodes.size() == 2;
  // The first kind is the specification with more tasks per node: its nodes can serve the
  // other kind too, never the reverse (a node would be given more tasks than it offers).
  const int first = two && step.nodes[1].initiators > step.nodes[0].initiators ? 1 : 0;
  const int second = 1 - first;
  const int t1 = step.nodes[size_t(first)].initiators;
  const int n1_min = step.nodes[size_t(first)].minInstances;
  const int n1_max = step.nodes[size_t(first)].maxInstances;
  // The second kind has no range: its maximum is the whole need. With one specification t2 and n2
  // are 0, so a group with too few tasks for t1 counts as second-kind beyond the need, which adds
  // to leftover but not to assigned.
  const int t2 = two ? step.nodes[size_t(second)].initiators : 0;
  const int n2 = two ? step.nodes[size_t(second)].maxInstances : 0;
  dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_nodes(t1=%d, n1_min=%d, n1_max=%d, t2=%d, n2=%d)\n",
           t1, n1_min, n1_max, t2, n2);
  if (n1_max < 1) {
    // Nothing to place: a division would "succeed" with no node assigned.
    reasons.add(belowOne(step, "node count", n1_max));
    return false;
  }

  const std::vector<MetaResourceAllocation*> sorted = sortedShares(available);
  const size_t count = sorted.size();
  std::vector<int64_t> n1(count, 0), n2c(count, 0);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Each group counts for one kind only, the first if it can: with t1 = 8 and t2 = 4, nodes
    // offering 10 tasks go to n1, those offering 6 to n2c, and those offering 2 to neither.
    sorted[i]->forEachGroup([&](const TaskNodeAllocation& g) {
      if (g._tasks_per_node >= t1)
        n1[i] = addSaturating(n1[i], g._node_count);
      else if (g._tasks_per_node >= t2)
        n2c[i] = addSaturating(n2c[i], g._node_count);
    });
    if (sorted[i]->cluster_name.length() == 0) continue;
    dprintfx(D_FULLDEBUG, "SA: cluster[%d] = %2lld node for %2d task/node, %2lld node for %2d task/node [%s]\n",
             int(i), ll(n1[i]), t1, ll(n2c[i]), t2, nameOf(sorted[i]));
    text += fmt("\nCluster %s: can provide %lld nodes with %d tasks per node", nameOf(sorted[i]), ll(n1[i]), t1);
    if (two) text += fmt(", can provide %lld nodes with %d tasks per node", ll(n2c[i]), t2);
  }

  int64_t n1_total = 0, n2_total = 0, assigned = 0, leftover = 0;
  int k = -1;
  // Clusters are added in sorted order up to the first that makes the totals fit; k is its index,
  // so 0 to k are the first selection. When none fits, the totals cover all clusters, which is
  // what the reason text below reports.
  for (size_t i = 0; i < count; ++i) {
    n1_total = addSaturating(n1_total, n1[i]);
    n2_total = addSaturating(n2_total, n2c[i]);
    if (check_schedule_by_nodes(n1_total, n2_total, n1_min, n1_max, n2, assigned, leftover)) {
      k = int(i);
      break;
    }
  }
  if (k < 0) {
    for (int j = 0; j < (two ? 2 : 1); ++j) {
      const bool isFirst = j == first;
      text += fmt("\nRequirements of Node Type %d :\n", j);
      text += fmt("   Minimum Instance(s) : %d\n", isFirst ? n1_min : n2);
      text += fmt("   Number of Initiator(s)/Task(s)  : %d\n", isFirst ? t1 : t2);
      text += fmt("   Number of machine(s) meeting requirements of Node Type %d: %lld\n", j,
                  ll(isFirst ? n1_total : n2_total));
    }
    reasons.add(text);
    dprintfx(D_NEGOTIATE, "SA: no solution found; n1_total = %lld, n2_total = %lld\n", ll(n1_total), ll(n2_total));
    return false;
  }
  dprintfx(D_NEGOTIATE,
           "SA: solution found w/ %d clusters; n1_total = %lld, n2_total = %lld, assigned = %lld, leftover = %lld\n",
           k + 1, ll(n1_total), ll(n2_total), ll(assigned), ll(leftover));

  // Swaps: a cluster outside the selection takes a slot when the totals still fit with no
  // fewer nodes assigned and no more left over; an equal swap is taken too.
  std::vector<int> slots;
  for (int i = 0; i <= k; ++i) slots.push_back(i);
  std::vector<char> selected(count, 0);
  for (int i = 0; i <= k; ++i) selected[size_t(i)] = 1;
  // From the last slot, which holds the selection's smallest offer, back to the first. Candidates
  // come later in the sorted order, so they offer no more tasks in total than the cluster they
  // replace, and taking equal swaps moves the choice toward smaller offers.
  for (int p = k; p >= 0; --p) {
    for (size_t j = size_t(k) + 1; j < count; ++j) {
      if (selected[j]) continue;
      const size_t old = size_t(slots[size_t(p)]);
      // Only one slot changes, so the new totals follow from the old by taking one cluster out and
      // adding the other. After a swap the loop goes on with the new cluster as old and may
      // replace it again.
      const int64_t t1_total = n1_total - n1[old] + n1[j];
      const int64_t t2_total = n2_total - n2c[old] + n2c[j];
      int64_t a = 0, l = 0;
      if (!check_schedule_by_nodes(t1_total, t2_total, n1_min, n1_max, n2, a, l) || a < assigned || l > leftover)
        continue;
      // Needing exactly 4 nodes of one kind, a cluster with 10 gives assigned 4 and leftover 6; a
      // cluster with 4 gives 4 and 0 and takes its slot. Both figures then become the bar for the
      // next swap.
      slots[size_t(p)] = int(j);
      selected[j] = 1;
      selected[old] = 0;
      n1_total = t1_total;
      n2_total = t2_total;
      assigned = a;
      leftover = l;
      dprintfx(D_FULLDEBUG,
               "SA: replace cluster %d with %d;     n1_total = %lld, n2_total = %lld, assigned = %lld, leftover = %lld\n",
               int(old), int(j), ll(n1_total), ll(n2_total), ll(assigned), ll(leftover));
    }
  }

  std::vector<MetaResourceAllocation*> shares;
  for (int slot : slots) shares.push_back(resultFor(sorted[size_t(slot)]));
  // Second-kind nodes from true second-kind groups first, then first-kind nodes, lending
  // what the first kind does not need to the second.
  int64_t given1 = 0, given2 = 0;
  for (size_t s = 0; s < slots.size(); ++s)
    for (const TaskNodeAllocation* g : groupsOf(sorted[size_t(slots[s])])) {
      if (g->_tasks_per_node < t2 || g->_tasks_per_node >= t1) continue;
      // Once n2 is reached take is 0 and no empty group is added. The group gets t2 tasks per
      // node, the need, even where its nodes offer more.
      const int64_t take = std::max<int64_t>(0, std::min<int64_t>(g->_node_count, n2 - given2));
      given2 += take;
      if (take > 0) shares[s]->addGroup(clampCount(take), t2, g->_node_set_id);
    }
  for (size_t s = 0; s < slots.size(); ++s)
    for (const TaskNodeAllocation* g : groupsOf(sorted[size_t(slots[s])])) {
      if (g->_tasks_per_node < t1) continue;
      const int64_t take1 = std::max<int64_t>(0, std::min<int64_t>(g->_node_count, n1_max - given1));
      const int64_t take2 = std::max<int64_t>(0, std::min<int64_t>(g->_node_count - take1, n2 - given2));
      given1 += take1;
      given2 += take2;
      if (take1 > 0) shares[s]->addGroup(clampCount(take1), t1, g->_node_set_id);
      if (take2 > 0) shares[s]->addGroup(clampCount(take2), t2, g->_node_set_id);
    }
  appendAll(shares, result);
  return true;
}

// ---- By packing ----

bool MetaScheduler::schedule_by_packing(const DivisionStep& step, Shares& available, Shares& result,
                                        DivisionReasons& reasons) {
  if (step.nodes.size() != 1) return false;
  const int64_t requested = step.nodes[0].maxInstances;
  dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_packing(tasks_requested = %lld)\n", ll(requested));
  if (requested < 1) {
    reasons.add(belowOne(step, "task count", requested));
    return false;
  }
  const std::vector<MetaResourceAllocation*> sorted = sortedShares(available);
  int64_t placed = 0;
  std::vector<MetaResourceAllocation*> shares;
  for (size_t i = 0; i < sorted.size() && placed < requested; ++i) {
    std::vector<const TaskNodeAllocation*> groups = groupsOf(sorted[i]);
    // Groups with the most tasks per node come first, which puts the tasks on fewer nodes. The
    // sort works on a copy of the pointers; the share keeps its order.
    std::stable_sort(groups.begin(), groups.end(), [](const TaskNodeAllocation* a, const TaskNodeAllocation* b) {
      return a->_tasks_per_node > b->_tasks_per_node;
    });
    MetaResourceAllocation* share = resultFor(sorted[i]);
    shares.push_back(share);
    int64_t capacity = 0;
    for (const TaskNodeAllocation* g : groups) {
      const int64_t cap = g->totalTasks();
      capacity = addSaturating(capacity, cap);
      const int64_t take = std::min(cap, requested - placed);
      // Not a break: the remaining groups still have to be counted in capacity, which the reason
      // reports for the whole cluster.
      if (take <= 0) continue;
      const int tpn = g->_tasks_per_node;  // above 0, since cap is
      // Whole nodes first, then one node for the rest: 10 tasks on nodes of 4 give a group of 2
      // nodes with 4 tasks and a group of 1 node with 2.
      const int64_t full = take / tpn;
      if (full > 0) {
        share->addGroup(clampCount(full), tpn, g->_node_set_id);
        placed += full * tpn;
        dprintfx(D_FULLDEBUG, "SA: cluster[%d] = %2lld node with %2d task assigned, node_set_id %d [%s]\n",
                 int(i), ll(full), tpn, g->_node_set_id, nameOf(sorted[i]));
      }
      const int64_t r = take % tpn;
      if (r > 0) {
        share->addGroup(1, int(r), g->_node_set_id);
        placed += r;
        dprintfx(D_FULLDEBUG, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                 int(i), 1, int(r), g->_node_set_id, nameOf(sorted[i]));
      }
    }
    reasons.add(fmt("Cluster %s: can run %lld tasks\n", nameOf(sorted[i]), ll(capacity)));
  }
  // All or nothing: a division that places fewer tasks than the maximum is no solution, and the
  // step's minimum is not consulted.
  if (placed == requested) {
    dprintfx(D_NEGOTIATE, "SA: solution found w/ %d clusters\n", int(shares.size()));
    appendAll(shares, result);
    return true;
  }
  destroyAll(shares);
  const std::string text = fmt("tasks_requested = %lld, tasks_available = %lld\n", ll(requested), ll(placed));
  dprintfx(D_NEGOTIATE, "SA: no solution found: %s", text.c_str());
  reasons.add(text);
  return false;
}

// ---- By blocking ----

namespace {

// A working group of a blocking placement: the nodes of a source group that got the same
// tasks so far, and the source group's capacity in tasks per node.
struct Working {
  int64_t nodes;
  int tasks;
  int id;
  int capacity;
};
// Per selected slot, its working groups in list order. The swap phase tries many placements:
// they are worked out in plain vectors reused from one trial to the next, and only the one
// kept becomes shares.
using Placement = std::vector<std::vector<Working>>;

std::vector<Working> workingGroups(const MetaResourceAllocation* share) {
  std::vector<Working> groups;
  share->forEachGroup([&](const TaskNodeAllocation& g) {
    groups.push_back({g._node_count, 0, g._node_set_id, g._tasks_per_node});
  });
  return groups;
}

// Places the blocks on the clusters of the slots (their working groups in sources); false
// when they do not fit. active is scratch: per slot, the groups that can still take a block
// or the remainder, in list order (space only shrinks, so a group that cannot is dropped).
bool placeBlocks(int64_t tasks_requested, int factor, const std::vector<std::vector<Working>>& sources,
                 const std::vector<const char*>& names, const std::vector<int>& slots, Placement& work,
                 std::vector<std::vector<uint32_t>>& active) {
  // 18 tasks in blocks of 4 are 4 blocks and a remainder of 2. The remainder goes to a single
  // node, undivided.
  int64_t blocks = tasks_requested / factor;
  int64_t rem = tasks_requested % factor;
  dprintfx(D_FULLDEBUG, "SA: MetaScheduler::assign_schedule_by_blocking(tasks_requested = %lld, blocking_factor = %d)\n",
           ll(tasks_requested), factor);
  work.resize(slots.size());
  active.resize(slots.size());
  for (size_t s = 0; s < slots.size(); ++s) {
    const std::vector<Working>& from = sources[size_t(slots[s])];
    // Copied, because placing changes and splits the groups while sources must serve the next
    // trial. Resizing and assigning can reuse the memory of the last trial.
    work[s].assign(from.begin(), from.end());
    active[s].resize(from.size());
    for (size_t g = 0; g < from.size(); ++g) active[s][g] = uint32_t(g);
  }
  const bool trace = dprintf_flag_is_set(D_FULLDEBUG);
  if (trace) dprintfx(D_FULLDEBUG, "SA: blocks_to_assign = %lld, remainder = %lld\n", ll(blocks), ll(rem));

  // Each pass gives every node at most one more block, so the blocks spread over the nodes
  // of the selected clusters in cluster order. A pass that changes nothing ends the search.
  while (blocks > 0 || rem > 0) {
    // Example with one group of 3 nodes of 8 tasks, 4 blocks of 4 and a remainder of 2: pass 1
    // gives each node a block (4, 4, 4), pass 2 splits off one node for the last block (4, 4, 8),
    // pass 3 splits off another for the remainder (4, 6, 8), 18 tasks in all.
    const int64_t startBlocks = blocks, startRem = rem;
    for (size_t s = 0; s < work.size() && (blocks > 0 || rem > 0); ++s) {
      const char* name = names[size_t(slots[s])];
      std::vector<Working>& groups = work[s];
      std::vector<uint32_t>& live = active[s];
      // live is compacted in place while it is read: kept does not run ahead of r, so no entry is
      // overwritten before its turn.
      size_t kept = 0;
      // Groups split off in this pass are visited in it too (they are appended to both).
      for (size_t r = 0; r < live.size() && (blocks > 0 || rem > 0); ++r) {
        // Groups are addressed by index, as push_back() below can move the contents of both
        // vectors and would leave references to their elements dangling.
        const uint32_t w = live[r];
        const int64_t space = int64_t(groups[w].capacity) - groups[w].tasks;
        const bool takesBlock = blocks > 0 && space >= factor;
        if (groups[w].nodes <= 0 || (space < factor && (rem == 0 || space < rem))) continue;  // for good
        live[kept++] = w;
        int64_t n;
        int add;
        if (takesBlock) {
          n = std::min(groups[w].nodes, blocks);
          blocks -= n;
          add = factor;
        } else if (rem > 0 && space >= rem) {
          // Reached when the blocks are used up or this node has no room for one; while blocks
          // remain, the remainder is kept off nodes that can still take a block.
          n = 1;
          add = int(rem);
          rem = 0;
        } else {
          continue;
        }
        uint32_t target = w;
        // Fewer nodes take tasks than the group has: those nodes move to a new group, so that all
        // nodes of a group keep the same task count.
        if (groups[w].nodes > n) {
          groups[w].nodes -= n;
          if (trace)
            dprintfx(D_FULLDEBUG, "SA: TNA node_count = %2lld tasks_per_node = %2d node_set_id = %d [%s] split\n",
                     ll(groups[w].nodes), groups[w].tasks, groups[w].id, name);
          Working split = groups[w];
          split.nodes = n;
          groups.push_back(split);
          target = uint32_t(groups.size() - 1);
          live.push_back(target);
        }
        groups[target].tasks += add;
        if (trace)
          dprintfx(D_FULLDEBUG, "SA: TNA node_count = %2lld tasks_per_node = %2d node_set_id = %d [%s]\n",
                   ll(groups[target].nodes), groups[target].tasks, groups[target].id, name);
      }
      // When something is left, the inner loop has visited every entry, and those past kept are
      // either dropped or already moved forward. When nothing is left it may have stopped early,
      // but then no further pass reads live.
      if (blocks > 0 || rem > 0) live.resize(kept);
    }
    if (trace) dprintfx(D_FULLDEBUG, "SA: blocks_to_assign = %lld, remainder = %lld\n", ll(blocks), ll(rem));
    if (blocks == startBlocks && rem == startRem) break;
  }
  if (blocks > 0 || rem > 0) {
    dprintfx(D_FULLDEBUG, "SA: no solution found.\n");
    return false;
  }
  dprintfx(D_FULLDEBUG, "SA: solution found.\n");
  return true;
}

// Whether two clusters offer the same groups in the same order.
bool sameShape(const std::vector<Working>& a, const std::vector<Working>& b) {
  if (a.size() != b.size()) return false;
  for (size_t g = 0; g < a.size(); ++g)
    if (a[g].nodes != b[g].nodes || a[g].capacity != b[g].capacity || a[g].id != b[g].id) return false;
  return true;
}

// The weight of the shares the placement gives (its groups that got tasks).
double weightOf(const Placement& work) {
  // Tasks per node squared over the node count, summed over the groups: 8 tasks on 1 node weigh 64
  // / 1 = 64, the same tasks as 4 on each of 2 nodes 16 / 2 = 8. Lower means better spread.
  double weight = 0;
  for (const std::vector<Working>& groups : work)
    for (const Working& w : groups)
      if (w.tasks > 0 && w.nodes > 0) weight += double(int64_t(w.tasks) * w.tasks) / double(w.nodes);
  return weight;
}

// One share (a reference each, the caller's) per slot that got tasks, its groups in order.
void sharesOf(const Placement& work, const std::vector<MetaResourceAllocation*>& sorted,
              const std::vector<int>& slots, std::vector<MetaResourceAllocation*>& out) {
  for (size_t s = 0; s < work.size(); ++s) {
    MetaResourceAllocation* share = nullptr;
    for (const Working& w : work[s]) {
      if (w.tasks <= 0) continue;
      if (share == nullptr) share = resultFor(sorted[size_t(slots[s])]);
      share->addGroup(clampCount(w.nodes), w.tasks, w.id);
    }
    if (share) out.push_back(share);
  }
}

}  // namespace

bool MetaScheduler::schedule_by_blocking(const DivisionStep& step, Shares& available, Shares& result,
                                         DivisionReasons& reasons) {
  if (step.nodes.size() != 1) return false;
  const int factor = step.blocking;
  const int64_t requested = step.nodes[0].minInstances;
  if (factor < 1 || requested < 1) {
    // The arrival check keeps such steps out; nothing here divides by the factor.
    reasons.add(factor < 1 ? belowOne(step, "blocking factor", factor) : belowOne(step, "task count", requested));
    return false;
  }
  dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_blocking(tasks_requested = %lld, blocking_factor = %d)\n",
           ll(requested), factor);
  const int64_t wanted = requested / factor;
  const int64_t rem = requested % factor;

  const std::vector<MetaResourceAllocation*> sorted = sortedShares(available);
  const size_t count = sorted.size();
  int64_t blocks = 0;
  bool remainder = false;
  int k = -1;
  for (size_t i = 0; i < count && k < 0; ++i) {
    sorted[i]->forEachGroup([&](const TaskNodeAllocation& g) {
      // Counted in whole blocks per node, as a block does not span nodes. The remainder fits
      // either in the place of a spare block or in the room a node has beyond its blocks. For 10
      // tasks by 4 (2 blocks, remainder 2) two nodes of 6 are enough, since 6 % 4 is 2; nodes of 4
      // need a third, which makes 3 blocks.
      blocks = addSaturating(blocks, int64_t(g._tasks_per_node / factor) * g._node_count);
      if (blocks > wanted || g._tasks_per_node % factor >= rem) remainder = true;
    });
    if (blocks >= wanted && remainder) k = int(i);
  }
  if (k < 0) {
    std::string text;
    int64_t all = 0;
    for (MetaResourceAllocation* share : sorted) {
      int64_t own = 0;
      bool holds = false;
      share->forEachGroup([&](const TaskNodeAllocation& g) {
        own = addSaturating(own, int64_t(g._tasks_per_node / factor) * g._node_count);
        if (g._tasks_per_node % factor >= rem) holds = true;
      });
      all = addSaturating(all, own);
      text += fmt("\nCluster %s: can run %lld full blocks with %d tasks per block", nameOf(share), ll(own), factor);
      if (holds) text += ", and the remainder block";
    }
    text += fmt("\nblocks_requested = %lld, blocks_available = %lld, remainder = %lld, remainder_available = %s\n",
                ll(wanted), ll(all), ll(rem), remainder ? "TRUE" : "FALSE");
    dprintfx(D_NEGOTIATE, "SA: no solution found; %s", text.c_str());
    reasons.add(text);
    return false;
  }
  dprintfx(D_NEGOTIATE, "SA: solution found w/ %d clusters\n", k + 1);

  // Taken once for all clusters, not just the selected ones, as the swaps try the others too.
  // names points into the shares, so these must outlive it.
  std::vector<std::vector<Working>> sources(count);
  std::vector<const char*> names(count);
  std::vector<int64_t> fullBlocks(count, 0);  // what each cluster can hold
  for (size_t i = 0; i < count; ++i) {
    sources[i] = workingGroups(sorted[i]);
    names[i] = nameOf(sorted[i]);
    for (const Working& w : sources[i])
      fullBlocks[i] = addSaturating(fullBlocks[i], int64_t(w.capacity / factor) * std::max<int64_t>(w.nodes, 0));
  }
  int64_t selectedBlocks = 0;
  for (int i = 0; i <= k; ++i) selectedBlocks = addSaturating(selectedBlocks, fullBlocks[size_t(i)]);
  std::vector<int> slots;
  for (int i = 0; i <= k; ++i) slots.push_back(i);
  Placement best, trial;
  std::vector<std::vector<uint32_t>> active;
  if (!placeBlocks(requested, factor, sources, names, slots, best, active)) {
    dprintfx(D_ALWAYS,
             "SA: MetaScheduler::schedule_by_blocking() - ERROR: Solution w/ %d clusters found, but "
             "assign_schedule_by_blocking couldn't find the assignment\n",
             k + 1);
    return false;
  }
  double weight = weightOf(best);
  dprintfx(D_NEGOTIATE, "SA: solution gives   weight %.2f\n", weight);

  // Swaps: a cluster outside the selection takes a slot only when it spreads the blocks
  // strictly better; an equal weight keeps the earlier choice. Clusters of one shape (the
  // same groups) give one slot the same placement: each shape is placed once per slot, and a
  // shape tried before there, or the slot's own, cannot be strictly better.
  std::vector<int> shape(count);
  // shape[i] is the index of the first cluster with the same groups: if clusters 0 and 2 are alike
  // and 1 differs, the values are 0, 1, 0. Comparing these indices is then enough in the swap
  // loop.
  for (size_t i = 0; i < count; ++i) {
    shape[i] = int(i);
    for (size_t e = 0; e < i; ++e)
      if (sameShape(sources[e], sources[i])) {
        shape[i] = shape[e];
        break;
      }
  }
  // Weights are sums of squares over node counts above 0, so -1 cannot be a real one.
  constexpr double kNoSolution = -1;
  std::vector<std::pair<int, double>> tried;  // shape, weight at this slot
  std::vector<char> selected(count, 0);
  for (int i = 0; i <= k; ++i) selected[size_t(i)] = 1;
  for (size_t p = 0; p < slots.size(); ++p) {
    // The list starts anew for each slot, since a weight depends on the clusters in the other
    // slots. Within a slot it stays valid even after a swap, because only this slot's cluster
    // changed.
    tried.assign(1, {shape[size_t(slots[p])], weight});
    for (size_t j = size_t(k) + 1; j < count; ++j) {
      if (selected[j]) continue;
      const int old = slots[p];
      auto known = std::find_if(tried.begin(), tried.end(), [&](const auto& t) { return t.first == shape[j]; });
      if (known != tried.end()) {
        if (known->second == kNoSolution)
          dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", old, int(j));
        else
          dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight %.2f\n", old, int(j), known->second);
        continue;
      }
      // Clusters that cannot hold the full blocks between them cannot take the step.
      const int64_t trialBlocks = selectedBlocks - fullBlocks[size_t(old)] + fullBlocks[j];
      // placeBlocks() reads the selection from slots, so the candidate is entered first, and each
      // path that does not keep it puts old back. The block count is only a quick test: it does
      // not look at the remainder, which the placement itself settles.
      slots[p] = int(j);
      if (trialBlocks < wanted || !placeBlocks(requested, factor, sources, names, slots, trial, active)) {
        dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", old, int(j));
        tried.push_back({shape[j], kNoSolution});
        slots[p] = old;
        continue;
      }
      const double w = weightOf(trial);
      tried.push_back({shape[j], w});
      dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight %.2f\n", old, int(j), w);
      if (w < weight) {
        selected[j] = 1;
        selected[size_t(old)] = 0;
        selectedBlocks = trialBlocks;
        // Exchanges the vectors without copying the groups; trial now holds the old placement,
        // which the next placeBlocks() overwrites. best, slots, weight and selectedBlocks change
        // together and must keep describing the same selection.
        std::swap(best, trial);
        weight = w;
        dprintfx(D_NEGOTIATE, "SA: replace cluster %d with %d\n", old, int(j));
      } else {
        slots[p] = old;
      }
    }
  }
  std::vector<MetaResourceAllocation*> shares;
  sharesOf(best, sorted, slots, shares);
  appendAll(shares, result);
  return true;
}

// The same measure as weightOf(), taken from finished shares instead of working groups: 3 nodes
// with 4 tasks each add 16 / 3, about 5.33. Groups without nodes are left out, which also avoids a
// division by zero.
double MetaScheduler::compute_schedule_by_blocking_weight(const std::vector<MetaResourceAllocation*>& shares) {
  double weight = 0;
  for (const MetaResourceAllocation* share : shares)
    share->forEachGroup([&](const TaskNodeAllocation& g) {
      if (g._node_count > 0)
        weight += double(int64_t(g._tasks_per_node) * g._tasks_per_node) / g._node_count;
    });
  return weight;
}

// Places the blocks for one given selection, without choosing or swapping clusters. selected holds
// indices into sorted, and its order is the order in which the clusters get blocks. On success out
// gains shares with one reference each for the caller; on failure it is left alone.
bool MetaScheduler::assign_schedule_by_blocking(int64_t tasks_requested, int blocking_factor,
                                                const std::vector<MetaResourceAllocation*>& sorted,
                                                const std::vector<int>& selected,
                                                std::vector<MetaResourceAllocation*>& out) {
  if (blocking_factor < 1) return false;
  std::vector<std::vector<Working>> sources(sorted.size());
  std::vector<const char*> names(sorted.size());
  for (int slot : selected) {
    sources[size_t(slot)] = workingGroups(sorted[size_t(slot)]);
    names[size_t(slot)] = nameOf(sorted[size_t(slot)]);
  }
  Placement work;
  std::vector<std::vector<uint32_t>> active;
  if (!placeBlocks(tasks_requested, blocking_factor, sources, names, selected, work, active)) return false;
  sharesOf(work, sorted, selected, out);
  return true;
}
