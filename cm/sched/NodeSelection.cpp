// The helpers with which the backfill scheduler's selection routines fill an accumulator for
// one step: the memory of the machines tried (checked, reusable, unusable), the placement of
// a machine into the rows of a task-geometry step (taken in the step's geometry order, a
// first-node class's row 0 reserved for the master), and the passes that draw on the
// machines kept aside when the preferred ones run short.
//
// Every index that comes from the step (its geometry order, the rows it names, the machine
// numbers its vector map qualified) is checked against its array: a machine numbered after
// the step's map was built qualifies for no row.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/machine/UserExpr.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextExprContext.h"

namespace {

// A node's place in this vector is the number that geometry_order yields and by which run lists,
// slots and parked lists are indexed, so the link order must not be rearranged. The pointers are
// borrowed from the step.
std::vector<Node*> nodesOf(cmStep* step) {
  std::vector<Node*> out;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) out.push_back(n);
  return out;
}

// A step without a class record counts as having no reserved master row.
bool firstNodeOption(cmStep* step) {
  return step->class_rec && (step->class_rec->class_flags & ClassRec::FIRST_NODE_SPECIAL);
}

bool masterExclusive(cmMachine* m) { return m->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE) != 0; }

// A master-node-exclusive machine serves entry 0 only; any other serves entry 0 only when
// the class keeps no row for a master.
bool meetsMasterRule(cmMachine* m, int n, bool firstNode) {
  // In a first-node class row 0 is therefore left to exclusive machines alone: a plain machine is
  // refused at n = 0 and accepted from n = 1 on.
  if (masterExclusive(m)) return n == 0;
  return n != 0 || !firstNode;
}

// The node entry of a geometry position, -1 when the position or the entry is out of range.
int entryAt(cmStep* step, Accumulator* acc, int seq, int nodes) {
  if (seq < 0 || seq >= static_cast<int>(step->geometry_order.size())) return -1;
  const int n = step->geometry_order[static_cast<size_t>(seq)];
  // The entry indexes both the step's node vector and the accumulator's per-row arrays, so it must
  // lie below both sizes: with 4 nodes but 3 entries, entry 3 is refused.
  return n >= 0 && n < nodes && n < acc->entries ? n : -1;
}

// The first position at which the machine qualifies; INT_MAX when the map knows it not.
int qualifiedFrom(cmStep* step, cmMachine* m) {
  const int i = m->machine_index;
  if (i < 0 || i >= static_cast<int>(step->node_qualified.size())) return INT_MAX;
  const int q = step->node_qualified[static_cast<size_t>(i)];
  // A negative mark becomes INT_MAX so that the caller's test seq < qualified turns down every
  // position. A mark of 2 turns down positions 0 and 1 and admits the machine from 2 on.
  return q < 0 ? INT_MAX : q;
}

int firstSeqOf(Accumulator* acc, int index) {
  const SimpleVector<int>& seqs = acc->first_seq;
  // INT_MAX for an index outside the array keeps the machine from being chosen, since
  // preference_nodes_for_tg skips a parked machine whose first position lies after the current
  // one.
  return index >= 0 && index < seqs.size() ? seqs[index] : INT_MAX;
}

void setFirstSeq(Accumulator* acc, int index, int seq) {
  if (index >= 0) acc->first_seq[index] = seq;
}



int addTasks(int a, int b) {
  // The sum is formed in 64 bits and held at INT_MAX, so a huge task count stays huge instead of
  // wrapping to a negative one that would pass the task limit in preference_nodes.
  const int64_t s = int64_t(a) + int64_t(b);
  return s > INT_MAX ? INT_MAX : static_cast<int>(s);
}

}  // namespace

// Evaluates the first node's PREFERENCES against the machine, the step and, when there is one, its
// job. An expression that cannot be evaluated yet counts as not preferred, which parks the machine
// rather than rejecting it. The expression cache is made on first use and dropped by
// do_dispatching_post_process, so it lasts for one cycle.
int Hard::preferred(cmStep* step, Node* first, cmMachine* m) {
  if (!preference_exprs_) preference_exprs_ = std::make_unique<UserExprCache>();
  ContextExprContext machine(m), stepVars(step), job(step->job);
  int prefer = 1;
  if (preference_exprs_->evaluateBool(first->preferences, &prefer, &machine, &stepVars, step->job ? &job : nullptr) !=
      0) {
    dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", step->id().data());
    prefer = 0;
  }
  dprintfx(D_NEGOTIATE, "Step %s has preferences %s, prefer = %d \n", step->id().data(),
           userStatementText("PREFERENCES", first->preferences.data()).data(), prefer);
  return prefer;
}

