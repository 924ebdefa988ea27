/*
 * Holds one cluster's share of a step as groups of nodes, with its start times as deltas, and
 * builds, sums, prints and routes it. addGroup fills the list, the two totals walk it through
 * forEachGroup, and routeFastPath sends the two deltas followed by the groups.
 * register_meta_records ties the kinds of this family to the functions that create their records.
 */
#include "lib/model/MetaResourceAllocation.h"

#include "lib/model/MetaData.h"
#include "lib/util/Saturating.h"
#include "zqapi/object/ContextFactory.h"

namespace {

int routeInt(ZqStream& stream, int& value, ZQ_Specification spec, const char* where,
             bool notNegative = false) {
  int ok = stream.route(value);
  // Tested after route, so that it sees the value just read; a negative count fails in either
  // direction.
  if (ok && notNegative && value < 0) ok = 0;
  Context::trace_route(ok, spec, where);
  return ok;
}

bool isGroupKind(int kind) { return kind == KIND_TaskNodeAllocation || kind == KIND_TaskAllocation; }

}  // namespace

// The order of the three numbers is the wire order, and the first failure stops the rest. The two
// counts must not be negative, while the node set id may be.
int TaskNodeAllocation::routeFastPath(ZqStream& stream) {
  static const char* const where = "TaskNodeAllocation::routeFastPath";
  return routeInt(stream, _node_count, SPEC__node_count, where, true) &&
         routeInt(stream, _tasks_per_node, SPEC__tasks_per_node, where, true) &&
         routeInt(stream, _node_set_id, SPEC__node_set_id, where);
}

// Copies the cluster name and both deltas but no groups, for a caller that adds its own. The new
// object is returned with no reference taken on it here.
MetaResourceAllocation* MetaResourceAllocation::emptyCopy() const {
  auto* copy = new MetaResourceAllocation;
  copy->cluster_name = cluster_name;
  copy->_start_time_delta = _start_time_delta;
  copy->_index_start_time_delta = _index_start_time_delta;
  return copy;
}

// Groups keep the order in which they are added. The pointer returned is the one put in the list,
// so a change made through it changes the share.
TaskNodeAllocation* MetaResourceAllocation::addGroup(int nodes, int tasksPerNode, int nodeSetId) {
  auto* group = new TaskNodeAllocation(nodes, tasksPerNode, nodeSetId);
  ContextList<TaskAllocation>::cursor_t at = nullptr;
  _task_allocations.insert_last(group, at);
  return group;
}

// Adds up the groups without comparing their node set ids: groups of 3 and 2 nodes give 5 even
// when both name the same set. The sum stops at the limit of int64_t instead of wrapping round.
int64_t MetaResourceAllocation::getNodeCount() const {
  int64_t sum = 0;
  forEachGroup([&](const TaskNodeAllocation& g) { sum = addSaturating(sum, g._node_count); });
  return sum;
}

int64_t MetaResourceAllocation::computeTotalTasks() const {
  int64_t sum = 0;
  forEachGroup([&](const TaskNodeAllocation& g) { sum = addSaturating(sum, g.totalTasks()); });
  return sum;
}

string& MetaResourceAllocation::format(string& out, string& indent) const {
  std::string text;
  // data() is tested for null first, because building a std::string from a null pointer is
  // undefined.
  const std::string i = indent.data() ? indent.data() : "";
  text += i + ">>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n";
  text += i + "Cluster Name          = " + (cluster_name.data() ? cluster_name.data() : "") + "\n";
  text += i + "Start time            = " + std::to_string(_start_time_delta) + "\n";
  text += i + "Index start time      = " + std::to_string(_index_start_time_delta) + "\n";
  // This changes the caller's own indent, which keeps the added text after the return. With an
  // empty indent the heading lines start at the margin and the group lines start with a tab and
  // ">>>".
  indent = indent + "\t>>>";
  const std::string j = indent.data();
  forEachGroup([&](const TaskNodeAllocation& g) {
    text += j + "NodeSetId    = " + std::to_string(g._node_set_id) + "\n";
    text += j + "TasksPerNode = " + std::to_string(g._tasks_per_node) + "\n";
    text += j + "NodeCount    = " + std::to_string(g._node_count) + "\n";
    // The machines of a group stay with the cluster that built the share: none listed here.
    text += "\n";
  });
  // Replaces what out held; nothing is appended to it.
  out = string(text.c_str());
  return out;
}

