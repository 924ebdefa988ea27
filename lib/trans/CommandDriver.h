#pragma once
// The handler of one inbound transaction number: CommandDriver<T>::run creates T on the
// stream for the sending machine, counts it, filters it, drives it to the end and releases
// it. A daemon's command table holds one run per number.
#include "lib/stream/ZqStream.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "lib/trans/TransAction.h"
#include "lib/trans/TransActionCounter.h"

// Library halves of the driver's log lines.
// "%s: Transaction reference count incremented to %d\n" / "... decremented to %d\n"
// (D_LOCKING), with the driver's signature text.
void trans_log_ref(const char* signature, int count, int incremented);
// The catalogued "Filter prevented transaction from executing." line (set 28, number 1).
void trans_log_filtered();

typedef int (*CommandHandler)(ZqStream& stream, Machine* peer, void* context);

template <class T>
class CommandDriver {
 public:
  // 1 when the transaction ended with good status and the stream still holds its
  // connection, else 0.
  static int run(ZqStream& stream, Machine* peer, void* context) {
    const char* const signature = __PRETTY_FUNCTION__;
    T* t = new T(stream, peer);
    t->get_ref(nullptr);
    trans_log_ref(signature, t->display_ref(), 1);
    t->setContext(context);
    if (peer) peer->transactionCounter().incrData(TransActionCounter::RECEIVED);

    if (t->commandFilter() != 0) {
      trans_log_filtered();
    } else {
      while (t->reExecute() == 0) {
      }
      Thread::loseControl();
    }

    int result;
    if (t->getStatus() == 0) {
      if (peer) peer->transactionCounter().incrData(TransActionCounter::FAILED);
      result = 0;
    } else {
      result = stream.connection() != nullptr ? 1 : 0;
    }

    trans_log_ref(signature, t->display_ref() - 1, 0);
    t->rel_ref(nullptr);
    return result;
  }
};
