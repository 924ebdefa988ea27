// The backfill allocators for steps whose placement the user fixed: a host list names the
// machine of each node (schedule_by_hostlist); a task geometry groups the tasks into rows,
// one row per machine, placed row by row in the step's geometry order
// (schedule_by_task_geometry, the rows themselves filled by check_all_nodes).
//
// The host-list indexes and the rows come from the user's job: an index outside the host
// list, an empty host name, a row naming a node the step does not have or a node named in
// two rows is refused with a reason before any list or order is read by it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/sched/AllocatorFrame.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Job.h"
#include "lib/model/RSetReq.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqRunpolicy.h"

using namespace allocframe;

namespace {

// Stores the text as a scheduling reason and logs it. It is printed through "%s", so a percent
// sign in a user's host name is not read as a format.
void refuse(const string& text) {
  SchedulingReasons::addReason(text);
  dprintfx(D_NEGOTIATE, "%s", text.data());
}

// Every node names a machine of the host list: false, with the reason, when one does not.
bool hostListUsable(cmStep* step, const std::vector<Node*>& nodes) {
  const char* id = step->id().data();
  const int size = step->hostList.size();
  for (size_t j = 0; j < nodes.size(); ++j) {
    // The index comes from the job, so its range is tested before hostList is read with it. With a
    // list of 4 machines, 0 to 3 pass and 4 or -1 is refused.
    const int at = nodes[j]->hostIndex;
    string text;
    if (at < 0 || at >= size)
      dprintfToBuf(text, 3, "Step %s cannot be placed: node %d names entry %d of a host list of %d machines.\n", id,
                   static_cast<int>(j), at, size);
    else if (step->hostList[at].length() == 0)
      dprintfToBuf(text, 3, "Step %s cannot be placed: node %d names an empty machine name in its host list.\n", id,
                   static_cast<int>(j));
    else
      continue;
    // Reached only when one of the messages was built, as a good node continues the loop. The
    // first bad node ends the check, so one reason is given.
    refuse(text);
    return false;
  }
  return true;
}

// The geometry order names each node of the step in exactly one row, and the task geometry
// has as many rows as the step has nodes: false, with the reason, when not.
bool geometryUsable(cmStep* step, int nodes) {
  const char* id = step->id().data();
  string text;
  const int rows = static_cast<int>(step->geometry_order.size());
  const int given = step->taskGeometryCount();
  // A taskGeometryCount of zero or less is not compared, so such a step is judged by its geometry
  // order alone.
  if (rows != nodes || (given > 0 && given != nodes)) {
    dprintfToBuf(text, 3, "Step %s cannot be placed: its task geometry has %d rows for %d nodes.\n", id,
                 given > 0 && given != nodes ? given : rows, nodes);
    refuse(text);
    return false;
  }
  // With as many rows as nodes, numbers in range and no number twice, every node must appear, so
  // no search for absent nodes is needed. For 3 nodes, {2,0,1} passes, {0,0,1} fails at row 1 as a
  // repeat, and {0,3,1} fails there as out of range.
  std::vector<char> seen(static_cast<size_t>(nodes), 0);
  for (int seq = 0; seq < rows; ++seq) {
    const int n = step->geometry_order[static_cast<size_t>(seq)];
    // The range test must come first, since the next branch indexes seen with n.
    if (n < 0 || n >= nodes)
      dprintfToBuf(text, 3, "Step %s cannot be placed: row %d of its task geometry names node %d, which it does not have.\n",
                   id, seq, n);
    else if (seen[static_cast<size_t>(n)]++)
      dprintfToBuf(text, 3, "Step %s cannot be placed: its task geometry names node %d in two rows.\n", id, n);
    else
      continue;
    refuse(text);
    return false;
  }
  return true;
}

// The machine a host list names, with a reference and (once taken) its shared lock, both
// given back however the node's examination ends.
class NamedMachine {
 public:
  // The pointer stays null when the name is unknown or the machine is not a cmMachine; then no
  // reference is taken and the destructor does nothing.
  explicit NamedMachine(const char* name) : m_(dynamic_cast<cmMachine*>(Machine::find_machine(name))) {
    if (m_) m_->get_ref(kLabel);
  }
  ~NamedMachine() {
    if (m_ == nullptr) return;
    // The lock goes back before the reference, because the unlock and the log line still use the
    // machine.
    if (locked_) {
      m_->unlock(kLabel);
      dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n",
               m_->name().data());
    }
    m_->rel_ref(kLabel);
  }
  // A copy would give the same lock and reference back a second time.
  NamedMachine(const NamedMachine&) = delete;
  NamedMachine& operator=(const NamedMachine&) = delete;
  // Separate from the constructor so that the caller can turn a machine down before locking it.
  // The flag is set after the lock is held, so the destructor releases just what was taken.
  void lock() {
    m_->readLock(kLabel);
    locked_ = true;
  }
  cmMachine* get() const { return m_; }

