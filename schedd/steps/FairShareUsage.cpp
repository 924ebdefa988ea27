// Fair-share usage of ended steps, and its report to the central manager (153).
#include "schedd/steps/FairShareUsage.h"

#include "lib/model/FairShare.h"
#include "lib/model/Step.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};

// own tells whose table this is: true for the daemon's shared table, which is locked while it is
// sent and outlives the transaction; false for a table handed over to the transaction, which
// deletes it at its end.
SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* table,
                                                                           bool own)
    : OutboundTransAction(153, SOCKET_STREAM), table_(table), own_(own) {
  setQualifiers(2, 3);
  // The count of live transactions is changed inside the log call's arguments, here and in the
  // destructor, so neither call can be dropped without moving the change elsewhere.
  dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
           ++cur_total_transactions);
}

// Acts on the central manager's answer once the transaction ends. A negative returnCode_ means
// failure, 0 means fair share is off there and turns it off here too, and a positive one is the
// manager's interval. With 12 set here and 24 returned, the local interval becomes 24.
SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
           --cur_total_transactions);
  const char* name = table_ ? table_->name().data() : "";
  if (returnCode_ < 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
  } else if (returnCode_ == 0) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share "
             "Scheduling is turned off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
             name);
    FairShare::isOn = false;
  } else {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
    if (returnCode_ != FairShare::fair_share_interval) {
      dprintfx(D_ALWAYS,
               "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
               "consistent with the CM.\n",
               FairShare::fair_share_interval.load(), returnCode_);
      FairShare::fair_share_interval = returnCode_;
    }
  }
  if (own_) {
    // The mark is cleared only after a positive answer; after a failure or a 0 the daemon's table
    // stays marked as waiting.
    if (returnCode_ > 0 && table_ && table_->waitingToBeSent) {
      dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
      table_->waitingToBeSent = 0;
    }
  } else {
    delete table_;
  }
}

void SendFairShareDataOutboundTransaction::do_command() {
  static const char* const fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
  status = 0;
  ZqStream* s = transactionStream();
  if (s == nullptr) return;
  if (table_ == nullptr) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n", fn);
    status = 1;
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn,
           table_->name().data());
  s->encode();
  string name = table_->name();
  bool sent = s->route(name);
  if (sent) {
    // The daemon's own table is shared: its lock is held while it is written.
    if (own_) table_->writeLock(fn);
    // The result is kept rather than returned on at once, so the lock is released after a failed
    // write as well. It is also free again before the wait for the acknowledgement.
    sent = table_->routeFastPath(*s, fn) != 0;
    if (own_) table_->releaseLock(fn);
  }
  if (!sent) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n",
             fn, table_->name().data());
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
  s->decode();
  // The code is read into a local and reaches returnCode_ only when the whole record has arrived,
  // so a broken acknowledgement cannot pass for an answer. Status becomes 1 for any code received,
  // even 0 or a negative one.
  int rc = -1;
  if (!s->route(rc) || !s->skiprecord()) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
    return;
  }
  returnCode_ = rc;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, rc);
  status = 1;
}

namespace fairshare {

// Adds the step's usage to the daemon's table and, with send, also queues it for the central
// manager. Returns 0 when fair share is off or the step has no data, else 1; the 1 says nothing
// about delivery.
int recordUsage(ZmDaemon& d, ScheddStep* r, const char* label, bool lastOnly, bool send) {
  if (!FairShare::isOn) return 0;
  FairShareHashtable* used = r->step()->getFairShareData(label, lastOnly ? 1 : 0);
  if (used == nullptr) return 0;
  FairShareHashtable* mine = d.fairShareHashtable;
  dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
           label, mine->name().data(), 0);
  mine->writeLock(label);
  dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", label, 0);
  mine->do_add(used, label);
  dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n",
           label, mine->name().data(), 0);
  mine->releaseLock(label);
  // The step's table belongs to this function until here and must go exactly one way: deleted now,
  // or given to the transaction, after which it may not be touched.
  if (!send) {
    delete used;
    return 1;
  }
  // The step's own usage goes to the central manager; the table goes with the transaction.
  d.queueJobUpdateToNegotiator(new SendFairShareDataOutboundTransaction(used, false));
  return 1;
}

}  // namespace fairshare