// cluster_name is not routed, so decoding leaves the receiver's value as it was.
int MetaResourceAllocation::routeFastPath(ZqStream& stream) {
  static const char* const where = "MetaResourceAllocation::routeFastPath";
  if (!stream.isEncoding() && !stream.isDecoding()) return 0;
  // Emptied before the first read, so that a failure in one of the deltas does not leave the old
  // groups beside new numbers.
  if (stream.isDecoding()) _task_allocations.clearList();
  int ok = routeInt(stream, _start_time_delta, SPEC__start_time_delta, where) &&
           routeInt(stream, _index_start_time_delta, SPEC__index_start_time_delta, where);
  if (ok) {
    // The limit on groups is tested before the list is written and again by the bounded decode,
    // which also refuses records that are not of a group kind.
    if (stream.isEncoding())
      ok = groupCount() <= META_MAX_TASK_ALLOCATIONS && _task_allocations.encodeFastPath(stream);
    else
      ok = decodeBoundedList(stream, _task_allocations, META_MAX_TASK_ALLOCATIONS, &isGroupKind);
    Context::trace_route(ok, SPEC__task_allocations, where);
  }
  // A failed decode ends with no groups, though the deltas may already hold the values read.
  if (!ok && stream.isDecoding()) _task_allocations.clearList();
  return ok;
}

// The kinds accepted by the kind tests of the payloads, message lists, shares and groups all have
// an allocator here. A new kind needs a line here as well as a place in the test that admits it.
void register_meta_records() {
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_TaskAllocation, &TaskAllocation::createNew);
  f.add_context_allocator(KIND_TaskNodeAllocation, &TaskNodeAllocation::createNew);
  f.add_context_allocator(KIND_MetaResourceAllocation, &MetaResourceAllocation::createNew);
  f.add_context_allocator(KIND_MetaData, &MetaData::createNew);
  f.add_context_allocator(KIND_MetaOrder, &MetaOrder::createNew);
  f.add_context_allocator(KIND_MetaOrderForScheduling, &MetaOrderForScheduling::createNew);
  f.add_context_allocator(KIND_MetaOrderUnassignResources, &MetaOrderUnassignResources::createNew);
  f.add_context_allocator(KIND_MetaOrderAssignResources, &MetaOrderAssignResources::createNew);
  f.add_context_allocator(KIND_MetaOrderStartStep, &MetaOrderStartStep::createNew);
  f.add_context_allocator(KIND_MetaOrderScheduleMaxSubStep, &MetaOrderScheduleMaxSubStep::createNew);
  f.add_context_allocator(KIND_MetaOrderSynchronize, &MetaOrderSynchronize::createNew);
  f.add_context_allocator(KIND_MetaOrderUnSynchronize, &MetaOrderUnSynchronize::createNew);
  f.add_context_allocator(KIND_MetaOrderSchedulingAid, &MetaOrderSchedulingAid::createNew);
  f.add_context_allocator(KIND_MetaResponse, &MetaResponse::createNew);
  f.add_context_allocator(KIND_MetaResponseForScheduling, &MetaResponseForScheduling::createNew);
  f.add_context_allocator(KIND_MetaResponseStepArrived, &MetaResponseStepArrived::createNew);
  f.add_context_allocator(KIND_MetaResponseMaxSubStep, &MetaResponseMaxSubStep::createNew);
  f.add_context_allocator(KIND_MetaResponseSchedulingAid, &MetaResponseSchedulingAid::createNew);
  f.add_context_allocator(KIND_MetaResponseSynchronize, &MetaResponseSynchronize::createNew);
}
