// The backfill machine search for one step where the time line stands (the current virtual
// space and the step's interference window): a coscheduled group member by member, each
// step's quick refusals, its tries over the networks with the allocator its placement asks
// for, and the allocation of whole node instances on the machines of the server path
// (schedule_by_nodes). Every refusal leaves its line in SchedulingReasons; the job query
// shows them.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/AllocatorFrame.h"
#include "cm/sched/Machine_Allocation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/RSetReq.h"
#include "lib/model/Reservation.h"
#include "lib/model/StepScheduleResult.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/TextUtil.h"

using namespace allocframe;

namespace {

constexpr uint64_t D_AR = 0x100000000ULL;
constexpr int kNotShared = 3;

// Held by its maker only, and holding nothing: as a new allocation is but for its machine.
bool asNew(Machine_Allocation* a) {
  // The checks may have written to the allocation or taken a reference on it, and reuse for
  // another machine would carry that over. A field that the checks start to fill has to be tested
  // here too. The machine pointer is left out because it is set again before each use.
  return a->display_ref() == 1 && a->num_tasks == 1 && a->preference_level == 0 && a->tasks_placed == 0 &&
         a->cpu_usages.empty() && a->adp_usages.empty() && a->adapterAllocationCount() == 0;
}

}  // namespace

// --- A. A step and its coscheduled group ---

Accumulator* Hard::schedule_step(cmStep* step, int mode) {
  static const char* const fn = "virtual Accumulator* Hard::schedule_step(cmStep*, int)";
  VirtualSpaceTable* vs = virtual_spaces();
  // calculateInterfereTime moves the end of the window to suit the step it is given. The caller's
  // value is put back on the way out, whether the search succeeds or not.
  const int savedLast = vs->last;
  // A step on its own needs no virtual bookkeeping: one search, and the result goes straight to
  // the caller. Mode 1 leaves the window untouched.
  if (!step->isCoscheduled() || step->job == nullptr) {
    if (mode != 1) calculateInterfereTime(step, 0);
    Accumulator* acc = do_schedule_step(step, mode);
    if (mode != 1) vs->last = savedLast;
    return acc;
  }
  // Each member is searched on what the members before it left; all of it is given back.
  const auto method = step->state == Step::PREEMPTED ? SUSPEND : TERMINATE;
  const bool idle = step->state == Step::IDLE;
  // The members are gathered before the search, so that the loop can tell by index which one is
  // last.
  std::vector<cmStep*> members;
  UiLink<Step>* link = nullptr;
  for (Step* s = step->job->getFirstCoscheduleStep(link); s; s = step->job->getNextCoscheduleStep(link))
    if (auto* c = dynamic_cast<cmStep*>(s)) members.push_back(c);
  Accumulator* first = nullptr;
  Accumulator* last = nullptr;
  std::vector<cmStep*> planned;
  bool failed = false;
  for (size_t k = 0; k < members.size(); ++k) {
    cmStep* s = members[k];
    dprintfx(D_FULLDEBUG, "schedule_step: looking at coschedule step %s\n", s->id().data());
    // The step passed in is not locked here, so its lock is left to the caller; locking it again
    // could block this thread on itself. The other members are locked one at a time and released
    // before the next is taken.
    if (s != step) Step::writeLock(s, fn, __LINE__);
    if (mode != 1) calculateInterfereTime(s, 0);
    Accumulator* acc = do_schedule_step(s, mode);
    if (acc == nullptr) {
      if (s != step) Step::unlock(s, fn, __LINE__);
      dprintfx(D_FULLDEBUG, "schedule_step: coschedule step %s can not be scheduled\n", s->id().data());
      failed = true;
      break;
    }
    // The accumulators are chained in member order, so the caller can walk the group from the
    // first one through next.
    if (last) last->next = acc;
    else first = acc;
    last = acc;
    // What the last member takes matters to no later search, so it is not subtracted: in a group
    // of three the first two are.
    if (k + 1 < members.size()) {
      // An idle step has no machines yet, so the plan just found is put on it first; the tracker
      // calls below work from the step. A preempted step still has its placement.
      if (idle) virtual_assign_single_step(s, acc);
      PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
      PreemptResourcesTracker::decreaseVirtualResourcesBy(s, method, false);
      PreemptResourcesTracker::unlockMachinesOf(s);
      // Just the members whose resources were really subtracted are noted, so the give-back below
      // matches even when a later member fails.
      planned.push_back(s);
    }
    if (s != step) Step::unlock(s, fn, __LINE__);
  }
  // Runs on success as well as on failure: the search leaves no trace in the virtual resources,
  // and the result is carried by the accumulators alone.
  for (cmStep* s : planned) {
    if (s != step) Step::writeLock(s, fn, __LINE__);
    // The window still belongs to the member searched last. It is set for this member before its
    // resources go back, since members can differ in how far they reach.
    if (mode != 1) vs->last = computeLastInterferingVirtualSpace(s);
    PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
    PreemptResourcesTracker::increaseVirtualResourcesBy(s, method, false);
    PreemptResourcesTracker::unlockMachinesOf(s);
    // Must follow the increase, which still needs the planned machines on the step.
    if (idle) virtual_unassign_single_step(s);
    if (s != step) Step::unlock(s, fn, __LINE__);
  }
  // The group starts together or not at all, so plans already found are dropped and null is
  // returned. The reasons of single members give way to one for the whole group.
  if (failed) {
    SchedulingReasons::clear();
    SchedulingReasons::addReason(
        string("Not enough resources to start all job steps in the set of coscheduled job steps.\n"));
    delete first;
    first = nullptr;
  }
  vs->last = savedLast;
  return first;
}