// Answers -2 when the machine is unusable for the whole step, -1 when this row has already turned
// it down or n is out of range, 1 when it was checked and found reusable, and 0 on a first look. A
// first look also sets the checked bit, so asking again gives -1 unless the caller has marked the
// machine reusable in between.
int Hard::reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* m) {
  if (n < 0 || n >= acc->entries) return -1;
  const int index = m->machine_index;
  // Bits count from 0, so machine index 70 needs at least 71 of them. A machine numbered past
  // NumberOfBits makes the sets larger.
  const int bits = std::max(NumberOfBits, index + 1);
  BitVector* unusable = Accumulator::sized(acc->unusable, bits);
  BitVector* checked = Accumulator::sized(acc->checkHistory[n], bits);
  BitVector* reusable = Accumulator::sized(acc->reusable[n], bits);
  auto mark = [index](BitVector* v) { return v->test(index) ? 'X' : '-'; };
  dprintfx(D_FULLDEBUG,
           "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for step %s\n",
           index, m->name().data(), n, n, mark(unusable), mark(checked), mark(reusable), step->id().data());
  if (unusable->test(index)) return -2;
  if (checked->test(index)) return reusable->test(index) ? 1 : -1;
  checked->set(index);
  dprintfx(D_NEGOTIATE, "Machine %s is marked checked for step %s\n", m->name().data(), step->id().data());
  return 0;
}

// Tries the machine on the step's rows in geometry order and stops at the first that accepts it:
// it is then placed in the run list, parked as not preferred, or queued in slots for later rows.
// Returns 1 once the step is complete; nodes_to_go is counted down in the caller's variable, also
// by move_top_row_down.
int Hard::check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* m, int& nodes_to_go, int mode) {
  const char* id = step->id().data();
  const char* name = m->name().data();
  const int index = m->machine_index;
  dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, top row %d\n", name, id, acc->top_row);
  const std::vector<Node*> nodes = nodesOf(step);
  const int N = static_cast<int>(nodes.size());
  Node* first = N > 0 ? nodes[0] : nullptr;
  const bool prefs = first && first->preferences.length() > 0;
  // Without preferences this stays 0, which is harmless because every later test of it also asks
  // whether the step has preferences at all.
  const int prefer = prefs ? preferred(step, first, m) : 0;
  const bool firstNode = firstNodeOption(step);
  const bool exclusive = masterExclusive(m);
  int result = 0;
  for (int seq = 0; seq < N; ++seq) {
    const int n = entryAt(step, acc, seq, N);
    if (n < 0) continue;
    Node* node = nodes[static_cast<size_t>(n)];
    UiList<Machine_Allocation>& run = acc->runlist[static_cast<size_t>(n)];
    // Tested before reuse_check, so that a full row does not use up the machine's first look at
    // it.
    if (run.count >= node->maxInstances) {
      dprintfx(D_NEGOTIATE, "Check_all_nodes: Runlist for n %d = max instance %d\n", n, node->maxInstances);
      continue;
    }
    if (!meetsMasterRule(m, n, firstNode)) continue;
    const int qualified = qualifiedFrom(step, m);
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", name, id,
             qualified == INT_MAX ? -1 : qualified, seq);
    if (seq < qualified) continue;
    const int r = reuse_check(step, acc, n, m);
    // An unusable machine ends the whole walk, while -1 concerns this row only and the next
    // position is still tried.
    if (r == -2) break;
    if (r == -1) continue;
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n", index, n, id,
             seq);
    auto* alloc = new Machine_Allocation;
    alloc->machine = m;
    alloc->get_ref("Hard::check_all_nodes");
    // Mode 1 skips the resource check and takes the machine as fitting. Otherwise 0 means it fits
    // now, 1 that it is only marked reusable for this row, -2 that it is unusable for the step,
    // and anything else that this row alone refuses it.
    const int c = mode == 1 ? 0 : check_resources(node, alloc, r == 1);
    if (c == -2) {
      alloc->rel_ref("Hard::check_all_nodes");
      // The set is used directly here because reuse_check has just sized it for this index.
      acc->unusable->set(index);
      break;
    }
    if (c != 0 && c != 1) {
      alloc->rel_ref("Hard::check_all_nodes");
      continue;
    }
    // Marked for the row's own node: reuse_check asks that node's set on the next fabric.
    dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", name, id);
    Accumulator::sized(acc->reusable[n], std::max(NumberOfBits, index + 1))->set(index);
    if (c == 1) {
      alloc->rel_ref("Hard::check_all_nodes");
      continue;
    }
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
             index, id, n, acc->master, acc->worker, seq);
    // Workers fill the rows in geometry order, so only a machine fitting the top row can be placed
    // at once. An exclusive machine goes to row 0 wherever the top row stands, and its preference
    // is not asked.
    if (seq == acc->top_row || exclusive) {
      if (!prefs || exclusive || prefer != 0) {
        nodes_to_go -= 1;
        // The run list takes the allocation's reference over.
        if (exclusive) {
          run.insert_first(alloc);
          // A master touches neither the worker count, the task count nor the top row; those
          // follow the workers alone.
          if (acc->master > 0) acc->master -= 1;
        } else {
          run.insert_last(alloc);
          acc->task_count = addTasks(acc->task_count, node->initiatorCount(0));
          acc->worker -= 1;
          acc->top_row = seq + 1;
        }
        // A placed machine must not be drawn again from an earlier entry's parked list: for n = 2
        // lists 0 and 1 are cleared of it, for n = 0 none.
        for (int k = 0; k < n; ++k) Accumulator::dropMachine(acc->non_pref_list[static_cast<size_t>(k)], m);
        if (acc->master == 0 && nodes_to_go == 0)
          result = 1;
        else if (!exclusive)
          result = move_top_row_down(step, acc, nodes_to_go);
      } else {
        // The parked list keeps the allocation's reference. nodes_to_go and the top row stay as
        // they are, so a preferred machine can still take the row; the recorded position bars this
        // one from earlier rows later.
        acc->non_pref_list[0].insert_last(alloc);
        setFirstSeq(acc, index, seq);
        dprintfx(D_NEGOTIATE,
                 "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list size "
                 "%d\n",
                 id, name, seq, acc->non_pref_list[0].count);
      }
    } else {
      process_secondary_nodes(step, acc, alloc, prefer, seq);
      // Each slot took a reference of its own, so the one from creation is given up here.
      alloc->rel_ref("Hard::check_all_nodes");
    }
    break;
  }
  return result;
}

