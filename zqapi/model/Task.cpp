#include "lib/model/Task.h"

const RecordField<Task> Task::fields[] = {
    {SPEC_TaskIndex, "Index", &Task::index},
    {SPEC_TaskType, "Type", &Task::type},
    {SPEC_TaskInstanceCount, "InstanceCount", &Task::instanceCount},
    {SPEC_TaskExecutable, "Executable", &Task::executable},
    {SPEC_TaskArguments, "Arguments", &Task::arguments},
    {SPEC_TaskEnvironment, "Environment", &Task::environment},
    {SPEC_TaskInitialDir, "InitialDir", &Task::initialDir},
    {SPEC_None, nullptr, &Task::index},
};
ZQ_RECORD_FIELDS_BODY(Task)

Task::Task() : vars_(new TaskVars) {
  instances.ownsElements = 0;
  vars_->get_ref("Task::Task()");
}

Task::~Task() { vars_->rel_ref("virtual Task::~Task()"); }

int Task::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) &&
         routeChild(stream, SPEC_TaskInstances, &instances) &&
         routeChild(stream, SPEC_TaskResourceReqs, &resourceReqs) &&
         routeChild(stream, SPEC_TaskTaskVars, vars_);
}

int Task::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_TaskInstances) return decodeInPlace(stream, instances);
  if (spec == SPEC_TaskResourceReqs) return decodeInPlace(stream, resourceReqs);
  if (spec == SPEC_TaskTaskVars) return decodeInPlace(stream, *vars_);
  return Context::decode(spec, stream);
}

int Task::routeFastPath(ZqStream& stream) {
  return record_fields::fastPath(*this, fields, stream) && instances.routeFastPath(stream) &&
         resourceReqs.routeFastPath(stream) && vars_->routeFastPath(stream);
}
