#include "cm/daemon/CMnotify.h"

#include "lib/thread/Thread.h"

void CMnotifyTxOut::set_thread_control() { Thread::loseControl(); }

void CMnotifyTxOut::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  s->encode();
  status = s->endofrecord(1) ? 1 : 0;
}