// Queues the allocation as a candidate for the rows from seq on, up to and including the first row
// that had no key 0 candidate yet. If position 1 already has one and position 2 has none, the
// machine waits in both and the walk ends. A first-node class's row 0 is passed over.
int Hard::process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* alloc, int prefer, int seq) {
  const char* id = step->id().data();
  dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n", id,
           acc->master, acc->worker, seq, acc->top_row, prefer);
  const int N = static_cast<int>(nodesOf(step).size());
  const bool firstNode = firstNodeOption(step);
  for (int a = seq; a < N; ++a) {
    const int n = entryAt(step, acc, a, N);
    if (n < 0 || (firstNode && n == 0)) continue;
    alloc->get_ref("Hard::process_secondary_nodes");
    auto* slot = new Slot;
    slot->machine = alloc->machine;
    slot->machine_index = alloc->machine ? alloc->machine->machine_index : -1;
    slot->key = 0;
    slot->preference = prefer;
    slot->allocation = alloc;
    Slot*& head = acc->slots[static_cast<size_t>(n)];
    // Read before the insertion, which may replace the head.
    const bool opened = head == nullptr || head->key != 0;
    slot->order_insert(&head);
    acc->num_slot[static_cast<size_t>(n)] += 1;
    // The bound is the number of positions from the top row to this one, both included: a = 3 with
    // top row 1 allows 3. What is trimmed is taken off num_slot, so the count keeps matching the
    // list.
    const int trimmed = Slot::within_bound(&head, a - acc->top_row + 1);
    acc->num_slot[static_cast<size_t>(n)] -= trimmed;
    dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", id, n,
             trimmed, acc->num_slot[static_cast<size_t>(n)], a + 1, acc->top_row);
    if (opened) break;
  }
  return 0;
}

