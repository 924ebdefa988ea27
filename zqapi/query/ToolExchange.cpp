/*
 * Runs a caller's function over a connection to a daemon and tells whether it succeeded.
 * zq_tool_exchange wraps the function in a ToolTransaction, run_exchange drives it, and the two
 * sides share a ToolDone whose flags are read and written under its mutex. The shorter overload
 * drops the started flag.
 */
#include "lib/query/ToolExchange.h"

#include <memory>
#include <mutex>

#include "lib/trans/TransAction.h"
#include "zqapi/query/Exchange.h"

namespace {

struct ToolDone : ExchangeDone {
  bool ok = false;
  bool started = false;
};

class ToolTransaction : public ExchangeTransaction {
 public:
  ToolTransaction(int number, std::function<bool(ZqStream&)> body, std::shared_ptr<ToolDone> d)
      : ExchangeTransaction(number, d), body_(std::move(body)), d_(std::move(d)) {}
  void do_command() override {
    ZqStream* s = transactionStream();
    status = 0;
    if (s == nullptr) return;
    {
      std::lock_guard<std::mutex> l(d_->m);
      d_->started = true;
    }
    // The lock is not held while body_ runs, since that can take as long as the network does.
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
  bool started = false;
  return zq_tool_exchange(number, target, port, nullptr, std::move(body), connect_s, answer_s,
                          started);
}

bool zq_tool_exchange(int number, Machine* target, int port, const char* local_path,
                      std::function<bool(ZqStream&)> body, int connect_s, int answer_s,
                      bool& started) {
  started = false;
  if (target == nullptr) return false;
  auto d = std::make_shared<ToolDone>();
  auto* tx = new ToolTransaction(number, std::move(body), d);
  tx->get_ref("zq_tool_exchange");
  // body works on the caller's data: the exchange returns only once its queue has stopped.
  const bool ended = run_exchange(tx, *d, target, port, connect_s, answer_s, local_path);
  tx->rel_ref("zq_tool_exchange");
  std::lock_guard<std::mutex> l(d->m);
  // started true with a false result means the body began and may have sent part of its data;
  // started false means it never ran.
  started = d->started;
  return ended && d->ok;
}
