/*
 * Carries out one fair-share order and acknowledges it. carryOut reads the order and, for a
 * restore, the table behind it; replaceTable then swaps the contents and stores them under the
 * table's write lock. do_command sends the resulting code back, whether it is 0 or -1.
 */
#include "schedd/orders/FairShareOrder.h"

#include "lib/model/FairShare.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"

namespace {

const char* const kFn = "virtual void FairShareOrderInboundTransaction::do_command()";

// The order comes off the stream, so it is used as an index only after it matches a known value.
const char* orderName(int order) {
  return order == FairShare::RESET || order == FairShare::RESTORE ? FairShare::fair_share_orders[order]
                                                                   : "UNKNOWN";
}

// Makes the daemon's table hold what replacement holds (nothing for a reset) and stores it:
// 0, or -1 with the table and its store as they were.
int replaceTable(ZmDaemon& d, FairShareHashtable* replacement) {
  FairShareHashtable* mine = d.fairShareHashtable;
  mine->writeLock(kFn);
  FairShareHashtable before("FairShareHashtableBeforeOrder");
  // The old records are copied before the clear, as they are needed again if the store refuses the
  // new ones.
  before.do_add(mine, kFn);
  mine->do_clear(kFn);
  if (replacement) mine->do_add(replacement, kFn);
  // Having no queue counts as a failed store and leads to the same roll-back.
  int rc = d.fairShareQueue ? d.fairShareQueue->storeTable(*mine) : -1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %s cannot be stored; it keeps its records.\n", kFn,
             mine->name().data());
    mine->do_clear(kFn);
    mine->do_add(&before, kFn);
  }
  // Held through store and roll-back, so that others taking this lock never meet the table half
  // replaced.
  mine->releaseLock(kFn);
  return rc;
}

int carryOut(ZmDaemon& d, ZqStream& s) {
  s.decode();
  int order = -1;
  if (!s.route(order)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", kFn);
    return -1;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", kFn, orderName(order));
  dprintfx(D_ENTRY, "@@@ FairShareOrderCmd fairshare %s\n", orderName(order));
  if (order == FairShare::RESET) return replaceTable(d, nullptr);
  if (order != FairShare::RESTORE) return 0;
  string name;
  const int named = s.route(name) ? 1 : 0;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", kFn,
           name.data(), named);
  // The whole table is read before anything changes: a table cut short changes nothing.
  FairShareHashtable restored(name.data());
  if (!named || !restored.routeFastPath(s, kFn)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive the table to restore from the CM.\n", kFn);
    return -1;
  }
  return replaceTable(d, &restored);
}

}  // namespace

void FairShareOrderInboundTransaction::do_command() {
  const int rc = carryOut(*ZmDaemon::theZmDaemon, stream());
  ZqStream& s = stream();
  s.encode();
  int answer = rc;
  // status tells whether the answer went out, not whether the order succeeded.
  status = s.route(answer) && s.endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", kFn, rc);
}
