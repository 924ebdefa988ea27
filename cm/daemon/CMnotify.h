#pragma once
// The negotiator tells the master daemon of its own machine that it is up (transaction 67):
// an empty record, nothing read back.
#include "lib/trans/TransAction.h"

class CMnotifyTxOut : public OutboundTransAction {
 public:
  enum { NUMBER = 67 };
  CMnotifyTxOut() : OutboundTransAction(NUMBER, SOCKET_STREAM) {}
  ~CMnotifyTxOut() override {}
  // Runs without the execution lock.
  void set_thread_control() override;
  void do_command() override;
};
