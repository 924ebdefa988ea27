#include "lib/model/ModifyParms.h"

const ParmField<ZqModifyParms> ZqModifyParms::fields[] = {
    {SPEC_ModifyKinds, "Kinds", &ZqModifyParms::kinds},
    {SPEC_ModifyNames, "Names", &ZqModifyParms::names},
    {SPEC_ModifySteps, "Steps", &ZqModifyParms::steps},
    {SPEC_ModifyText, "Text", &ZqModifyParms::text},
    {SPEC_None, nullptr, &ZqModifyParms::text},
};
ZQ_PARM_FIELDS_BODY_CHILDREN(ZqModifyParms, CmdParms)

void ZqModifyParms::addChange(int kind, Element* value) {
  kinds.insert(kind);
  values.insert(value);
}

void ZqModifyParms::clearValues() {
  for (int k = 0; k < values.size(); ++k) Element::free_elem(values[k]);
  values.resize(0);
}

// The values travel as a vector of typed elements after the number.
int ZqModifyParms::routeChildren(ZqStream& stream) {
  int number = SPEC_ModifyValues;
  if (!stream.route(number)) return 0;
  // A null value would end the receiver's vector early: send none.
  for (int k = 0; k < values.size(); ++k)
    if (values[k] == nullptr) return 0;
  return values.route(stream);
}

int ZqModifyParms::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_ModifyValues) return CmdParms::decode(spec, stream);
  clearValues();
  int ok = values.route(stream);
  // Only plain values belong here; a record (or nothing) is a damaged request.
  for (int k = 0; ok && k < values.size(); ++k)
    if (values[k] == nullptr || values[k]->type() == KIND_Context) ok = 0;
  if (!ok) clearValues();
  return ok;
}

void ZqModifyParms::describeChildren(string& out) const {
  CmdParms::describeChildren(out);
  out += "  Values:";
  for (int k = 0; k < values.size(); ++k) {
    string text;
    out += " ";
    out += values[k] ? values[k]->to_string(text) : string("(null)");
  }
  out += "\n";
}

const ParmField<StartParms> StartParms::fields[] = {
    {SPEC_StartStepId, "StepId", &StartParms::stepId},
    {SPEC_StartMachines, "Machines", &StartParms::machines},
    {SPEC_StartDevices, "Devices", &StartParms::devices},
    {SPEC_StartProtocols, "Protocols", &StartParms::protocols},
    {SPEC_StartSubsystems, "Subsystems", &StartParms::subsystems},
    {SPEC_StartWindows, "Windows", &StartParms::windows},
    {SPEC_StartMemory, "Memory", &StartParms::memory},
    {SPEC_None, nullptr, &StartParms::stepId},
};
ZQ_PARM_FIELDS_BODY(StartParms, CmdParms)

int StartParms::usagesPerTask() const {
  const int n = devices.size();
  if (protocols.size() != n || subsystems.size() != n || windows.size() != n ||
      memory.size() != n)
    return -1;
  if (n == 0) return 0;
  if (machines.size() == 0 || n % machines.size() != 0) return -1;
  return n / machines.size();
}
