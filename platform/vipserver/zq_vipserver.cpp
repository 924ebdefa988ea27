// zq_vipserver -p port -a first-address -c count -m netmask [-b bind-address]
// The virtual address server of one network (docs/vipserver.md): listens on TCP (127.0.0.1
// unless told otherwise) and answers one request line per connection. Ends on SIGTERM or
// SIGINT; prints "listening on <port>" once it takes connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vipserver/VipPool.h"

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// One request line, read with a deadline of 5 seconds in all; false when none came whole.
bool readLine(int fd, std::string& line) {
  line.clear();
  for (int waited = 0; waited < 50;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ++waited;
      if (stopping) return false;
      continue;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
    const size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (line.size() > VipPool::MAX_LINE) return false;
  }
  return false;
}

int usage() {
  fprintf(stderr, "usage: zq_vipserver -p port -a first-address -c count -m netmask [-b bind-address]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, count = 0;
  std::string first, netmask, bind_to = "127.0.0.1";
  for (int c; (c = getopt(argc, argv, "p:a:c:m:b:")) != -1;) {
    switch (c) {
      case 'p': port = atoi(optarg); break;
      case 'a': first = optarg; break;
      case 'c': count = atoi(optarg); break;
      case 'm': netmask = optarg; break;
      case 'b': bind_to = optarg; break;
      default: return usage();
    }
  }
  VipPool pool;
  if (port < 0 || port > 65535 || !pool.init(first, count, netmask)) return usage();
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (s < 0 || inet_pton(AF_INET, bind_to.c_str(), &a.sin_addr) != 1 ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    fprintf(stderr, "zq_vipserver: cannot listen on %s:%d: %s\n", bind_to.c_str(), port, strerror(errno));
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  printf("listening on %d\n", ntohs(a.sin_port));
  fflush(stdout);
  while (!stopping) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string line;
    if (readLine(c, line)) {
      const std::string answer = pool.handle(line) + "\n";
      (void)!write(c, answer.data(), answer.size());
    }
    close(c);
  }
  close(s);
  return 0;
}
