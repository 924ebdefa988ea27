/*
 * Keeps the machine allocations chosen or set aside for each node entry of a step, and provides
 * the ordered linked lists used on the way to that choice. Ownership is by reference count: adding
 * an allocation to an entry's list takes a reference, and dropMachine or the destructor gives it
 * back. The list types work through a pointer to the head pointer, so an empty list and a change
 * at the front need no special case.
 */
#include "cm/sched/Accumulator.h"

#include "cm/model/cmStep.h"
#include "lib/model/Node.h"
#include "zqapi/log/Debug.h"

namespace {

// Inserts e into the list at *head after every element that must stay before it.
template <class T, class Before>
void orderInsert(T* e, T** head, Before before) {
  // at points to the link to be changed, either the head or some element's next. As the callers'
  // comparisons accept equal keys, a new element goes behind its equals: a second 5 put into 3, 5,
  // 8 lands between 5 and 8.
  T** at = head;
  while (*at != nullptr && before(**at, *e)) at = &(*at)->next;
  e->next = *at;
  *at = e;
}

// Iterative, so a long list does not deepen the stack; next is read before its element is deleted.
template <class T>
void freeList(T* e) {
  while (e != nullptr) {
    T* next = e->next;
    delete e;
    e = next;
  }
}

void releaseAll(UiList<Machine_Allocation>& list, const char* label) {
  while (Machine_Allocation* a = list.delete_first()) a->rel_ref(label);
}

}  // namespace

void Slot::order_insert(Slot** head) {
  orderInsert(this, head, [](const Slot& in, const Slot& e) { return in.key <= e.key; });
}

Slot::~Slot() {
  if (allocation) allocation->rel_ref("Slot::~Slot()");
}

void Slot::delete_list() { freeList(this); }

// With five slots and a bound of 2, three are kept and two are freed. A list no longer than bound
// + 1 is left alone and gives 0; a negative bound empties it.
int Slot::within_bound(Slot** head, int bound) {
  Slot** at = head;
  for (int kept = 0; *at != nullptr && kept < bound + 1; ++kept) at = &(*at)->next;
  int freed = 0;
  for (Slot* s = *at; s != nullptr; s = s->next) ++freed;
  if (*at != nullptr) (*at)->delete_list();
  *at = nullptr;
  return freed;
}

void Slot::find_delete(Slot** head, cmMachine* machine) {
  for (Slot** at = head; *at != nullptr; at = &(*at)->next) {
    if ((*at)->machine != machine) continue;
    Slot* gone = *at;
    *at = gone->next;
    // Deleting the slot also gives back its allocation reference, so a caller that still needs the
    // allocation must hold its own.
    delete gone;
    return;
  }
}

void Step_Task::order_insert(Step_Task** head) {
  orderInsert(this, head, [](const Step_Task& in, const Step_Task& e) { return in.key <= e.key; });
}

void Step_Task::delete_list() { freeList(this); }

void Machine_Tasks::order_insert(Machine_Tasks** head) {
  orderInsert(this, head,
              [](const Machine_Tasks& in, const Machine_Tasks& e) { return in.key >= e.key; });
}

void Machine_Tasks::delete_list() {
  // Machine_Tasks has no destructor that releases its allocation, unlike Slot, so the references
  // are given back in a pass of their own before the elements are freed.
  for (Machine_Tasks* e = this; e != nullptr; e = e->next)
    if (e->allocation) e->allocation->rel_ref("void Machine_Tasks::delete_list()");
  freeList(this);
}

// A negative n counts as 0 entries. The arrays are sized from entries, not n, which works because
// entries is declared, and so initialized, before them.
Accumulator::Accumulator(int n)
    : entries(n > 0 ? n : 0),
      runlist(new UiList<Machine_Allocation>[static_cast<size_t>(entries)]),
      non_pref_list(new UiList<Machine_Allocation>[static_cast<size_t>(entries)]),
      slots(new Slot*[static_cast<size_t>(entries)]()),
      entry_vectors(new SimpleVector<int>[static_cast<size_t>(entries)]),
      num_slot(new int[static_cast<size_t>(entries)]()),
      checkHistory(0, 5),
      reusable(0, 5) {
  dprintfx(D_FULLDEBUG, "max_nodes from totalTasks requested %d \n", n);
  for (auto& c : counters) c.reset(new int[static_cast<size_t>(entries)]());
  for (int i = 0; i < entries; ++i) {
    // Filled with nulls so that each entry index exists from the start; the destructor reads and
    // deletes by that index.
    checkHistory.insert(nullptr);
    reusable.insert(nullptr);
  }
}

