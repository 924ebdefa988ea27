#pragma once
// A TCP listener of the test's own on a loopback address, for the central-manager probe: with
// a backlog of 0, fill() leaves the accept queue full so that new attempts go unanswered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zqtest {

struct LoopbackListener {
  int fd = -1, port = 0;
  std::string addr;
  std::vector<int> clients;
  // port 0: any free port.
  LoopbackListener(const char* address, int p, int backlog) : addr(address) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address_of(p);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  sockaddr_in address_of(int p) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(p));
    return a;
  }
  // Fills the accept queue so that the next attempt goes unanswered.
  void fill() {
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a = address_of(port);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      clients.push_back(c);
    }
    usleep(100000);
  }
  ~LoopbackListener() {
    for (int c : clients) close(c);
    if (fd >= 0) close(fd);
  }
};

}  // namespace zqtest
