#include "lib/model/ParmRecord.h"

#include <cstdio>

#include "lib/model/AdminParms.h"
#include "lib/model/CkptParms.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/PerfData.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/ReturnData.h"
#include "lib/model/StepCmdParms.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextFactory.h"

namespace parm_fields {

void appendValue(string& out, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  out += text;
}

void appendValue(string& out, int64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  out += text;
}

void appendValue(string& out, const string& value) { out += value; }

template <class T>
void appendItems(string& out, const Vector<T>& items) {
  for (int k = 0; k < items.size(); ++k) {
    if (k) out += " ";
    appendValue(out, items[k]);
  }
}

void appendList(string& out, const Vector<string>& items) { appendItems(out, items); }
void appendList(string& out, const Vector<int>& items) { appendItems(out, items); }
void appendList(string& out, const Vector<int64_t>& items) { appendItems(out, items); }

}  // namespace parm_fields

void ParmRecord::printData(uint64_t mask) const {
  const string text = dataText();
  const char* line = text.data();
  while (*line) {
    const char* end = line;
    while (*end && *end != '\n') ++end;
    dprintfx(mask, "%.*s\n", static_cast<int>(end - line), line);
    line = *end ? end + 1 : end;
  }
}

namespace {

template <class T>
void add(ZQ_Type kind) {
  context_factory().add_context_allocator(kind, []() -> Context* { return new T; });
}

}  // namespace

void register_parameter_records() {
  add<CmdParms>(KIND_CmdParms);
  add<RemoteCmdParms>(KIND_RemoteCmdParms);
  add<QueryParms>(KIND_QueryParms);
  add<ZqCancelParms>(KIND_ZqCancelParms);
  add<ZqHoldParms>(KIND_ZqHoldParms);
  add<ZqPrioParms>(KIND_ZqPrioParms);
  add<ZqFavorjobParms>(KIND_ZqFavorjobParms);
  add<ZqFavoruserParms>(KIND_ZqFavoruserParms);
  add<ZqPreemptParms>(KIND_ZqPreemptParms);
  add<ZqBindParms>(KIND_ZqBindParms);
  add<ZqMoveJobParms>(KIND_ZqMoveJobParms);
  add<ZqModifyParms>(KIND_ZqModifyParms);
  add<StartParms>(KIND_StartParms);
  add<CkptParms>(KIND_CkptParms);
  add<DrovaneCkptParms>(KIND_DrovaneCkptParms);
  add<CtlParms>(KIND_CtlParms);
  add<ZqFairShareParms>(KIND_ZqFairShareParms);
  add<ZqReservationParms>(KIND_ZqReservationParms);
  add<ZqMakeReservationParms>(KIND_ZqMakeReservationParms);
  add<ZqChangeReservationParms>(KIND_ZqChangeReservationParms);
  add<ZqRemoveReservationParms>(KIND_ZqRemoveReservationParms);
  add<ReturnData>(KIND_ReturnData);
  add<ModifyReturnData>(KIND_ModifyReturnData);
  add<QJobReturnData>(KIND_QJobReturnData);
  add<QmachineReturnData>(KIND_QmachineReturnData);
  add<QclusterReturnData>(KIND_QclusterReturnData);
  add<QMclusterReturnData>(KIND_QMclusterReturnData);
  add<QgxReturnData>(KIND_QgxReturnData);
  add<QclassReturnData>(KIND_QclassReturnData);
  add<PerfData>(KIND_PerfData);
  add<ScheddPerfData>(KIND_ScheddPerfData);
  add<KdxStat>(KIND_KdxStat);
}
