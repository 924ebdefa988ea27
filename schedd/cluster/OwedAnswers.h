#pragma once
// What this job queue daemon owes to users of other clusters when it ends (a stop signal, or
// its master gone): every relayed command or query it took answers its requester once, and
// the answers already on their way (136, to another cluster's daemon or to a waiting tool)
// leave before the queues stop. Without this, a daemon that ends drops them all, and each
// requester waits out its whole time for nothing.
//
// A relay owes its answer from the moment it is queued until the queue lets it go. At the
// end, settle gives the relays still owing a part of its time to answer on their own, has the
// rest answer their failure now (each relay answers at most once: its own claim decides a
// race with its queue's thread), then waits for the answers to leave.
#include <cstdint>

class OutboundTransAction;

namespace owedanswers {

// Mixed into a relay transaction that answers its requester once.
class Debt {
 public:
  // The failure answer, when the daemon ends before the relay answered; nothing when it
  // already did.
  virtual void answerAtEnd() = 0;

 protected:
  ~Debt() = default;
};

// From the relay's enqueued() and dequeued(): while the queue holds tx.
void owe(OutboundTransAction* tx, Debt* debt);
void paid(OutboundTransAction* tx);

// From the answer transaction's enqueued() and dequeued().
void answerQueued();
void answerGone();

// At the daemon's end, before its queues stop: as above, within wait_ms on the library's
// clock.
void settle(int64_t wait_ms);
// What the daemon's end gives settle.
constexpr int64_t END_WAIT_MS = 10 * 1000;

// Relays owing, answers on their way (for the tests).
int owing();
int answersOnTheirWay();

}  // namespace owedanswers
