// The starter's checkpoint transactions: 94 from the execute-node daemon, 93 to it, and 93
// from the step's own processes, which report checkpoints they take themselves.
#include <cerrno>

#include "lib/hier/StartdLink.h"
#include "lib/model/CkptParms.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "starter/Checkpoint.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StatusMgr.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data() ? Starter::step_id.data() : ""; }
JobMgr* manager() { return Starter::theStarter ? Starter::theStarter->jobMgr() : nullptr; }

}  // namespace

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data)
    : StarterOutboundTransaction(startd_link::CKPT_UPDATE, 3), data_(data) {
  setQualifiers(startd_link::STARTER, startd_link::STARTD);
  data_->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  data_->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  Element* e = data_;
  if (!(status = Element::route_element(s, e) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s Could not send checkpoint %s to Startd, errno=%d.\n", sid(),
             data_->eventName(), errno);
    return;
  }
  if (data_->event != CkptUpdateData::REQUEST) return;
  // A request waits for the daemon's permission.
  int answer = 0;
  s.decode();
  if (!(status = s.route(answer) && s.skiprecord())) {
    dprintfx(D_ALWAYS, "%s Could not receive the answer to a checkpoint request from Startd, "
             "errno=%d.\n", sid(), errno);
    return;
  }
  data_->answer = answer;
}

void StarterCkptOrderInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ CkptOrder\n");
  ZqStream& s = stream();
  s.decode();
  auto* parms = new CkptParms(CmdParms::CMD_DAEMON);
  parms->get_ref("CkptOrder");
  Element* e = parms;
  // An order that does not decode is dropped.
  if ((status = Element::route_decode(s, e) && e == parms)) {
    s.skiprecord();
    if (JobMgr* mgr = manager()) mgr->ckptOrder(parms);
  }
  parms->rel_ref("CkptOrder");
}

void StarterCkptUpdateInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ CkptUpdate\n");
  JobMgr* mgr = manager();
  ZqStream& s = stream();
  s.decode();
  auto* data = new StarterCkptUpdateData(mgr);
  data->get_ref("CkptUpdate");
  Element* e = data;
  if (!(status = Element::route_decode(s, e) && e == data && s.skiprecord()) || mgr == nullptr ||
      mgr->step() == nullptr || data->stepId != mgr->step()->id()) {
    data->rel_ref("CkptUpdate");
    return;
  }
  data->processData(mgr->step());
  if (data->event == CkptUpdateData::REQUEST) {
    s.encode();
    int answer = data->answer;
    status = s.route(answer) && s.endofrecord(1);
    dprintfx(D_FULLDEBUG, "%s, fd = %d.\n", sid(), -1);
  }
  data->rel_ref("CkptUpdate");
}

// ---- The reactions to a job's own reports ----

int StarterCkptUpdateData::requestCkpt(Step* step) {
  string message;
  const int ok = mgr_->statusMgr()->requestCkpt(startTime, message);
  if (!ok) {
    step->ckptInProgress = 0;
    step->ckptTime = 0;
  }
  answer = ok;
  return ok;
}

int StarterCkptUpdateData::processCkptStart(Step* step) {
  CkptUpdateData::processCkptStart(step);
  mgr_->statusMgr()->saveCkptStartData();
  mgr_->statusMgr()->sendCkptUpdate(this);
  return 1;
}

int StarterCkptUpdateData::processCkptEnd(Step* step) {
  StatusMgr* sm = mgr_->statusMgr();
  sm->ckptPending = 0;
  const bool running = sm->ckptProcessRunning != 0;
  if (!running) {
    CkptUpdateData::processCkptEnd(step);
    sm->saveCkptEndData(endTime, returnCode);
  }
  if (event == CkptUpdateData::END || !running) {
    sm->sendCkptUpdate(this);
    mgr_->enforceActionAfterCkpt(returnCode, terminate);
  }
  return 1;
}

int StarterCkptUpdateData::processCkptStartFail(Step* step) {
  step->ckptInProgress = 0;
  step->ckptTime = 0;
  mgr_->statusMgr()->sendCkptUpdate(this);
  mgr_->enforceActionAfterCkpt(-1, 0);
  return 1;
}
