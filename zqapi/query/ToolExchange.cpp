#include "lib/query/ToolExchange.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/TransAction.h"

namespace {

struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
};

class ToolTransaction : public OutboundTransAction {
 public:
  ToolTransaction(int number, std::function<bool(ZqStream&)> body, std::shared_ptr<Done> d)
      : OutboundTransAction(number, SOCKET_STREAM), body_(std::move(body)), d_(std::move(d)) {}
  int reInit(int) override { return 0; }
  void do_command() override {
    ZqStream* s = transactionStream();
    status = 0;
    if (s == nullptr) return;
    const bool ok = body_(*s);
    status = 1;
    std::lock_guard<std::mutex> l(d_->m);
    d_->ok = ok;
  }
  void dequeued() override {
    OutboundTransAction::dequeued();
    std::lock_guard<std::mutex> l(d_->m);
    d_->done = true;
    d_->cv.notify_all();
  }

 private:
  std::function<bool(ZqStream&)> body_;
  std::shared_ptr<Done> d_;
};

}  // namespace

bool zq_tool_exchange(int number, Machine* target, int port,
                      std::function<bool(ZqStream&)> body, int connect_s, int answer_s) {
  if (target == nullptr) return false;
  auto d = std::make_shared<Done>();
  auto* tx = new ToolTransaction(number, std::move(body), d);
  tx->get_ref("zq_tool_exchange");
  auto* queue = new MachineStreamQueue(nullptr, port);
  queue->setRetryPolicy({1, 1, 1});
  queue->setTimeouts(connect_s, answer_s);
  bool ok = false;
  if (queue->enQueue(tx, target)) {
    // body works on the caller's data, so the call waits until the queue is done with it.
    std::unique_lock<std::mutex> l(d->m);
    d->cv.wait(l, [&] { return d->done; });
    ok = d->ok;
  }
  queue->shutdown();
  queue->waitStopped(10000);
  queue->rel_ref("zq_tool_exchange");
  tx->rel_ref("zq_tool_exchange");
  return ok;
}
