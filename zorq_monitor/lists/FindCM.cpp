/*
 * Probes for the services of a Zorqen cluster and reports the outcome as message lists a window
 * can show. The central-manager probe opens a TCP connection through do_connect, which resolves a
 * host and tries its addresses in turn, and connectWithin bounds the wait for each of them. A
 * descriptor obtained by the probe serves as proof that something answers and is closed again
 * before the messages go back. The Schedd and scheduler reports open no connection and format what
 * the caller passes in. Nothing is kept between calls.
 */
#include "zorq_monitor/lists/FindCM.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace zqlists {

namespace {

// The monotonic clock keeps a deadline valid when the wall clock is set during a wait.
long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Connects fd within the deadline; 0, else an errno.
int connectWithin(int fd, const struct sockaddr* addr, socklen_t len, int timeout_ms) {
  // The socket is made non-blocking so that connect returns at once and poll can limit the wait.
  // The original flags are put back after a successful connect; on an error the caller closes the
  // descriptor.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int err = 0;
  if (connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return errno;
    const long long end = nowMs() + timeout_ms;
    for (;;) {
      struct pollfd p = {fd, POLLOUT, 0};
      // The remaining time is worked out again in each round, so a poll interrupted by a signal
      // does not restart the full timeout. The check below also keeps a negative value from poll,
      // which would wait without limit.
      const long long left = end - nowMs();
      if (left <= 0) return ETIMEDOUT;
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return ETIMEDOUT;
      // A writable socket means the attempt has ended, not that it succeeded; SO_ERROR holds the
      // outcome, 0 for a connection.
      socklen_t el = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return errno;
      break;
    }
  }
  if (err == 0 && fcntl(fd, F_SETFL, flags) < 0) return errno;
  return err;
}

}  // namespace

int do_connect(const char* host, int port, Messages& out, int timeout_ms) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (host == nullptr || getaddrinfo(host, service.c_str(), &hints, &list) != 0 || list == nullptr) {
    trace(out, format("do_connect: Can't find host \"%s\".\n", host ? host : ""));
    return CONNECT_FAILED;
  }
  // Stays at CONNECT_FAILED when each address is refused or times out. The timeout counts per
  // address, so a host with three silent addresses can take three times timeout_ms.
  int result = CONNECT_FAILED;
  for (struct addrinfo* a = list; a; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      say(out, 0, format("do_connect: cannot open a socket: %s.\n", strerror(errno)));
      result = CONNECT_NO_SOCKET;
      break;
    }
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
      say(out, 0, format("do_connect: setsockopt( SO_KEEPALIVE ): %s.\n", strerror(errno)));
      close(fd);
      continue;
    }
    const int err = connectWithin(fd, a->ai_addr, a->ai_addrlen, timeout_ms);
    if (err == 0) {
      result = fd;
      break;
    }
    trace(out, format("do_connect: connect returns %d, errno = %d\n", -1, err));
    close(fd);
  }
  freeaddrinfo(list);
  return result;
}

Messages cmdFindCM(const std::vector<std::string>& cm, const std::string& connected, int port, int timeout_ms) {
  Messages out;
  if (cm.empty()) {
    say(out, 185, "2539-077 Cannot find a central manager\n");
    return out;
  }
  trace(out, format("status: Attempting to connect with Central Manager at %s\n", connected.c_str()));
  int fd = do_connect(connected.c_str(), port, out, timeout_ms);
  // The size of cm stands for "not in the list". If the connected host answers but is not listed,
  // neither the primary nor the alternate message appears.
  size_t position = cm.size();
  if (fd >= 0) {
    for (size_t i = 0; i < cm.size(); ++i)
      if (cm[i] == connected) {
        position = i;
        break;
      }
  } else {
    // Reached when the connected host did not answer: the list is tried in order, primary first.
    // With cm {a, b} and only b answering, position becomes 1 and messages 104 and 105 name a and
    // b.
    for (size_t i = 0; i < cm.size(); ++i) {
      trace(out, format("status: Attempting to connect with Central Manager at %s\n", cm[i].c_str()));
      fd = do_connect(cm[i].c_str(), port, out, timeout_ms);
      if (fd >= 0) {
        position = i;
        break;
      }
    }
  }
  if (position == 0) {
    say(out, 103, format("Central manager is running on %s.\n", cm[0].c_str()));
  } else if (position < cm.size()) {
    say(out, 104, format("The Central Manager is defined on %s, but is unusable\n", cm[0].c_str()));
    say(out, 105, format("Alternate Central Manager is serving from %s\n", cm[position].c_str()));
  }
  if (fd < 0) say(out, 184, format("XEMSG076 Central manager is defined on %s. Cannot connect to Zorqen Central Manager.\n", cm[0].c_str()));
  else close(fd);
  return out;
}

Messages cmdFindSchedd(const std::vector<std::string>& hosts) {
  Messages out;
  if (hosts.empty()) {
    say(out, 107, "Cannot find any machines running a Schedd host.\n");
    return out;
  }
  say(out, 106, "Zorqen Schedd hosts are defined on\n");
  for (const std::string& h : hosts) out.push_back(ListMessage{33, 0, "\t" + h + "\n", false});
  return out;
}

Messages cmdFindScheduler(const std::string& type) {
  Messages out;
  if (!type.empty()) say(out, 293, format("The %s scheduler is in use.\n", type.c_str()));
  else say(out, 294, "Cannot determine which scheduler is in use.\n");
  return out;
}

}  // namespace zqlists