// Fills consecutive rows from their slot heads after the top row has advanced, stopping at the
// first row without a key 0 candidate, so no gap is left behind the top row. Returns 1 when the
// last missing node is placed and no master is outstanding.
int Hard::move_top_row_down(cmStep* step, Accumulator* acc, int& nodes_to_go) {
  const char* id = step->id().data();
  dprintfx(D_NEGOTIATE, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", id, acc->master, acc->worker,
           acc->top_row);
  const std::vector<Node*> nodes = nodesOf(step);
  const int N = static_cast<int>(nodes.size());
  const bool prefs = N > 0 && nodes[0]->preferences.length() > 0;
  const bool firstNode = firstNodeOption(step);
  int result = 0;
  for (int a = acc->top_row; a < N; ++a) {
    const int n = entryAt(step, acc, a, N);
    if (n < 0) break;
    if (firstNode && n == 0) {
      // The master's row is stepped over without counting as a placed worker.
      acc->top_row = a + 1;
      continue;
    }
    Slot* head = acc->slots[static_cast<size_t>(n)];
    if (head == nullptr || head->key != 0 || head->allocation == nullptr) break;
    Machine_Allocation* alloc = head->allocation;
    // The slot is only read and keeps its own reference, so the list that receives the allocation
    // needs another.
    alloc->get_ref("Hard::move_top_row_down");
    if (prefs && head->preference == 0) {
      acc->non_pref_list[0].insert_last(alloc);
      setFirstSeq(acc, head->machine_index, a);
      dprintfx(D_NEGOTIATE,
               "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size %d, more "
               "%d, m %d\n",
               id, head->machine ? head->machine->name().data() : "", acc->non_pref_list[0].count, a, n);
      break;
    }
    acc->runlist[static_cast<size_t>(n)].insert_last(alloc);
    acc->task_count = addTasks(acc->task_count, nodes[static_cast<size_t>(n)]->initiatorCount(0));
    // The loop starts at the top row and moves with it, so adding 1 equals a + 1 here: after
    // filling position 2 the top row is 3.
    acc->top_row += 1;
    acc->worker -= 1;
    nodes_to_go -= 1;
    dprintfx(D_NEGOTIATE,
             "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, more "
             "%d, top row %d\n",
             id, n, acc->master, acc->worker, nodes_to_go, a, acc->top_row);
    if (acc->master == 0 && nodes_to_go == 0) {
      result = 1;
      break;
    }
  }
  return result;
}

// Brings a geometry step's rows to their minimum, first from slots, then from parked machines,
// when preferred ones ran short. Each position gets at most one machine per call. Returns 0 only
// if nodes_to_go, one per row, reaches 0; on -1 the machines already moved stay in the run lists.
int Hard::preference_nodes_for_tg(cmStep* step, Accumulator* acc) {
  const char* id = step->id().data();
  const std::vector<Node*> nodes = nodesOf(step);
  const int N = static_cast<int>(nodes.size());
  int nodes_to_go = N;
  bool useSlots = true;
  dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id, nodes_to_go);
  UiList<Machine_Allocation>& parked = acc->non_pref_list[0];
  for (int seq = 0; seq < N && nodes_to_go > 0; ++seq) {
    const int n = entryAt(step, acc, seq, N);
    if (n < 0) continue;
    Node* node = nodes[static_cast<size_t>(n)];
    UiList<Machine_Allocation>& run = acc->runlist[static_cast<size_t>(n)];
    if (run.count < node->minInstances) {
      dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
               id, seq, n, nodes_to_go, parked.count);
      Slot* head = acc->slots[static_cast<size_t>(n)];
      if (useSlots && head && head->key == 0 && head->allocation) {
        head->allocation->get_ref("Hard::preference_nodes_for_tg");
        run.insert_last(head->allocation);
        acc->task_count = addTasks(acc->task_count, node->initiatorCount(0));
        acc->worker -= 1;
        if (run.count >= node->minInstances) nodes_to_go -= 1;
        dprintfx(D_NEGOTIATE, "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
                 id, n, acc->worker, nodes_to_go);
        continue;
      }
      if (parked.count == 0) break;
      int i = 0;
      UiLink<Machine_Allocation>* at = nullptr;
      for (Machine_Allocation* a = parked.next(at); a; a = parked.next(at), ++i) {
        dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", id, parked.count, i,
                 a->machine ? a->machine->name().data() : "");
        // A parked machine serves its recorded position or a later one: one recorded at 3 is
        // skipped for row position 1 but may fill 4.
        if (a->machine == nullptr || firstSeqOf(acc, a->machine->machine_index) > seq) continue;
        // Moved: the parked list's reference goes with it.
        parked.delete_next(at);
        run.insert_last(a);
        acc->task_count = addTasks(acc->task_count, node->initiatorCount(0));
        acc->worker -= 1;
        break;
      }
    }
    if (run.count >= node->minInstances)
      nodes_to_go -= 1;
    else
      useSlots = false;
  }
  return nodes_to_go == 0 ? 0 : -1;
}