// Setting the two held objects to null gives back their references. Deleting next destroys the
// rest of the chain in turn, so only the head of a chain may be deleted from outside.
Accumulator::~Accumulator() {
  static const char* const label = "Accumulator::~Accumulator()";
  setMetaResourceAllocation(nullptr);
  for (int i = 0; i < entries; ++i) {
    releaseAll(runlist[static_cast<size_t>(i)], label);
    releaseAll(non_pref_list[static_cast<size_t>(i)], label);
    if (Slot* s = slots[static_cast<size_t>(i)]) s->delete_list();
    delete checkHistory[i];
    delete reusable[i];
  }
  delete unusable;
  setGxPartition(nullptr);
  delete next;
}

void Accumulator::setMetaResourceAllocation(AccumulatorHeld* m) {
  if (meta_allocation) meta_allocation->rel_ref("Accumulator::setMetaResourceAllocation");
  meta_allocation = m;
  if (m) m->get_ref("Accumulator::setMetaResourceAllocation");
}

void Accumulator::setGxPartition(AccumulatorHeld* p) {
  if (gx_partition) gx_partition->rel_ref("Accumulator::setGxPartition");
  gx_partition = p;
  if (p) p->get_ref("Accumulator::setGxPartition");
}

void Accumulator::addRun(int i, Machine_Allocation* alloc) {
  // An index out of range or a null allocation is ignored, and no reference is taken.
  if (i < 0 || i >= entries || alloc == nullptr) return;
  alloc->get_ref("Accumulator::addRun");
  runlist[static_cast<size_t>(i)].insert_last(alloc);
}

void Accumulator::addNonPreferred(int i, Machine_Allocation* alloc) {
  if (i < 0 || i >= entries || alloc == nullptr) return;
  alloc->get_ref("Accumulator::addNonPreferred");
  non_pref_list[static_cast<size_t>(i)].insert_last(alloc);
}

string& Accumulator::format(string& out, cmStep& step, string& prefix) {
  // Formatting has a side effect: a node count of zero is computed from the nodes' initiator
  // counts and stored in the step.
  if (step.sched_node_count == 0) {
    UiLink<Node>* link = nullptr;
    for (Node* n = step.getFirstNode(link); n; n = step.getNextNode(link))
      step.sched_node_count += n->initiatorCount(0);
  }
  const int b = step.sched_node_count;
  out = prefix;
  out += ">>>>>>>>>> Acc for cm_step \"";
  out += step.id();
  out += "\" <<<<<<<<<<\n";
  out += prefix;
  out += "\ttask_count     = ";
  out += string(task_count);
  out += "\n";
  auto lists = [&](std::unique_ptr<UiList<Machine_Allocation>[]>& table, const char* title) {
    UiLink<Node>* link = nullptr;
    Node* node = step.getFirstNode(link);
    for (int i = 0; i < b && i < entries; ++i) {
      UiList<Machine_Allocation>& list = table[static_cast<size_t>(i)];
      // The node advances for empty lists too, as the skip comes after it; otherwise later entries
      // would be printed with the wrong node.
      if (i > 0 && node) node = step.getNextNode(link);
      if (list.count == 0) continue;
      out += prefix;
      out += title;
      out += string(i);
      out += "] <<<<<\n";
      out += prefix;
      out += "\t\tsize = ";
      out += string(list.count);
      out += "\n";
      string inner = prefix;
      inner += "\t\t";
      if (node) {
        string text;
        node->format(text, inner);
        out += text;
      }
      string allocPrefix = prefix;
      allocPrefix += "\t\t\t";
      UiLink<Machine_Allocation>* at = nullptr;
      for (Machine_Allocation* a = list.next(at); a; a = list.next(at)) {
        string text;
        if (node) {
          out += a->format(text, *node, allocPrefix);
        }
      }
    }
  };
  lists(runlist, "\t>>>>> runlist[");
  out += "\n";
  lists(non_pref_list, "\t>>>>> non_pref_list[");
  return out;
}

// Does not shrink: a vector that is already large enough comes back as it is. A smaller one gets
// its set bits copied into a larger one and is then assigned in place, so the object's address
// stays the same.
BitVector* Accumulator::sized(BitVector*& v, int bits) {
  if (v == nullptr) {
    v = new BitVector(bits);
  } else if (v->size() < bits) {
    BitVector grown(bits);
    for (int i = v->firstOne(); i >= 0; i = v->firstOne(i + 1)) grown.set(i);
    *v = grown;
  }
  return v;
}

void Accumulator::dropMachine(UiList<Machine_Allocation>& list, cmMachine* m) {
  UiLink<Machine_Allocation>* at = nullptr;
  for (Machine_Allocation* a = list.next(at); a; a = list.next(at)) {
    if (a->machine != m) continue;
    list.delete_next(at);
    // The list's reference is given back after the unlinking, and the function returns at once,
    // since neither the allocation nor the cursor should be used afterwards.
    a->rel_ref("Hard::node selection");
    return;
  }
}
