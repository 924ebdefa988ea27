#include "lib/vip/VantrelVipClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/ZqError.h"

namespace {

constexpr size_t kMaxAnswer = 1 << 20;

ZqError* failure(const std::string& network, const std::string& what) {
  return new ZqError(1, 1, nullptr, "The virtual address server of network %s: %s.\n", network.c_str(),
                     what.c_str());
}

}  // namespace

VantrelVipClient::VantrelVipClient(std::string network, std::string host, int port)
    : network_(std::move(network)), host_(std::move(host)), port_(port) {}

std::vector<std::string> VantrelVipClient::ask(const std::string& request) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &res) != 0 || res == nullptr)
    throw failure(network_, "cannot resolve " + host_);
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
  auto left = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
  };
  auto fail = [&](const std::string& what) {
    if (fd >= 0) close(fd);
    return failure(network_, what + " (" + host_ + ":" + std::to_string(port_) + ")");
  };
  if (fd < 0) {
    freeaddrinfo(res);
    throw fail("no socket");
  }
  const int rc = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0 && errno != EINPROGRESS) throw fail(std::string("cannot connect: ") + strerror(errno));
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (poll(&p, 1, left()) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    throw fail(std::string("cannot connect: ") + strerror(err ? err : ETIMEDOUT));
  const std::string line = request + "\n";
  for (size_t sent = 0; sent < line.size();) {
    p = {fd, POLLOUT, 0};
    if (poll(&p, 1, left()) != 1) throw fail("the request cannot be sent");
    const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw fail("the request cannot be sent");
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  for (;;) {
    p = {fd, POLLIN, 0};
    if (poll(&p, 1, left()) != 1) throw fail("no answer");
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) throw fail("no answer");
    answer.append(buf, static_cast<size_t>(n));
    const size_t nl = answer.find('\n');
    if (nl != std::string::npos) {
      answer.resize(nl);
      break;
    }
    if (answer.size() > kMaxAnswer) throw fail("the answer is too long");
  }
  close(fd);
  std::istringstream in(answer);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words[0] != "OK")
    throw failure(network_, words.empty() ? std::string("an empty answer") : answer);
  words.erase(words.begin());
  return words;
}

void VantrelVipClient::status(int, int, int* free, int* total) {
  const std::vector<std::string> w = ask("STATUS");
  if (w.size() != 2) throw failure(network_, "a malformed status answer");
  if (free) *free = atoi(w[0].c_str());
  if (total) *total = atoi(w[1].c_str());
}

void VantrelVipClient::getVipserverNetmask(std::string& netmask) {
  const std::vector<std::string> w = ask("NETMASK");
  if (w.size() != 1) throw failure(network_, "a malformed netmask answer");
  netmask = w[0];
}

void VantrelVipClient::get(int count, std::vector<std::string>& addresses, const std::string& stepId) {
  std::vector<std::string> w = ask("GET " + std::to_string(count) + " " + stepId);
  if (static_cast<int>(w.size()) != count) {
    // Not what was asked for: whatever came goes back.
    if (!w.empty()) release(w, stepId);
    throw failure(network_, "a wrong number of addresses");
  }
  addresses = std::move(w);
}

void VantrelVipClient::use(const std::vector<std::string>& addresses, const std::string& stepId) {
  std::string request = "USE " + stepId;
  for (const std::string& a : addresses) request += " " + a;
  ask(request);
}

int VantrelVipClient::release(const std::vector<std::string>& addresses, const std::string& stepId) {
  if (addresses.empty()) return 0;
  std::string request = "RELEASE " + stepId;
  for (const std::string& a : addresses) request += " " + a;
  const std::vector<std::string> w = ask(request);
  return w.size() == 1 ? atoi(w[0].c_str()) : 0;
}

VantrelVipClient* findVipserver(const std::string& network) {
  auto* c = ZqConfig::this_cluster;
  if (c == nullptr || network.empty()) return nullptr;
  const int port = c->get_int("DROVANE_VIPSERVER_PORT", 0, 0, 65535);
  if (port <= 0) return nullptr;
  const string hosts = c->get_text("DROVANE_VIPSERVER_HOSTS", "");
  std::istringstream in(hosts.data() ? hosts.data() : "");
  for (std::string pair; in >> pair;) {
    const size_t colon = pair.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size()) continue;
    if (pair.compare(0, colon, network) == 0) return new VantrelVipClient(network, pair.substr(colon + 1), port);
  }
  return nullptr;
}
