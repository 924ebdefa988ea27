#include "lib/query/ToolExchange.h"

#include <memory>
#include <mutex>

#include "lib/trans/TransAction.h"
#include "zqapi/query/Exchange.h"

namespace {

struct ToolDone : ExchangeDone {
  bool ok = false;
};

class ToolTransaction : public ExchangeTransaction {
 public:
  ToolTransaction(int number, std::function<bool(ZqStream&)> body, std::shared_ptr<ToolDone> d)
      : ExchangeTransaction(number, d), body_(std::move(body)), d_(std::move(d)) {}
  void do_command() override {
    ZqStream* s = transactionStream();
    status = 0;
    if (s == nullptr) return;
    const bool ok = body_(*s);
    status = 1;
    std::lock_guard<std::mutex> l(d_->m);
    d_->ok = ok;
  }

 private:
  std::function<bool(ZqStream&)> body_;
  std::shared_ptr<ToolDone> d_;
};

}  // namespace

bool zq_tool_exchange(int number, Machine* target, int port,
                      std::function<bool(ZqStream&)> body, int connect_s, int answer_s) {
  if (target == nullptr) return false;
  auto d = std::make_shared<ToolDone>();
  auto* tx = new ToolTransaction(number, std::move(body), d);
  tx->get_ref("zq_tool_exchange");
  // body works on the caller's data: the exchange returns only once its queue has stopped.
  const bool ended = run_exchange(tx, *d, target, port, connect_s, answer_s);
  tx->rel_ref("zq_tool_exchange");
  std::lock_guard<std::mutex> l(d->m);
  return ended && d->ok;
}
