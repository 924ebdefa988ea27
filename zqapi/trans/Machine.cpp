#include "lib/trans/Machine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/thread/Clock.h"
#include "lib/trans/MachineQueue.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Socket.h"

namespace {

const char* const LOCK_NAME = "MachineSync";

// Guarded by Machine::MachineSync.
struct Registry {
  std::unordered_map<std::string, Machine*> by_name;  // names and aliases, lower case
  std::vector<Machine*> order;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string key_of(const char* name) {
  std::string k(name ? name : "");
  for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k;
}

// Re-resolving names is rate-limited: a stranger's connections must not make us hammer the
// resolver.
constexpr int64_t RESOLVE_INTERVAL_MS = 60 * 1000;

}  // namespace

Machine* (*Machine::_allocFcn)() = nullptr;
Semaphore Machine::MachineSync(1, 0, 0);

Machine* Machine::get_machine(const char* name) {
  static const char* const fn = "static Machine* Machine::get_machine(const char*)";
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (Machine* m = find_machine(name)) return m;
  lock_write(MachineSync, fn, LOCK_NAME);
  Registry& r = registry();
  auto it = r.by_name.find(key_of(name));
  Machine* m;
  if (it != r.by_name.end()) {
    m = it->second;
  } else {
    m = _allocFcn ? _allocFcn() : new Machine;
    m->name_ = name;
    r.by_name[key_of(name)] = m;
    r.order.push_back(m);
    dprintfx(D_MACHINE, "Machine %s registered.\n", name);
  }
  lock_release(MachineSync, fn, LOCK_NAME);
  return m;
}

Machine* Machine::find_machine(const char* name) {
  static const char* const fn = "static Machine* Machine::find_machine(const char*)";
  if (name == nullptr || name[0] == '\0') return nullptr;
  lock_read(MachineSync, fn, LOCK_NAME);
  Registry& r = registry();
  auto it = r.by_name.find(key_of(name));
  Machine* m = it != r.by_name.end() ? it->second : nullptr;
  lock_release(MachineSync, fn, LOCK_NAME);
  return m;
}

int Machine::nameCompare(const char* a, const char* b) { return stricmp(a ? a : "", b ? b : ""); }

std::vector<Machine*> Machine::machines() {
  lock_read(MachineSync, "static std::vector<Machine*> Machine::machines()", LOCK_NAME);
  std::vector<Machine*> out = registry().order;
  lock_release(MachineSync, "static std::vector<Machine*> Machine::machines()", LOCK_NAME);
  return out;
}

size_t Machine::count() {
  lock_read(MachineSync, "static size_t Machine::count()", LOCK_NAME);
  const size_t n = registry().order.size();
  lock_release(MachineSync, "static size_t Machine::count()", LOCK_NAME);
  return n;
}

void Machine::clear_registry() {
  static const char* const fn = "static void Machine::clear_registry()";
  lock_write(MachineSync, fn, LOCK_NAME);
  std::vector<Machine*> gone;
  gone.swap(registry().order);
  registry().by_name.clear();
  lock_release(MachineSync, fn, LOCK_NAME);
  for (Machine* m : gone) m->shutdownQueues();
  for (Machine* m : gone) delete m;
}

Machine::Machine() = default;

Machine::~Machine() {
  shutdownQueues();
  std::vector<MachineQueue*> qs;
  {
    std::lock_guard<std::mutex> g(m_);
    qs.swap(queues_);
  }
  // A delivery that was broken off still counts on this record as it ends.
  for (MachineQueue* q : qs) {
    if (!q->waitStopped(10 * 1000))
      dprintfx(D_ALWAYS, "Machine %s: a queue did not stop.\n", name_.data());
    q->rel_ref("virtual Machine::~Machine()");
  }
}

int Machine::addAlias(const char* alias) {
  static const char* const fn = "int Machine::addAlias(const char*)";
  if (alias == nullptr || alias[0] == '\0') return 0;
  if (hasName(alias)) return 1;
  lock_write(MachineSync, fn, LOCK_NAME);
  Registry& r = registry();
  bool registered = std::find(r.order.begin(), r.order.end(), this) != r.order.end();
  int ok = 1;
  if (registered) {
    auto it = r.by_name.find(key_of(alias));
    if (it != r.by_name.end() && it->second != this)
      ok = 0;
    else
      r.by_name[key_of(alias)] = this;
  }
  if (ok) {
    std::lock_guard<std::mutex> g(m_);
    aliases_.push_back(string(alias));
  }
  lock_release(MachineSync, fn, LOCK_NAME);
  return ok;
}

std::vector<string> Machine::aliases() const {
  std::lock_guard<std::mutex> g(m_);
  return aliases_;
}

int Machine::hasName(const char* name) const {
  if (name == nullptr) return 0;
  if (nameCompare(name_.data(), name) == 0) return 1;
  std::lock_guard<std::mutex> g(m_);
  for (const string& a : aliases_)
    if (nameCompare(a.data(), name) == 0) return 1;
  return 0;
}

int Machine::addAddress(const char* address) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (address && inet_pton(AF_INET, address, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (address && inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    return 0;
  }
  std::lock_guard<std::mutex> g(m_);
  configured_.push_back(s);
  return 1;
}

int Machine::resolveAddresses() {
  std::lock_guard<std::mutex> one(resolve_m_);
  std::vector<string> names;
  {
    std::lock_guard<std::mutex> g(m_);
    int64_t now = Clock::current()->now_ms();
    if (resolved_at_ms_ >= 0 && now - resolved_at_ms_ < RESOLVE_INTERVAL_MS) return 0;
    resolved_at_ms_ = now;
    names.push_back(name_);
    for (const string& a : aliases_) names.push_back(a);
  }
  std::vector<sockaddr_storage> found;
  for (const string& n : names) {
    auto more = resolve_host(n.data(), 0, SOCK_STREAM);
    found.insert(found.end(), more.begin(), more.end());
  }
  std::lock_guard<std::mutex> g(m_);
  resolved_.swap(found);
  return 1;
}

int Machine::hasAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length == 0) return 0;
  auto match = [&](const std::vector<sockaddr_storage>& list) {
    for (const auto& a : list)
      if (same_address(reinterpret_cast<const sockaddr*>(&a), address)) return true;
    return false;
  };
  {
    std::lock_guard<std::mutex> g(m_);
    if (!configured_.empty()) return match(configured_) ? 1 : 0;
    if (match(resolved_)) return 1;
  }
  // Resolved again, or just now by another asker: either way the list is current.
  resolveAddresses();
  std::lock_guard<std::mutex> g(m_);
  return match(resolved_) ? 1 : 0;
}

