/*
 * Accepts connections on a port and hands each one, with the identity filled in for it, to the
 * caller's function on one background thread, so calls to it never overlap. A start that fails
 * halfway leaves what it opened to stop().
 */
#include "lib/query/ToolListener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/stream/ZqStream.h"
#include "lib/trans/Identity.h"
#include "zqapi/net/Socket.h"
#include "zqapi/query/Exchange.h"

ToolListener::~ToolListener() { stop(); }

bool ToolListener::start(int number, Machine* self, Machine* from, Take take, std::string& why) {
  string w;
  socket_ = InternetSocket::bind(0, SOCK_STREAM, nullptr, w);
  if (socket_ == nullptr || pipe2(wake_, O_CLOEXEC) != 0) {
    why = socket_ == nullptr ? w.data() : strerror(errno);
    return false;
  }
  thread_ = std::thread([this, number, self, from, take = std::move(take)] {
    for (;;) {
      ProvenIdentity id;
      std::unique_ptr<ZqStream> in = accept_daemon_transaction(socket_, wake_[0], number, self, from, &id);
      if (in == nullptr) return;
      take(*in, id);
    }
  });
  return true;
}

int ToolListener::port() const { return socket_ ? socket_->port() : -1; }

void ToolListener::stop() {
  if (thread_.joinable()) {
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
    // The thread uses socket_ and the pipe until it returns, so both are released only after the
    // join.
    thread_.join();
  }
  for (int& fd : wake_)
    if (fd >= 0) close(fd), fd = -1;
  delete socket_;
  socket_ = nullptr;
}