// Completes the entries from their own parked lists in two passes: first every entry to its
// minimum, then, only if all got there, each towards its maximum. A failure returns -1 with the
// first pass's machines still in the run lists.
int Hard::preference_nodes(cmStep* step, Accumulator* acc, int limit) {
  const char* id = step->id().data();
  const std::vector<Node*> nodes = nodesOf(step);
  const int N = std::min(static_cast<int>(nodes.size()), acc->entries);
  int nodes_to_go = N;
  dprintfx(D_RES_TRACE, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodes_to_go);
  auto line = [&](int i) {
    dprintfx(D_RES_TRACE,
             "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
             "cm_step->theNode(%d)->minInstances()=%d\n",
             id, i, acc->non_pref_list[static_cast<size_t>(i)].count, i, acc->runlist[static_cast<size_t>(i)].count, i,
             nodes[static_cast<size_t>(i)]->minInstances);
  };
  // The first parked machine of entry i joins its run list; it serves no other entry then
  // (an earlier entry's maximum pass comes after a later entry's minimum).
  auto take = [&](int i) {
    // The callers test the list's count first, as the allocation is used without a null check. Its
    // reference moves along to the run list.
    Machine_Allocation* a = acc->non_pref_list[static_cast<size_t>(i)].delete_first();
    acc->runlist[static_cast<size_t>(i)].insert_last(a);
    for (int k = 0; k < N; ++k)
      if (k != i) Accumulator::dropMachine(acc->non_pref_list[static_cast<size_t>(k)], a->machine);
    acc->task_count = addTasks(acc->task_count, nodes[static_cast<size_t>(i)]->initiatorCount(0));
  };
  for (int i = 0; i < N; ++i) {
    line(i);
    Node* node = nodes[static_cast<size_t>(i)];
    while (acc->runlist[static_cast<size_t>(i)].count < node->minInstances &&
           acc->non_pref_list[static_cast<size_t>(i)].count > 0)
      take(i);
    // An entry placed past its minimum already is as complete as one at it.
    if (acc->runlist[static_cast<size_t>(i)].count >= node->minInstances) nodes_to_go -= 1;
    dprintfx(D_RES_TRACE, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodes_to_go);
  }
  if (nodes_to_go != 0) return -1;
  for (int i = 0; i < N; ++i) {
    line(i);
    Node* node = nodes[static_cast<size_t>(i)];
    while (acc->runlist[static_cast<size_t>(i)].count < node->maxInstances &&
           acc->non_pref_list[static_cast<size_t>(i)].count > 0) {
      // With limit 1 the extra machines must keep within remaining_tasks: at 8 of 10 tasks a node
      // starting 2 is taken and one starting 4 is not. The break leaves this entry only, so a
      // later entry with fewer tasks may still grow. The minimum pass has no such limit.
      if (limit == 1 && int64_t(acc->task_count) + node->initiatorCount(0) > step->remaining_tasks) {
        dprintfx(D_NEGOTIATE | D_RES_TRACE,
                 "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).\n",
                 acc->task_count, step->remaining_tasks);
        break;
      }
      take(i);
    }
  }
  return 0;
}

// Checks the run lists without changing anything. A step with more nodes than the accumulator has
// entries fails, and one without nodes passes.
int Hard::minimum_nodes(cmStep* step, Accumulator* acc) {
  const std::vector<Node*> nodes = nodesOf(step);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (static_cast<int>(i) >= acc->entries) return -1;
    if (acc->runlist[i].count < nodes[i]->minInstances) return -1;
  }
  return 0;
}