// --- B. One step ---

bool Hard::stepWCLLessThanReservationDuration(cmStep* step, int mode) {
  if (mode == 1) return true;
  Reservation* r = firmReservation(step);
  // Without a reservation there is no end time to respect.
  if (r == nullptr) return true;
  const bool ok = step->willEndBy(r->endTime());
  // The reference that came with the reservation is given back before either return, so both
  // outcomes leave the count balanced.
  r->rel_ref("BTreeManager::find");
  if (ok) return true;
  const char* text = "Step end time is beyond its reservation's end time.\n";
  dprintfx(D_AR, "RES: Step %s: %s", step->id().data(), text);
  SchedulingReasons::addReason(string(text));
  return false;
}

// Returns the placement, which the caller then owns, or null when the step cannot be placed. The
// cheap refusals come first: the reservation's end, the number of idle machines, the global
// resources. After them one allocator, chosen by the step's placement keywords, is tried on one
// network after another, and what a failed try learned about the machines is handed to the next.
Accumulator* Hard::do_schedule_step(cmStep* step, int mode) {
  static const char* const fn = "Accumulator* Hard::do_schedule_step(cmStep*, int)";
  const char* id = step->id().data();
  VirtualSpaceTable* vs = virtual_spaces();
  if (step->state == Step::PREEMPTED) {
    // A preempted step resumes where it is, or not at all.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    // The requirements have to be set up before the test that reads them, and the machines stay
    // locked across both.
    PreemptResourcesTracker::initializeRequirementsOnResources(step, SUSPEND);
    const bool fits = do_test_schedule_with_requirements(step, SUSPEND);
    PreemptResourcesTracker::unlockMachinesOf(step);
    // The accumulator only says yes. It carries no machines, because the step goes back to those
    // it has.
    return fits ? new Accumulator(1) : nullptr;
  }
  if (!stepWCLLessThanReservationDuration(step, 0)) return nullptr;
  const std::vector<Node*> nodes = nodesOf(step);
  // A step that shares its nodes with nobody needs an idle machine per instance, so counting is
  // enough to refuse it early. Nodes with minimums 2 and 3 need 5; with 4 idle machines in the
  // current virtual space the step is refused, unless it may scale across.
  if (mode != 1 && step->stepVars().blocking == 0 && step->stepVars().nodeUsage == kNotShared) {
    int64_t needed = 0;
    for (Node* n : nodes) needed += n->minInstances;
    const int available = idle_machines.getVirtual(vs->current);
    if (available < needed && !scaleAcross(step)) {
      StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                    "idle machines", id, available, clampInt(needed));
      string text;
      dprintfToBuf(text, 3,
                   "Not enough %s to start step %s which specified \"node_usage = not_shared\", available = %d, "
                   "needed = %d\n",
                   "idle machines", id, available, clampInt(needed));
      SchedulingReasons::addReason(text);
      dprintfx(D_FULLDEBUG, "do_schedule_step: %s", text.data());
      return nullptr;
    }
  }
  // INT_MAX stands for no limit and stays in force when mode 1 skips the global resource check.
  int maxNodes = INT_MAX, maxTasks = INT_MAX;
  if (mode != 1 && globalResource_check(step, maxNodes, maxTasks)) return nullptr;
  // Read by schedule_by_nodes as its cap on tasks, so it has to be set before the allocator runs.
  // Global resources for 64 tasks and a step limit of 100 give 64.
  max_cluster_tasks_virtual = std::min(mode == 1 ? INT_MAX : maxTasks, step->max_cluster_tasks);

  const std::vector<int64_t> networks = networks_;
  dprintfx(D_FULLDEBUG, "schedule_step:: num_fabrics = %d.\n", static_cast<int>(networks.size()));
  // A step without a fabric requirement gets one try, and so does one whose first requirement asks
  // for all networks at once. Otherwise there is one try per network; with no networks known that
  // is none, the loop is skipped and the result is null.
  int tries = 1;
  if (step->requiresFabric()) {
    tries = static_cast<int>(networks.size());
    ContextList<AdapterReq>::cursor_t cursor = nullptr;
    AdapterReq* firstReq = step->nextAdapterReq(cursor);
    if (firstReq && firstReq->isAllNetworks() && tries > 1) tries = 1;
  }
  // Moves the starting network on by one per search, so that successive steps do not all begin
  // with the same one.
  fabric_rotation += 1;

  // One accumulator slot per node instance: the counts are the user's, summed in 64 bits and
  // bounded by what an allocation may hold.
  int64_t instances = 0;
  for (Node* n : nodes) instances += std::max(0, n->maxInstances);
  const int entries = static_cast<int>(std::max<size_t>(nodes.size(), 1));
  Accumulator* previous = nullptr;
  Accumulator* found = nullptr;
  for (int j = 0; j < tries && found == nullptr; ++j) {
    auto* acc = new Accumulator(entries);
    // The first try makes the bit sets that remember which machines were checked and which could
    // be used again; later tries inherit them.
    if (j == 0) {
      for (int n = 0; n < entries; ++n) {
        acc->checkHistory[n] = new BitVector(NumberOfBits);
        acc->reusable[n] = new BitVector(NumberOfBits);
      }
      acc->unusable = new BitVector(NumberOfBits);
    } else {
      if (previous == nullptr) ZQEXCEPT("do_schedule_step: no accumulator of the previous fabric for step %s.", id);
      for (int n = 0; n < entries; ++n) {
        dprintfx(D_FULLDEBUG, "%s: inherit machine resource check state for Node %d: checkHistory[%d], reusable[%d]\n",
                 fn, n, n, n);
        // The sets are moved, not copied. Clearing the old pointers leaves one accumulator
        // referring to them when previous is deleted below.
        acc->checkHistory[n] = previous->checkHistory[n];
        acc->reusable[n] = previous->reusable[n];
        previous->checkHistory[n] = nullptr;
        previous->reusable[n] = nullptr;
      }
      dprintfx(D_FULLDEBUG, "%s: inherit machine resource check state: unusable[%d]\n", fn, j);
      acc->unusable = previous->unusable;
      previous->unusable = nullptr;
      delete previous;
      previous = nullptr;
    }
    const uint64_t t = static_cast<uint64_t>(tries);
    // With a rotation of 5 and 3 networks the tries use positions 2, 0 and 1, so each network
    // comes up once. With a single try the remainder is 0 and the first network is taken. An empty
    // list is caught before the index is formed.
    const int64_t fabric = networks.empty() ? 0 : networks[static_cast<size_t>((fabric_rotation + j) % t)];
    acc->fabric = fabric;
    dprintfx(D_FULLDEBUG, "Attempting fabric number %llu [%d] for step %s.\n", static_cast<unsigned long long>(fabric),
             j, id);
    int rc;
    const char* routine;
    const int blocking = step->stepVars().blocking;
    // The order of the branches decides when several keywords are set: blocking wins over a host
    // list, and a host list over task geometry. A step with blocking 4 and a host list goes to
    // schedule_by_blocking.
    if (step->hostList.size() == 0 && step->taskGeometryCount() == 0 && blocking == 0) {
      routine = "schedule_by_nodes";
      rc = schedule_by_nodes(step, acc, fabric, mode);
    } else if (blocking != 0 && blocking != 1) {
      routine = "schedule_by_blocking";
      rc = schedule_by_blocking(step, acc, fabric, mode);
    } else if (blocking == 1) {
      routine = "schedule_by_packing";
      rc = schedule_by_packing(step, acc, fabric, mode);
    } else if (step->hostList.size() > 0) {
      routine = "schedule_by_hostlist";
      rc = schedule_by_hostlist(step, acc, fabric, mode);
    } else {
      routine = "schedule_by_task_geometry";
      rc = schedule_by_task_geometry(step, acc, fabric, mode);
    }
    dprintfx(D_FULLDEBUG, "%s: %s returns %d.\n", fn, routine, rc);
    // The allocators answer 0 for a complete placement and 1 when another network may still help;
    // other values end the search.
    if (rc == 0) {
      found = acc;
      break;
    }
    dprintfx(D_FULLDEBUG, "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n", fn, id,
             vs->current, acc->task_count);
    // A step that may scale across machines of several clusters can use a partial placement,
    // provided it holds at least one task.
    if (scaleAcross(step) && acc->task_count > 0) {
      found = acc;
      break;
    }
    // Set before the break, so that the last failed accumulator is freed after the loop. An
    // accumulator that was found does not get here and stays alive for the caller.
    previous = acc;
    if (rc != 1) break;
  }
  (void)instances;
  delete previous;
  if (found) {
    if (mode == 1)
      dprintfx(D_AR, "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n",
               id);
    else if (vs->current != 0)
      dprintfx(D_NEGOTIATE, "Step %s can start in FUTURE, V%d..%d\n", id, vs->current, vs->last);
    else {
      dprintfx(D_NEGOTIATE, "Step %s can start NOW, virtual space V%d..%d\n", id, vs->current, vs->last);
      // Old messages explain why the step was waiting. They go when it can start now; a start in a
      // later virtual space keeps them.
      step->setMessages("");
    }
  }
  return found;
}

