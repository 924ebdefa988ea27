/*
 * Writes the daemon's outgoing messages as one record each and, for the kinds that are answered,
 * turns the same stream round to read the reply. The do_command methods chain their route calls
 * with &&, so the first field that fails skips the rest and leaves status 0; reInit then says
 * whether to try again. Payloads stay with their transaction until its destructor, since a retry
 * writes them again. Starter orders differ: send_to_starter delivers them on the calling thread,
 * and fetch_job_from_starter relies on that to collect its results.
 */
#include "startd/StartdTransactions.h"

#include <climits>

#include "lib/hier/Hierarchical.h"
#include "lib/hier/StartdLink.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/object/Element.h"
#include "lib/trans/Machine.h"
#include "startd/Startd.h"
#include "zqapi/log/Debug.h"
#include "lib/util/Saturating.h"

MachineReportOutboundTransaction::MachineReportOutboundTransaction(int number, datum* buffer)
    : OutboundTransAction(number, SOCKET_STREAM), buffer_(buffer) {
  setQualifiers(startd_link::STARTD, startd_link::CM);
}

// The transaction owns the buffer, so the caller must have made the datum with new and its dptr
// with new[], and must not free either.
MachineReportOutboundTransaction::~MachineReportOutboundTransaction() {
  if (buffer_) {
    delete[] buffer_->dptr;
    delete buffer_;
  }
}

int MachineReportOutboundTransaction::reInit(int attempts) {
  if (Startd::theStartd) Startd::theStartd->cmFailed();
  return attempts < 5;
}

void CMtimeoutOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  status = s.route(cm_) && s.endofrecord(1);
}

void MachineReportOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  // A shallow copy goes to route, so the pointer and size in buffer_ stay as they are for a retry
  // and for the destructor.
  datum d = *buffer_;
  status = s.route(&d) && s.endofrecord(1);
  // The negotiator counts as reached once the record is written, even if reading its settings
  // fails below.
  if (status && Startd::theStartd) Startd::theStartd->cmReached();
  if (!status || number() != 120 || remoteVersion() < 91) return;
  // The negotiator's settings: (field number, value) pairs up to the list's end.
  s.decode();
  // -1 stands for a setting that was not sent: the pairs (17038, 2) and then 4001 give scheduler 2
  // and preemption -1.
  int spec = 0, scheduler = -1, preemption = -1;
  Element* value = nullptr;
  // The bound keeps a peer that never sends 4001 from holding this loop for ever.
  for (int n = 0; n < 64; ++n) {
    if (!s.route(spec)) {
      status = 0;
      return;
    }
    if (spec == 4001) break;
    // The value is decoded for unknown field numbers too, or the next read would not start at a
    // field number.
    if (!Element::route_decode(s, value) || value == nullptr) {
      status = 0;
      return;
    }
    if (spec == 17038) value->to_int(scheduler);
    if (spec == 17080) value->to_int(preemption);
    Element::free_elem(value);
    value = nullptr;
  }
  s.skiprecord();
  if (Startd::theStartd) Startd::theStartd->setSchedulerSettings(scheduler, preemption);
}

void StartdShutdownOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  // The transaction number says it all, so the record is ended without a field.
  status = s.endofrecord(1);
}

void StepLimitOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  int kind = kind_;
  status = s.route(step_) && s.route(kind) && s.endofrecord(1);
  if (!status) return;
  s.decode();
  // The answer is read to complete the exchange; its value is not used, but failing to read it
  // sets status to 0.
  int known = 0;
  status = s.route(known) && s.skiprecord();
}

StepReportOutboundTransaction::StepReportOutboundTransaction(int number, const string& step,
                                                             int64_t dispatch, Status* status)
    : OutboundTransAction(number, SOCKET_STREAM), step_(step), dispatch_(dispatch), status_(status) {
  setQualifiers(startd_link::STARTD, startd_link::SCHEDD);
  // This reference keeps the status object alive across retries, whatever the caller does with its
  // own. The pointer must not be null.
  status_->get_ref("StepReportOutboundTransaction");
}

StepReportOutboundTransaction::~StepReportOutboundTransaction() {
  status_->rel_ref("StepReportOutboundTransaction");
}

void StepReportOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  Element* e = status_;
  int dispatch = clampInt(dispatch_);
  // 63 sends step, dispatch, status; 60 sends step, status.
  status = s.route(step_) && (number() != 63 || s.route(dispatch)) &&
           Element::route_element(s, e) && s.endofrecord(1);
  if (!status) return;
  s.decode();
  int answer = 0;
  // A lost answer counts as a failure, so the same report can reach the job queue daemon twice. An
  // answer of -1 leaves status set, which ends the retries.
  status = s.route(answer) && s.skiprecord();
  if (!status) return;
  dprintfx(D_STARTD, "Zorq_startd: %s of step %s answered %d.\n", number() == 63 ? "JobStatus" : "AcctUpdate",
           step_.data(), answer);
  // A refused status is final: the job queue daemon does not know this step or dispatch.
  if (number() == 63 && answer == -1 && Startd::theStartd) Startd::theStartd->reportRefused(step_);
}

void StarterOrderOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  status = body_(s) && s.endofrecord(1);
  if (!status || !reply_) return;
  s.decode();
  // The reply function must consume its whole record, skiprecord included; only the body has its
  // record ended here.
  status = reply_(s);
}

int send_to_starter(pid_t pid, int number, StarterOrderOutboundTransaction::Body body,
                    StarterOrderOutboundTransaction::Body reply) {
  Startd* d = Startd::theStartd;
  if (d == nullptr || pid <= 0) return 0;
  string path = startd_link::starterSocket(d->commDirectory(), pid);
  auto* tx = new StarterOrderOutboundTransaction(number, std::move(body), std::move(reply));
  // Our own reference keeps tx valid until deliver_now has returned.
  tx->get_ref(nullptr);
  // The starter serves one transaction at a time: a bounded wait.
  int ok = deliver_now(tx, d->localMachine(), path.data(), 0, 30);
  tx->rel_ref(nullptr);
  if (!ok)
    dprintfx(D_ALWAYS, "Zorq_startd: transaction %d to the starter %d failed.\n", number,
             static_cast<int>(pid));
  return ok;
}

// The lambdas may capture locals by reference because the order has run by the time
// send_to_starter returns. The caller must release the job's reference, also when answered is
// still -1 because the pid after the job could not be read.
Job* fetch_job_from_starter(pid_t pid, pid_t& answered) {
  Job* job = nullptr;
  answered = -1;
  send_to_starter(
      pid, startd_link::SEND_JOB_STEP, [](ZqStream&) { return 1; },
      [&](ZqStream& s) {
        s.setRouteFlag(startd_link::route(startd_link::STARTER, startd_link::STARTD, 88));
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        job = dynamic_cast<Job*>(e);
        // An element of another type is freed here, as nobody else holds it.
        if (job == nullptr) {
          Element::free_elem(e);
          return 0;
        }
        job->get_ref("fetch_job_from_starter");
        int p = -1;
        if (!s.route(p)) return 0;
        answered = p;
        return s.skiprecord() ? 1 : 0;
      });
  return job;
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data)
    : OutboundTransAction(93, SOCKET_STREAM), data_(data) {
  setQualifiers(startd_link::STARTD, startd_link::SCHEDD);
  data_->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  data_->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  Element* e = data_;
  // Nothing is read back, so success means only that the record was written.
  status = Element::route_element(s, e) && s.endofrecord(1);
}

DrovaneCkptOrderOutboundTransaction::DrovaneCkptOrderOutboundTransaction(CkptParms* parms)
    : OutboundTransAction(94, SOCKET_STREAM), parms_(parms) {
  setQualifiers(startd_link::STARTD, startd_link::MASTER);
  parms_->get_ref("DrovaneCkptOrderOutboundTransaction");
}

DrovaneCkptOrderOutboundTransaction::~DrovaneCkptOrderOutboundTransaction() {
  parms_->rel_ref("DrovaneCkptOrderOutboundTransaction");
}

void DrovaneCkptOrderOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  Element* e = parms_;
  // The master writes nothing back: its answers are the 93 notices.
  status = Element::route_element(s, e) && s.endofrecord(1);
}
