#pragma once
// The job queue daemon's own outbound transactions of its start-up and shutdown: the reset
// notice to the central manager (22), its machine report to the collector (19) and its
// shutdown notice to the collector (24).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/trans/TransAction.h"

class ZqMachine;

// 22: the central manager refetches this daemon's jobs. The header is the whole notice.
class ResetCMOutboundTransaction : public OutboundTransAction {
 public:
  enum { NUMBER = 22 };
  ResetCMOutboundTransaction() : OutboundTransAction(NUMBER, SOCKET_STREAM) {}
  void do_command() override;
};

// 19: the local machine record, as it stands when the transaction runs. A report that
// cannot be delivered is not retried: the next interval sends a fresh one, and a stale one
// kept at the head of the collector's queue would hold up what follows it there.
class SendZqMachineOutboundTransaction : public OutboundTransAction {
 public:
  enum { NUMBER = 19 };
  // Takes a reference on machine.
  explicit SendZqMachineOutboundTransaction(ZqMachine* machine);
  ~SendZqMachineOutboundTransaction() override;
  void do_command() override;
  int reInit(int) override { return 0; }

 private:
  ZqMachine* machine_;
};

// Posted once, when the shutdown notice was sent or given up; waited for with a bound.
class ShutdownNoticeLatch {
 public:
  void post();
  // True when posted before ms milliseconds passed on the library's clock.
  bool wait(int64_t ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool posted_ = false;
};

// 24: the header alone tells the collector that this daemon stops. Sent once: a failed
// attempt, or the queue letting it go unsent, releases the waiting shutdown all the same.
class ScheddShutdownOutboundTransaction : public OutboundTransAction {
 public:
  enum { NUMBER = 24 };
  explicit ScheddShutdownOutboundTransaction(std::shared_ptr<ShutdownNoticeLatch> latch)
      : OutboundTransAction(NUMBER, SOCKET_STREAM), latch_(std::move(latch)) {}
  ~ScheddShutdownOutboundTransaction() override { latch_->post(); }
  void do_command() override;
  int reInit(int attempts) override;

 private:
  std::shared_ptr<ShutdownNoticeLatch> latch_;
};
