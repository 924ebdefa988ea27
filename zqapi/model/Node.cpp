#include "lib/model/Node.h"

const RecordField<Node> Node::fields[] = {
    {SPEC_NodeIndex, "Index", &Node::index},
    {SPEC_NodeMinInstances, "MinInstances", &Node::minInstances},
    {SPEC_NodeMaxInstances, "MaxInstances", &Node::maxInstances},
    {SPEC_NodeHostIndex, "HostIndex", &Node::hostIndex},
    {SPEC_NodeRequirements, "Requirements", &Node::requirements},
    {SPEC_NodePreferences, "Preferences", &Node::preferences},
    {SPEC_None, nullptr, &Node::index},
};
ZQ_RECORD_FIELDS_BODY(Node)

int Node::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) && routeChild(stream, SPEC_NodeTasks, &tasks);
}

int Node::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_NodeTasks) return decodeInPlace(stream, tasks);
  return Context::decode(spec, stream);
}

int Node::initiatorCount(int) {
  int count = 0;
  ContextList<Task>::cursor_t cursor = nullptr;
  for (Task* task = tasks.list.next(cursor); task; task = tasks.list.next(cursor))
    count += task->instanceCount;
  return count;
}

int Node::routeFastPath(ZqStream& stream) {
  return record_fields::fastPath(*this, fields, stream) && tasks.routeFastPath(stream);
}
