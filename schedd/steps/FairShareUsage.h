#pragma once
// The fair-share usage of ended steps: a completed step's usage, and that of the last
// dispatch of a vacated serial step, is added to the daemon's fair-share table and sent to the
// central manager (153), which keeps the cluster-wide table; the answer says whether fair
// share is on there and its interval.
#include <atomic>

#include "lib/trans/TransAction.h"

class FairShareHashtable;
class ScheddStep;
class ZmDaemon;

namespace fairshare {
// When fair share is on: the step's usage (all its dispatches, or with lastOnly the last) is
// added to the daemon's table and, with send, sent to the central manager; 1 when added.
int recordUsage(ZmDaemon& d, ScheddStep* r, const char* label, bool lastOnly, bool send);
}  // namespace fairshare

// 153 to the central manager: the table's name, then its records; one int back: 0 fair
// share is off there (so it is here from now on), above 0 its interval (hours).
class SendFairShareDataOutboundTransaction : public OutboundTransAction {
 public:
  // Owns table unless it is the daemon's own (own).
  SendFairShareDataOutboundTransaction(FairShareHashtable* table, bool own);
  ~SendFairShareDataOutboundTransaction() override;
  void do_command() override;

  static std::atomic<int> cur_total_transactions;

 private:
  FairShareHashtable* table_;
  bool own_;
  int returnCode_ = -1;
};
