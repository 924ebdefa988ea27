#include "lib/model/Task.h"

const RecordField<Task> Task::fields[] = {
    {SPEC_TaskIndex, "Index", &Task::index},
    {SPEC_TaskType, "Type", &Task::type},
    {SPEC_TaskInstanceCount, "InstanceCount", &Task::instanceCount},
    {SPEC_TaskExecutable, "Executable", part_field<&Task::program, &TaskProgram::executable>()},
    {SPEC_TaskArguments, "Arguments", part_field<&Task::program, &TaskProgram::arguments>()},
    {SPEC_TaskEnvironment, "Environment", part_field<&Task::program, &TaskProgram::environment>()},
    {SPEC_TaskInitialDir, "InitialDir", part_field<&Task::program, &TaskProgram::initialDir>()},
    {SPEC_TaskDstgNode, "DstgNode", &Task::dstgNode},
    {SPEC_None, nullptr, &Task::index},
};
ZQ_RECORD_FIELDS_BODY(Task)

namespace {

// What a task without task variables sends: the defaults, shared and only ever encoded.
TaskVars& defaultTaskVars() {
  static TaskVars* none = [] {
    auto* v = new TaskVars;
    v->get_ref("defaultTaskVars()");
    return v;
  }();
  return *none;
}

}  // namespace

Task::Task() { instances.ownsElements = 0; }

Task::~Task() {
  if (TaskVars* v = findTaskVars()) v->rel_ref("virtual Task::~Task()");
}

TaskVars& Task::taskVars() {
  if (TaskVars* v = findTaskVars()) return *v;
  auto* fresh = new TaskVars;
  fresh->get_ref("Task::taskVars()");
  TaskVars* expected = nullptr;
  if (vars_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  fresh->rel_ref("Task::taskVars()");
  return *expected;
}

int Task::routeTaskVars(ZqStream& stream, bool fastPath) {
  if (!stream.isDecoding()) {
    TaskVars& v = findTaskVars() ? *findTaskVars() : defaultTaskVars();
    return fastPath ? v.routeFastPath(stream) : routeChild(stream, SPEC_TaskTaskVars, &v);
  }
  const bool had = findTaskVars() != nullptr;
  TaskVars& v = taskVars();
  const int ok = fastPath ? v.routeFastPath(stream) : decodeInPlace(stream, v);
  if (!had && record_fields::equal(v, defaultTaskVars(), TaskVars::fields)) {
    TaskVars* made = &v;
    if (vars_.compare_exchange_strong(made, nullptr)) made->rel_ref("Task::taskVars()");
  }
  return ok;
}

int Task::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) &&
         routeChild(stream, SPEC_TaskInstances, &instances) &&
         routeChild(stream, SPEC_TaskResourceReqs, &resourceReqs) && routeTaskVars(stream, false);
}

int Task::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_TaskInstances) return decodeInPlace(stream, instances);
  if (spec == SPEC_TaskResourceReqs) return decodeInPlace(stream, resourceReqs);
  if (spec == SPEC_TaskTaskVars) return routeTaskVars(stream, false);
  return Context::decode(spec, stream);
}

int Task::routeFastPath(ZqStream& stream) {
  return record_fields::fastPath(*this, fields, stream) && instances.routeFastPath(stream) &&
         resourceReqs.routeFastPath(stream) && routeTaskVars(stream, true);
}
