#pragma once
// One cluster's share of a scale-across step for one start time: groups of nodes that each
// run the same number of tasks. A local cluster builds shares from its node selection and
// sends them to the main cluster, which divides the step among the clusters' shares and
// sends each chosen share back as an assignment.
//
// The records travel only in the positional form and never merge into a list that holds
// them (ScaleAcrossRecord). Another cluster's negotiator is outside input: a decode bounds
// the number of groups in a share, refuses a negative node or task count and any record
// kind that a share cannot hold, and a failed decode leaves the share empty.
#include <cstdint>
#include <initializer_list>

#include "lib/object/ContextList.h"
#include "lib/util/String.h"

// The most node groups one share may hold: a share has one group per tasks-per-node value.
constexpr int META_MAX_TASK_ALLOCATIONS = 4096;

// The base of the scale-across records: no numbered form (encode answers 0), the key 0 for
// every record, and no match, so that a decoded list appends every record in order.
class ScaleAcrossRecord : public Context {
 public:
  int encode(ZqStream&) override { return 0; }
  Element* key() { return Element::allocate_int(0); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }
};

// The base of the node groups (kind 156); it has no field of its own.
class TaskAllocation : public ScaleAcrossRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_TaskAllocation; }
  const char* type_name() const override { return "TaskAllocation"; }
  using Element::type_name;
  static Context* createNew() { return new TaskAllocation; }
};

// One group of a share's nodes (kind 157). The node set id names the group within the share:
// the local cluster sets it to the group's tasks per node, and a share cut from it keeps it.
class TaskNodeAllocation : public TaskAllocation {
 public:
  TaskNodeAllocation() = default;
  TaskNodeAllocation(int nodes, int tasksPerNode, int nodeSetId)
      : _node_count(nodes), _tasks_per_node(tasksPerNode), _node_set_id(nodeSetId) {}
  ZQ_Type sub_type() const override { return KIND_TaskNodeAllocation; }
  const char* type_name() const override { return "TaskNodeAllocation"; }
  using Element::type_name;
  // Node count, tasks per node, node set id; a negative count fails the decode.
  int routeFastPath(ZqStream& stream) override;
  static Context* createNew() { return new TaskNodeAllocation; }
  // Node count times tasks per node, in 64 bits.
  int64_t totalTasks() const { return int64_t(_node_count) * _tasks_per_node; }

  int _node_count = 0;
  int _tasks_per_node = 0;
  int _node_set_id = 0;
};

// One cluster's share of a step for one start time (kind 158).
class MetaResourceAllocation : public ScaleAcrossRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaResourceAllocation; }
  const char* type_name() const override { return "MetaResourceAllocation"; }
  using Element::type_name;
  // Start time delta, index start time delta, then the groups as a list. Decoding empties
  // the share first, and empties it again when the decode fails.
  int routeFastPath(ZqStream& stream) override;
  static Context* createNew() { return new MetaResourceAllocation; }

  // A new share of the same cluster and deltas, without groups and not yet referenced.
  MetaResourceAllocation* emptyCopy() const;
  // Appends a new group; the share holds it.
  TaskNodeAllocation* addGroup(int nodes, int tasksPerNode, int nodeSetId);
  // The node groups in order (groups of another class are passed over).
  template <class F>
  void forEachGroup(F f) const {
    auto& list = const_cast<ContextList<TaskAllocation>&>(_task_allocations);
    ContextList<TaskAllocation>::cursor_t at = nullptr;
    for (TaskAllocation* t = list.list.next(at); t; t = list.list.next(at))
      if (auto* g = dynamic_cast<TaskNodeAllocation*>(t)) f(*g);
  }
  int groupCount() const { return _task_allocations.list.count; }
  // Sums over the groups, in 64 bits and held at the largest value rather than wrapping.
  int64_t getNodeCount() const;
  int64_t computeTotalTasks() const;
  // The text form for debug logs; indent gets "\t>>>" appended. Returns out.
  string& format(string& out, string& indent) const;

  int _start_time_delta = 0;
  int _index_start_time_delta = 0;
  string cluster_name;  // not sent: the receiver names the cluster it came from
  ContextList<TaskAllocation> _task_allocations;
};

// Decodes a list of records in the lists' positional form (flags, merge mode, count, then per
// item its key, kind and positional form), as ContextList<T>::encodeFastPath sends it, but
// bounded for a peer in another cluster: at most maxItems items, and only kinds that accepts
// answers true for, checked before anything is made for an item. The list is emptied first;
// on a failure it is emptied again, so that a caller finds either the whole list or nothing.
// 1 on success.
template <class T>
int decodeBoundedList(ZqStream& stream, ContextList<T>& list, int maxItems,
                      bool (*accepts)(int kind)) {
  RouteDepth depth(stream);
  if (!depth.ok()) return 0;
  list.clearList();
  int ok = 1;
  int flag = 0;
  if (!peer_lacks_list_locate()) ok = stream.route(flag);  // no record of these is located
  if (ok) ok = stream.route(flag);                          // the owner's flag stands
  int mode = 0;
  if (ok) ok = stream.route(mode) && mode >= 0 && mode <= 2;
  int count = 0;
  if (ok) ok = stream.route(count) && count >= 0 && count <= maxItems;
  if (ok) ok = stream.admitDecode(static_cast<uint64_t>(count), 0, 12);
  for (int i = 0; ok && i < count; ++i) {
    Element* key = nullptr;
    ok = Element::route_decode(stream, key) && key != nullptr;
    Element::free_elem(key);
    int kind = 0;
    if (ok) ok = stream.route(kind) && accepts(kind);
    if (!ok) break;
    Context* record = Context::allocate_for_decode(stream, static_cast<ZQ_Type>(kind));
    T* made = dynamic_cast<T*>(record);
    if (made == nullptr) {
      if (record) Context::report_wrong_kind(record, "decodeBoundedList");
      Element::free_elem(record);
      ok = 0;
      break;
    }
    ok = made->routeFastPath(stream);
    // Update only (mode 2) finds nothing to update: these records match nothing.
    if (!ok || mode == 2) {
      Element::free_elem(made);
    } else {
      typename ContextList<T>::cursor_t at = nullptr;
      list.insert_last(made, at);
    }
  }
  if (!ok) list.clearList();
  return ok;
}

// Registers the allocators of the share records and of the scale-across messages (kinds
// 156-158 and 160-175) with the program's record factory.
void register_meta_records();