 private:
  static constexpr const char* kLabel = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, uint64_t, int)";
  cmMachine* m_;
  bool locked_ = false;
};

}  // namespace

// Returns 0 when every node was placed, 1 when all the nodes left over failed on adapters, so that
// another fabric may help, and -1 otherwise.
int Hard::schedule_by_hostlist(cmStep* step, Accumulator* acc, int64_t fabric, int whatfor) {
  (void)fabric;
  dprintfx(D_ALLOC, "schedule_by_hostlist: Entered\n");
  const char* id = step->id().data();
  const std::vector<Node*> nodes = nodesOf(step);
  const int N = std::min(static_cast<int>(nodes.size()), acc->entries);
  if (!hostListUsable(step, nodes)) {
    dprintfx(D_ALLOC, "schedule_by_hostlist: Exiting(%d)\n", 1);
    return -1;
  }
  int toPlace = N;
  int adapterFailures = 0;
  // Requirements left on the nodes by an earlier attempt must not count in this one.
  for (int j = 0; j < N; ++j) resetRequirements(nodes[static_cast<size_t>(j)]);

  // The floating resources must hold every node at once.
  if (ZqCluster* c = cluster) {
    // All nodes are initialised before the first is resolved, and the claims stay in place until
    // the third loop, so later nodes are measured against what earlier ones took. The undo comes
    // before the test of sum, so the refusal leaves no claim behind either.
    int sum = 0;
    for (int j = 0; j < N; ++j) c->initializeResourceReqState(nodes[static_cast<size_t>(j)], ZqResource::TYPE_ALL);
    for (int j = 0; j < N; ++j) sum += c->resolveResources(nodes[static_cast<size_t>(j)], 1, nullptr, 0, ZqResource::TYPE_ALL);
    for (int j = 0; j < N; ++j) c->undoResolveResources(nodes[static_cast<size_t>(j)], nullptr, ZqResource::TYPE_ALL);
    if (sum < 0) {
      refuse(string("Floating consumable resources are not sufficient.\n"));
      dprintfx(D_ALLOC, "schedule_by_hostlist: Exiting(%d)\n", 2);
      return -1;
    }
  }

  // Released after the node loop. That loop is left early by no return, just by continue; a return
  // added inside it would have to release the reservation itself.
  Reservation* bound = firmReservation(step);
  bool placementOk = true;
  // Summed in 64 bits, with negative counts as zero, and clamped for the log line, its one use.
  int64_t maxNodes = 0;
  for (Node* n : nodes) maxNodes += std::max(0, n->maxInstances);
  dprintfx(D_NEGOTIATE, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n", N, clampInt(maxNodes));
  const std::vector<cmMachine*> order = machineOrder();
  const bool interactive = step->job && step->job->interactive;
  McmReq mcm;
  parseMcmOptions(step->stepVars().rare.view().mcmAffinity.data(), mcm);
  RSetReq rset;
  fillRSetReq(*step, rset);

  // The nodes placed so far with their machines: a machine the host list names again holds
  // what the earlier nodes take there besides the node it is checked for.
  std::vector<std::pair<cmMachine*, Node*>> placed;
  for (int j = 0; j < N; ++j) {
    Node* node = nodes[static_cast<size_t>(j)];
    const char* host = step->hostList[node->hostIndex].data();
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist:host list index is %i, machine is %s\n", node->hostIndex, host);
    string text;
    // Lives for one pass of the loop, so each continue below also gives back the reference and,
    // once taken, the lock.
    NamedMachine named(host);
    cmMachine* m = named.get();
    if (m == nullptr) {
      dprintfToBuf(text, 3, "Machine %s in hostlist is not in the cluster.\n", host);
      refuse(text);
      // The loop goes on after a refusal so that later nodes can still add their own reasons; the
      // flag stops them from being placed.
      placementOk = false;
      continue;
    }
    const char* name = m->name().data();
    if (bound && !reservesMachine(bound, m)) {
      dprintfx(D_RES_SCHED, "RES(schedule_by_hostlist): Machine %s is not in reservation %s.\n", name, bound->id.data());
      dprintfToBuf(text, 3, "Machine %s in hostlist is not in reservation %s.\n", host, bound->id.data());
      refuse(text);
      placementOk = false;
      continue;
    }
    if (std::find(order.begin(), order.end(), m) == order.end()) {
      dprintfToBuf(text, 3, "Machine %s in hostlist is unavailable.\n", host);
      refuse(text);
      placementOk = false;
      continue;
    }
    // The tests above need just the machine's identity. From here on its state is read, so the
    // shared lock is taken first.
    named.lock();
    StepScheduleResult::setupMachineScheduleResult(name);
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id, name);
    // A result of -1 or -2 drops the machine for this node, 0 sends it through the full checks
    // below, and any other value goes straight to the resource check. A dropped node still counts
    // in toPlace, so the step fails at the end.
    const int r = reuse_check(step, acc, j, m);
    if (r == -1 || r == -2) continue;
    // Once a node failed the step cannot be placed whole on this fabric: the later nodes are
    // not placed either.
    if (!placementOk) continue;
    if (r == 0) {
      if (overlapsReservation(m, "schedule_by_hostlist", id, whatfor)) continue;
      const char* mode = m->runpolicy() ? m->runpolicy()->machine_mode.data() : "";
      dprintfx(D_NEGOTIATE, "schedule_by_hostlist: machine %s mode is %s\n", name, mode);
      if (interactive && strcmpx(mode, "batch") == 0) {
        dprintfx(D_NEGOTIATE, "Interactive step %s cannot run on machine %s, machine mode is %s\n", id, name, mode);
        dprintfToBuf(text, 3, "Interactive step cannot run on machine %s, machine mode is %s.\n", name, mode);
      } else if (!interactive && strcmpx(mode, "interactive") == 0) {
        dprintfToBuf(text, 3, "Batch step %s cannot run on machine %s, machine mode is %s\n", id, name, mode);
        dprintfx(D_NEGOTIATE, "%s", text.data());
      }
      // The text doubles as the verdict: it is empty unless one of the two mode tests refused the
      // machine.
      if (text.length() > 0) {
        SchedulingReasons::addReason(text);
        placementOk = false;
        continue;
      }
      // The affinity check is skipped only when machine and step both have no rset support or
      // request and the memory affinity is MEM_REQ.
      if (!(m->rset_support == RSET_NONE && rset.type == RSET_NONE && mcm.memAffinity == McmReq::MEM_REQ)) {
        Machine_Allocation probe;
        probe.machine = m;
        int instances = 0;
        // Here a result other than 0 is the failure, whereas check_adapter_usage below fails with
        // 0. The probe on the stack keeps the trial apart from the allocation made later.
        if (check_rset_usage(node, &probe, ZqAdapter::VECTOR_MAP, instances) != 0) {
          dprintfx(D_NEGOTIATE, "MCM check fails in machine %s for step %s\n", name, id);
          dprintfToBuf(text, 3, "Machine %s cannot be used: cannot meet the affinity requirement.\n", name);
          SchedulingReasons::addReason(text);
          continue;
        }
      }
      if (step->adapterReqCount() > 0) {
        Machine_Allocation probe;
        probe.machine = m;
        if (check_adapter_usage(step, node, &probe, ZqAdapter::VECTOR_MAP, 2) == 0) {
          dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", name, id);
          dprintfToBuf(text, 3, "Machine %s cannot be used: cannot meet the adapter requirement.\n", name);
          SchedulingReasons::addReason(text);
          continue;
        }
      }
    }
    auto* alloc = new Machine_Allocation;
    alloc->machine = m;
    // This reference is kept when the allocation enters the run list and given back when the node
    // is not placed.
    alloc->get_ref("Hard::schedule_by_hostlist");
    bool place = true;
    // With whatfor 1 the resource check is passed over and the node is placed as it stands.
    if (whatfor != 1) {
      // Adds up the initiators of earlier nodes on this same machine. If the hosts are a, b, a
      // with 4, 2 and 3 tasks, the third node is checked on a with taken at 4 and the first node
      // in sharing.
      int64_t taken = 0;
      std::vector<Node*> sharing;
      for (const auto& [other, earlier] : placed)
        if (other == m) {
          taken += earlier->initiatorCount(0);
          sharing.push_back(earlier);
        }
      // Their consumable resources are held on the machine while this node is checked.
      if (cluster)
        for (Node* earlier : sharing) {
          cluster->initializeResourceReqState(earlier, ZqResource::TYPE_ALL);
          cluster->resolveResources(earlier, 0, m, 0, ZqResource::TYPE_ALL);
        }
      const int c = check_resources(node, alloc, r == 1, taken);
      // The claims of the earlier nodes were made for this check alone, so they are undone
      // whatever its result.
      if (cluster)
        for (Node* earlier : sharing) cluster->undoResolveResources(earlier, m, ZqResource::TYPE_ALL);
      // The result 0 means the node fits and 1 that adapters were lacking. Both mark the machine
      // reusable for node j, while -2 marks it unusable without naming a node.
      if (c == 1) ++adapterFailures;
      if (c == -2) markUnusable(acc, m, NumberOfBits);
      if (c == 0 || c == 1) markReusable(acc, j, m, NumberOfBits, id);
      place = c == 0;
    }
    if (place) {
      toPlace -= 1;
      placed.emplace_back(m, node);
      acc->runlist[static_cast<size_t>(j)].insert_last(alloc);
      // The sum is formed in 64 bits and then clamped, so large task counts cannot overflow the
      // int.
      acc->task_count = clampInt(int64_t(acc->task_count) + node->initiatorCount(0));
    } else {
      alloc->rel_ref("Hard::schedule_by_hostlist");
    }
  }
  releaseReservation(bound);
  if (toPlace > 0) {
    dprintfx(D_NEGOTIATE,
             "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number are not "
             "equal, no need to try next fabric.\n",
             toPlace, adapterFailures);
    // Say two of three nodes are left over. If both failed on adapters, 2 equals 2 and the result
    // is 1; if one lacked some other resource, 2 differs from 1 and the result is -1.
    const int rc = toPlace == adapterFailures ? 1 : -1;
    dprintfx(D_ALLOC, "schedule_by_hostlist: Exiting(%d)\n", rc == 1 ? 3 : 4);
    return rc;
  }
  dprintfx(D_ALLOC, "schedule_by_hostlist: Exiting(%d)\n", 0);
  return 0;
}