// --- Whole node instances ---

int Hard::schedule_by_nodes(cmStep* step, Accumulator* acc, int64_t fabric, int whatfor) {
  static const char* const fn = "int Hard::schedule_by_nodes(cmStep*, Accumulator*, uint64_t, int)";
  (void)fabric;
  dprintfx(D_ALLOC, "schedule_by_nodes: Entered\n");
  const char* id = step->id().data();
  // A Grallix step runs its script on a machine like a serial step; a complete placement then
  // gets its partition (below).
  const bool grallix = step->jobType == Step::JOB_GRALLIX;
  const std::vector<Node*> nodes = nodesOf(step);
  // Keeps n within both the node list and the per-node arrays of the accumulator.
  const int N = std::min(static_cast<int>(nodes.size()), acc->entries);
  int64_t sumMax = 0, sumMin = 0;
  for (int n = 0; n < N; ++n) {
    sumMax += std::max(0, nodes[static_cast<size_t>(n)]->maxInstances);
    sumMin += std::max(0, nodes[static_cast<size_t>(n)]->minInstances);
  }
  // A class with this flag takes one instance out of the total for a master machine: a maximum of
  // 8 gives master 1 and worker 7.
  const bool needsMaster = step->class_rec && (step->class_rec->class_flags & ClassRec::FIRST_NODE_SPECIAL);
  acc->master = needsMaster ? 1 : 0;
  acc->worker = clampInt(sumMax - (needsMaster ? 1 : 0));

  // The machines the map allows for any node.
  BitVector supply(NumberOfBits);
  for (int n = 0; n < N && n < static_cast<int>(step->step_vector.size()); ++n)
    if (BitVector* v = step->step_vector[static_cast<size_t>(n)])
      for (int i = v->firstOne(); i >= 0 && i < supply.size(); i = v->firstOne(i + 1)) supply.set(i);
  // The union counts a machine once even if several nodes allow it. Each machine gives at most one
  // instance, so fewer machines than the summed minimums cannot be enough.
  const int count = ones(&supply);
  if (count < sumMin) {
    StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                                  "machines", id, count, clampInt(sumMin));
    string text;
    dprintfToBuf(text, 3, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id, count,
                 clampInt(sumMin));
    SchedulingReasons::addReason(text);
    dprintfx(D_NEGOTIATE, "schedule_by_nodes: %s", text.data());
    // The map was not built from the fabric tried here, so -1 keeps the caller from trying another
    // one. The number in the exit traces tells the exits apart; it is not the return value.
    if (!scaleAcross(step)) {
      dprintfx(D_ALLOC, "schedule_by_nodes: Exiting(%d)\n", 1);
      return -1;
    }
  }

  Reservation* bound = firmReservation(step);
  // A reservation of Grallix resources holds a partition, not machines: the step's machine is
  // not bound to it.
  Reservation* boundMachines = bound;
  if (bound && static_cast<cmReservation*>(bound)->getReservationGxPartition()) boundMachines = nullptr;
  const std::vector<cmMachine*> order = machineOrder();
  Node* first = N > 0 ? nodes[0] : nullptr;
  // Preferences are taken from the first node alone and apply to the machines of all nodes.
  const bool prefs = first && first->preferences.length() > 0;
  McmReq mcm;
  parseMcmOptions(step->stepVars().rare.view().mcmAffinity.data(), mcm);
  const bool affinityPref = mcm.memAffinity == McmReq::MEM_PREF || mcm.adpAffinity == McmReq::SNI_PREF;
  const bool traced = dprintf_flag_is_set(D_NEGOTIATE);
  const int cap = max_cluster_tasks_virtual;
  // Counts the nodes whose runlist is still below its maximum; the search is complete when it
  // reaches 0 with the master placed.
  int nodesToFill = N;
  bool complete = false, stop = false;
  // A refused machine's allocation that the checks left as new serves the next machine: a
  // refused search would make and free one per machine.
  Machine_Allocation* spare = nullptr;
  for (int pass = 0; pass < 2 && !stop; ++pass) {
    for (cmMachine* m : order) {
      if (stop) break;
      // Pass 0 takes the machines with virtually preempted steps, pass 1 the others, so machines
      // already being cleared are used before the rest.
      if ((m->virtually_preempted_steps != 0) != (pass == 0)) continue;
      const bool exclusive = m->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE) != 0;
      // Only machines the map allows, and only while the step still needs what they give.
      if (!supply.test(m->machine_index)) continue;
      // A machine reserved for masters is looked at while the master is missing, an ordinary one
      // while workers are. Both tests come before the lock, so skipped machines cost little.
      if (exclusive ? acc->master == 0 : acc->worker <= 0) continue;
      // Held for the whole look at this machine. The breaks below leave just the loop over the
      // nodes and reach the unlock at its end; the continue after the reservation test has to
      // unlock by itself.
      m->readLock(fn);
      const char* name = m->name().data();
      StepScheduleResult::setupMachineScheduleResult(name);
      if (traced)
        dprintfx(D_NEGOTIATE, "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                 id, name, acc->master, acc->worker, m->virtually_preempted_steps);
      if (overlapsReservation(m, "schedule_by_nodes", id, whatfor)) {
        m->unlock(fn);
        continue;
      }
      for (int n = 0; n < N; ++n) {
        Node* node = nodes[static_cast<size_t>(n)];
        UiList<Machine_Allocation>& run = acc->runlist[static_cast<size_t>(n)];
        if (run.count >= node->maxInstances) {
          if (traced) dprintfx(D_NEGOTIATE, "schedule_by_nodes: runlist %d = max instance %d, skip\n", n, node->maxInstances);
          continue;
        }
        // The master belongs to the first node.
        if (exclusive && n != 0) continue;
        if (!inMap(step, n, m)) continue;
        // Uses what earlier nodes and fabrics found out: -2 rules the machine out for the
        // remaining nodes too, -1 for this node, and 1 is passed on to check_resources.
        const int r = reuse_check(step, acc, n, m);
        if (r == -2) break;
        if (r == -1) continue;
        if (outsideReservation(boundMachines, m, "schedule_by_nodes")) continue;
        if (traced) dprintfx(D_NEGOTIATE, "Machine %d is in [%d] bit map for step %s\n", m->machine_index, n, id);
        const int per = node->initiatorCount(0);
        const int64_t t = int64_t(acc->task_count) + per;
        // With a cap of 10, 8 tasks placed and 4 per instance the sum is 12. If the node's
        // instance count may vary, the search stops and the lists gathered so far are judged
        // below; if it is fixed, this machine is not used for the node.
        if (t > cap) {
          if (node->minInstances != node->maxInstances) {
            stop = true;
            break;
          }
          dprintfx(D_RES_SCHED, "Hard::schedule_by_nodes: assigned_tasks(%lld) exceeded max_cluster_tasks_virtual(%d).",
                   static_cast<long long>(t), cap);
          if (scaleAcross(step)) {
            dprintfx(D_RES_SCHED | D_NOHEADER, " Try next type of node for scale-across step.\n");
            continue;
          }
          // Not expected of an ordinary step (its minimum fits the cap): the machine is refused.
          dprintfx(D_RES_SCHED | D_NOHEADER, " Break.\n");
          break;
        }
        // Taking the spare hands its single reference to alloc, so spare is cleared to keep one
        // owner.
        Machine_Allocation* alloc = spare;
        spare = nullptr;
        if (alloc == nullptr) {
          alloc = new Machine_Allocation;
          alloc->get_ref(fn);
        }
        alloc->machine = m;
        const int c = whatfor == 1 ? 0 : check_resources(node, alloc, r == 1);
        // Result 1 refuses the machine now but still marks it reusable for this node. These marks
        // decide at the end whether another fabric is worth a try.
        if (c == 0 || c == 1) {
          if (traced) dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", name, id);
          // The set grows to cover the machine's index, so index 600 needs at least 601 bits.
          Accumulator::sized(acc->reusable[n], std::max(NumberOfBits, m->machine_index + 1))->set(m->machine_index);
        }
        if (c != 0) {
          StepScheduleResult::storeMachineTasksMet(0);
          if (asNew(alloc))
            spare = alloc;
          else
            alloc->rel_ref(fn);
          // With -2 the machine is noted as unusable for the whole step and the other nodes are
          // not asked. After other refusals the next node may still take it.
          if (c == -2) {
            Accumulator::sized(acc->unusable, std::max(NumberOfBits, m->machine_index + 1))->set(m->machine_index);
            break;
          }
          continue;
        }
        if (traced)
          dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->machine_index,
                   id, n, acc->master, acc->worker);
        int prefer = 1;
        if (prefs || affinityPref) {
          if (prefs) prefer = preferred(step, first, m);
          // A level of -1 still counts as preferred; from -2 down the machine is kept for second
          // choice.
          if (affinityPref && alloc->preference_level < -1) {
            dprintfx(D_NEGOTIATE, "AFNT: Step %s can use this node only as a non preferred machine with pref level %d\n",
                     id, alloc->preference_level);
            prefer = 0;
          }
        }
        if (!prefer && !exclusive) {
          // Put aside without touching the task or worker counts. The loop goes on, so the machine
          // can be listed for several nodes. A master machine skips this list whatever its
          // preference.
          acc->non_pref_list[static_cast<size_t>(n)].insert_last(alloc);
          continue;
        }
        if (exclusive) {
          // The master goes to the head of the first node's runlist, the workers to the tail.
          run.insert_first(alloc);
          acc->master -= 1;
        } else {
          run.insert_last(alloc);
          acc->task_count = clampInt(int64_t(acc->task_count) + per);
          acc->worker -= 1;
        }
        // Only nodes before n can have listed this machine as second choice in this loop. It is
        // taken off their lists so that it cannot be used twice.
        for (int k = 0; k < n; ++k) Accumulator::dropMachine(acc->non_pref_list[static_cast<size_t>(k)], m);
        if (run.count >= node->maxInstances) nodesToFill -= 1;
        if (nodesToFill <= 0 && acc->master == 0) {
          complete = true;
          stop = true;
        }
        // The machine has given its one instance, so later nodes must not get it.
        break;
      }
      m->unlock(fn);
    }
  }
  if (spare) spare->rel_ref(fn);
  // The maximums were not reached, but the minimums may be enough. With preferences the machines
  // put aside can be brought in; without them the runlists alone are judged. A missing master
  // rules both out.
  if (!complete && acc->master == 0 && N > 0) {
    if (prefs || affinityPref) {
      dprintfx(D_AR, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n", id, whatfor);
      complete = preference_nodes(step, acc, whatfor) == 0;
    } else {
      complete = minimum_nodes(step, acc) == 0;
    }
  }
  // Releases bound and not boundMachines, which is null when the reservation holds a partition.
  releaseReservation(bound);
  bool partitionRefused = false;
  if (complete && grallix) {
    // Asked for after the machines are settled; a refusal here turns a complete placement back
    // into a failure.
    complete = schedule_by_nodes_grallix(step, acc, whatfor) == 0;
    partitionRefused = !complete;
  }
  if (complete) {
    dprintfx(D_ALLOC, "schedule_by_nodes: Exiting(%d)\n", 0);
    return 0;
  }
  int available = 0;
  for (int n = 0; n < N; ++n) available += acc->runlist[static_cast<size_t>(n)].count;
  StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                "machines", id, available, clampInt(sumMin));
  // No other fabric gives the step a partition; the search left its own reasons.
  if (partitionRefused) {
    dprintfx(D_ALLOC, "schedule_by_nodes: Exiting(%d)\n", 5);
    return -1;
  }
  string text;
  dprintfToBuf(text, 3, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id, available,
               clampInt(sumMin));
  SchedulingReasons::addReason(text);
  dprintfx(D_NEGOTIATE, "Hard::schedule_by_nodes: %s", text.data());
  if (N == 0) {
    dprintfx(D_ALLOC, "schedule_by_nodes: Exiting(%d)\n", 2);
    return 1;
  }
  for (int n = 0; n < N; ++n) {
    const int reusable = ones(acc->reusable[n]);
    const int needed = nodes[static_cast<size_t>(n)]->minInstances;
    dprintfx(D_FULLDEBUG, "by_nodes: Node %d has %d reusable machines, requires %d as minimal.\n", n, reusable, needed);
    // With 3 reusable machines and a minimum of 4 no other fabric can fill this node, so -1 ends
    // the tries. If the marks suffice for each node, the 1 below lets the next fabric be tried.
    if (reusable < needed) {
      dprintfx(D_FULLDEBUG, "\tNo need to try next fabric.\n");
      dprintfx(D_ALLOC, "schedule_by_nodes: Exiting(%d)\n", 3);
      return -1;
    }
  }
  dprintfx(D_ALLOC, "schedule_by_nodes: Exiting(%d)\n", 4);
  return 1;
}
