#include "lib/model/StepCmdParms.h"

namespace {

// The four lists from null-ended arrays; nonzero when an entry is empty or all are empty.
int fillSelection(StepSelectParms& p, const char* const* users, const char* const* hosts,
                  const char* const* steps, const char* const* jobs) {
  if (StepSelectParms::fill(p.users, users) || StepSelectParms::fill(p.hosts, hosts) ||
      StepSelectParms::fill(p.steps, steps) || StepSelectParms::fill(p.jobs, jobs))
    return -1;
  if (p.users.size() + p.hosts.size() + p.steps.size() + p.jobs.size() == 0) return -1;
  return 0;
}

}  // namespace

const ParmField<ZqCancelParms> ZqCancelParms::fields[] = {
    {SPEC_CancelMessage, "Message", &ZqCancelParms::message},
    {SPEC_None, nullptr, &ZqCancelParms::message},
};
ZQ_PARM_FIELDS_BODY(ZqCancelParms, StepSelectParms)

int ZqCancelParms::setZqCancelParms(const char* const* u, const char* const* h,
                                    const char* const* s, const char* const* j) {
  return fillSelection(*this, u, h, s, j);
}

const ParmField<ZqHoldParms> ZqHoldParms::fields[] = {
    {SPEC_HoldType, "HoldType", &ZqHoldParms::holdType},
    {SPEC_HoldOrigin, "Origin", &ZqHoldParms::origin},
    {SPEC_None, nullptr, &ZqHoldParms::holdType},
};
ZQ_PARM_FIELDS_BODY(ZqHoldParms, StepSelectParms)

int ZqHoldParms::setZqHoldParms(int type, const char* const* u, const char* const* h,
                                const char* const* s, const char* const* j) {
  if (type < HOLD_USER || type > HOLD_RELEASE) return -1;
  holdType = type;
  return fillSelection(*this, u, h, s, j);
}

const ParmField<ZqPrioParms> ZqPrioParms::fields[] = {
    {SPEC_PrioType, "PrioType", &ZqPrioParms::prioType},
    {SPEC_PrioValue, "Value", &ZqPrioParms::value},
    {SPEC_None, nullptr, &ZqPrioParms::prioType},
};
ZQ_PARM_FIELDS_BODY(ZqPrioParms, StepSelectParms)

int ZqPrioParms::setZqPrioParms(int kind, int v, const char* const* s, const char* const* j) {
  if (kind != PRIO_ABSOLUTE && kind != PRIO_ADJUST) return -1;
  prioType = kind;
  value = v;
  return fillSelection(*this, nullptr, nullptr, s, j);
}

const ParmField<ZqFavorjobParms> ZqFavorjobParms::fields[] = {
    {SPEC_FavorType, "FavorType", &ZqFavorjobParms::favorType},
    {SPEC_None, nullptr, &ZqFavorjobParms::favorType},
};
ZQ_PARM_FIELDS_BODY(ZqFavorjobParms, StepSelectParms)

int ZqFavorjobParms::setZqFavorjobParms(int kind, const char* const* s, const char* const* j) {
  if (kind != FAVOR && kind != UNFAVOR) return -1;
  favorType = kind;
  return fillSelection(*this, nullptr, nullptr, s, j);
}

int ZqFavoruserParms::setZqFavoruserParms(int kind, const char* const* u) {
  if (kind != FAVOR && kind != UNFAVOR) return -1;
  favorType = kind;
  return fillSelection(*this, u, nullptr, nullptr, nullptr);
}

const ParmField<ZqPreemptParms> ZqPreemptParms::fields[] = {
    {SPEC_PreemptStepId, "StepId", &ZqPreemptParms::stepId},
    {SPEC_PreemptType, "PreemptType", &ZqPreemptParms::preemptType},
    {SPEC_PreemptMethod, "Method", &ZqPreemptParms::method},
    {SPEC_None, nullptr, &ZqPreemptParms::method},
};
ZQ_PARM_FIELDS_BODY(ZqPreemptParms, StepSelectParms)

namespace {
const char* const kMethodNames[] = {"suspend", "vacate", "remove", "system hold", "user hold"};
const char* const kMethodWords[] = {"su", "vc", "rm", "sh", "uh"};
}  // namespace

const char* ZqPreemptParms::preemptMethodName(int m) {
  return m >= METHOD_SUSPEND && m <= METHOD_USER_HOLD ? kMethodNames[m] : "UNKNOWN";
}

int ZqPreemptParms::preemptMethodEnum(const char* word) {
  if (word == nullptr) return -1;
  for (int m = METHOD_SUSPEND; m <= METHOD_USER_HOLD; ++m)
    if (strcmpx(word, kMethodWords[m]) == 0) return m;
  return -1;
}

const ParmField<ZqBindParms> ZqBindParms::fields[] = {
    {SPEC_BindReservationId, "ReservationId", &ZqBindParms::reservationId},
    {SPEC_BindUnbind, "Unbind", &ZqBindParms::unbind},
    {SPEC_BindMethod, "BindingMethod", &ZqBindParms::bindingMethod},
    {SPEC_None, nullptr, &ZqBindParms::unbind},
};
ZQ_PARM_FIELDS_BODY(ZqBindParms, StepSelectParms)

const ParmField<ZqMoveJobParms> ZqMoveJobParms::fields[] = {
    {SPEC_MoveJobId, "JobId", &ZqMoveJobParms::jobId},
    {SPEC_MoveTargetCluster, "TargetCluster", &ZqMoveJobParms::targetCluster},
    {SPEC_None, nullptr, &ZqMoveJobParms::jobId},
};
ZQ_PARM_FIELDS_BODY(ZqMoveJobParms, CmdParms)