std::vector<sockaddr_storage> Machine::connectAddresses(int port) {
  auto withPort = [port](std::vector<sockaddr_storage> out) {
    for (auto& a : out) {
      if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(port));
      else
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(port));
    }
    return out;
  };
  {
    std::lock_guard<std::mutex> g(m_);
    if (!configured_.empty()) return withPort(configured_);
    const int64_t now = Clock::current()->now_ms();
    if (!reached_.empty() && reached_at_ms_ >= 0 && now - reached_at_ms_ < RESOLVE_INTERVAL_MS &&
        now >= reached_at_ms_)
      return withPort(reached_);
  }
  // Looked up without the lock; a name that resolves to nothing is asked again next time.
  std::vector<sockaddr_storage> found = resolve_host(name_.data(), 0, SOCK_STREAM);
  std::lock_guard<std::mutex> g(m_);
  if (!found.empty()) {
    reached_ = found;
    reached_at_ms_ = Clock::current()->now_ms();
  }
  return withPort(std::move(found));
}

int Machine::getLastKnownVersion() {
  protocol_lock_.pr();
  int v = last_known_version_;
  protocol_lock_.v();
  return v;
}

void Machine::setLastKnownVersion(int version) {
  protocol_lock_.p();
  last_known_version_ = version;
  protocol_lock_.v();
}

MachineQueue* Machine::queueFor(SocketType type, int port, const char* path, int lane) {
  std::lock_guard<std::mutex> g(m_);
  for (MachineQueue* q : queues_) {
    if (q->socketType() != type || q->lane() != lane) continue;
    if (path && path[0]) {
      if (q->identity() == (string("path ") + path)) return q;
    } else if (q->port() == port && q->identity() == (string("port ") + string(port))) {
      return q;
    }
  }
  MachineQueue* q;
  if (type == SOCKET_DGRAM)
    q = new MachineDgramQueue(path, port);
  else if (type == SOCKET_NONE)
    q = new MachineLocalQueue();
  else
    q = new MachineStreamQueue(path, port);
  q->setLane(lane);
  queues_.push_back(q);
  return q;
}

int Machine::laneFor(const string& key, int lanes) {
  if (lanes <= 1) return 0;
  const size_t h = std::hash<std::string_view>{}(std::string_view(key.data(), key.length()));
  return static_cast<int>(h % static_cast<size_t>(lanes));
}

int Machine::queueTransaction(OutboundTransAction* tx, SocketType type, int port,
                              const char* path) {
  return queueFor(type, port, path)->enQueue(tx, this);
}

void Machine::shutdownQueues() {
  std::vector<MachineQueue*> qs;
  {
    std::lock_guard<std::mutex> g(m_);
    qs = queues_;
  }
  for (MachineQueue* q : qs) q->shutdown();
}

int Machine::cancelTransactions() {
  std::vector<MachineQueue*> qs;
  {
    std::lock_guard<std::mutex> g(m_);
    qs = queues_;
  }
  int n = 0;
  for (MachineQueue* q : qs) n += q->cancelTransactions();
  return n;
}
