/*
 * Implements the daemon's own messages at start-up, at each status interval and at shutdown. The
 * reset and shutdown notices are just a header with an empty record behind it, while the machine
 * report carries an encoded copy of the machine record. ShutdownNoticeLatch links the shutdown
 * notice to the thread that waits for it.
 */
#include "schedd/daemon/ScheddTransactions.h"

#include "lib/model/ZqMachine.h"
#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/RecordBuffer.h"

namespace {
// Ends the record of a transaction that carries nothing but its header.
int end_empty_record(TransAction& t) {
  ZqStream* s = t.transactionStream();
  if (s == nullptr) return 0;
  s->encode();
  return s->endofrecord(1) ? 1 : 0;
}
}  // namespace

void ResetCMOutboundTransaction::do_command() {
  status = end_empty_record(*this);
  if (!status) dprintfx(D_ALWAYS, "Cannot send the reset notice to the central manager. Will retry.\n");
}

SendZqMachineOutboundTransaction::SendZqMachineOutboundTransaction(ZqMachine* machine)
    : OutboundTransAction(NUMBER, SOCKET_STREAM), machine_(machine) {
  // Keeps the machine alive while the transaction is queued; the destructor gives the reference
  // back under the same tag.
  machine_->get_ref("SendZqMachineOutboundTransaction");
}

SendZqMachineOutboundTransaction::~SendZqMachineOutboundTransaction() {
  machine_->rel_ref("SendZqMachineOutboundTransaction");
}

void SendZqMachineOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  // The collector takes the report as one buffer and applies it only once it decodes.
  datum* report = record_buffer(machine_);
  s->encode();
  status = report != nullptr && s->route(report) && s->endofrecord(1);
  // The buffer and its descriptor belong to this method and are freed whether or not sending
  // worked.
  if (report) {
    delete[] report->dptr;
    delete report;
  }
  if (!status) dprintfx(D_ALWAYS, "Cannot send the machine report of %s to the collector.\n",
                        machine_->name().data());
}

void ShutdownNoticeLatch::post() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Never reset, so a second post changes nothing and a wait that starts after the post returns
    // at once.
    posted_ = true;
  }
  cv_.notify_all();
}

bool ShutdownNoticeLatch::wait(int64_t ms) {
  std::unique_lock<std::mutex> lk(m_);
  return Clock::current()->wait_until(lk, cv_, Clock::deadline_in(ms), [&] { return posted_; });
}

void ScheddShutdownOutboundTransaction::do_command() {
  status = end_empty_record(*this);
  // Posted whatever the status is: the shutdown waits for the attempt, not for its success.
  latch_->post();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
  latch_->post();
  return 0;
}