// Returns 0 when all rows are placed, 1 when the next fabric is worth trying, and -1 when it is
// not or the geometry was refused.
int Hard::schedule_by_task_geometry(cmStep* step, Accumulator* acc, int64_t fabric, int whatfor) {
  static const char* const fn = "int Hard::schedule_by_task_geometry(cmStep*, Accumulator*, uint64_t, int)";
  (void)fabric;
  dprintfx(D_ALLOC, "schedule_by_task_geometry: Entered\n");
  const char* id = step->id().data();
  const std::vector<Node*> nodes = nodesOf(step);
  const int rows = static_cast<int>(nodes.size());
  // Refusing more rows than the accumulator has entries comes first, since its tables are indexed
  // by node number further down.
  if (rows > acc->entries || !geometryUsable(step, rows)) {
    dprintfx(D_ALLOC, "schedule_by_task_geometry: Exiting(%d)\n", 1);
    return -1;
  }
  acc->top_row = 0;
  acc->worker = rows;
  // Such a class splits the rows into one master and the rest workers. When the geometry starts
  // with node 0, filling begins at row 1: order {0,2,1} gives master 1, worker 2, top_row 1, while
  // {2,0,1} leaves top_row at 0.
  if (step->class_rec && (step->class_rec->class_flags & ClassRec::FIRST_NODE_SPECIAL)) {
    acc->master = 1;
    acc->worker = rows - 1;
    if (rows > 0 && step->geometry_order[0] == 0) acc->top_row = 1;
  } else {
    acc->master = 0;
  }
  int toFill = rows;
  for (Node* n : nodes) resetRequirements(n);
  Reservation* bound = firmReservation(step);

  int settled = 0;
  // The callback returns true to go on to the next machine and false to end the walk, which
  // happens as soon as check_all_nodes gives something other than 0.
  walkInPasses(machineOrder(), fn, [&](cmMachine* m) {
    dprintfx(D_NEGOTIATE,
             "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
             id, m->name().data(), acc->master, acc->worker, m->virtually_preempted_steps);
    if (overlapsReservation(m, "schedule_by_task_geometry", id, whatfor)) return true;
    const bool exclusive = m->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE) != 0;
    // A machine set aside for masters is looked at only while a master is still to be placed, any
    // other only while workers are.
    if (exclusive ? acc->master == 0 : acc->worker <= 0) return true;
    if (!inMap(step, 0, m) || outsideReservation(bound, m, "schedule_by_task_geometry")) return true;
    settled = check_all_nodes(step, acc, m, toFill, whatfor);
    return settled == 0;
  });
  // Stands after the walk and before the first return, so each way out below has released the
  // reservation.
  releaseReservation(bound);
  if (settled == 1) {
    dprintfx(D_ALLOC, "schedule_by_task_geometry: Exiting(%d)\n", 0);
    return 0;
  }
  // Tried only when the walk ended undecided, no master is outstanding and node 0 states
  // preferences. The test of rows must precede the read of nodes[0].
  if (settled == 0 && acc->master == 0 && rows > 0 && nodes[0]->preferences.length() > 0 &&
      preference_nodes_for_tg(step, acc) == 0) {
    dprintfx(D_ALLOC, "schedule_by_task_geometry: Exiting(%d)\n", 2);
    return 0;
  }
  for (int n = 0; n < rows; ++n) {
    const int reusable = ones(acc->reusable[n]);
    const int needed = nodes[static_cast<size_t>(n)]->maxInstances;
    dprintfx(D_FULLDEBUG, "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n", n, reusable,
             needed);
    // A node with fewer reusable machines than it requires cannot be helped by another fabric:
    // needing 2 and having 1 gives -1 at once.
    if (reusable < needed) {
      dprintfx(D_FULLDEBUG, "\tNo need to try next fabric.\n");
      dprintfx(D_ALLOC, "schedule_by_task_geometry: Exiting(%d)\n", 3);
      return -1;
    }
  }
  dprintfx(D_ALLOC, "schedule_by_task_geometry: Exiting(%d)\n", 4);
  // Every node has enough reusable machines, yet the rows were not all placed, so the caller is
  // told to try the next fabric.
  return 1;
}
