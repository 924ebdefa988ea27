/*
 * Turns one request line into one answer line against a run of consecutive IPv4 addresses. handle
 * splits the line into words and passes them to get, use or release, which share held_, the map
 * from address to owner; a pool address missing from it is free. Addresses are kept as host-order
 * integers, so that counting up gives the next one. Nothing here locks, so calls on one pool must
 * come one at a time.
 */
#include "platform/vipserver/VipPool.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <set>
#include <sstream>

bool parse_ipv4(const std::string& text, uint32_t& value) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  value = ntohl(a.s_addr);
  return true;
}

std::string format_ipv4(uint32_t value) {
  in_addr a{};
  a.s_addr = htonl(value);
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

namespace {

// An owner is one word of printable characters.
bool validOwner(const std::string& o) {
  if (o.empty() || o.size() > 256) return false;
  for (unsigned char c : o)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string joined(const std::vector<std::string>& v, size_t from) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) out += (out.empty() ? "" : " ") + v[i];
  return out;
}

}  // namespace

bool VipPool::init(const std::string& first, int count, const std::string& netmask) {
  uint32_t start = 0, mask = 0;
  if (!parse_ipv4(first, start) || !parse_ipv4(netmask, mask) || count <= 0 || count > MAX_COUNT * 16 ||
      static_cast<uint64_t>(start) + static_cast<uint64_t>(count) > 0xFFFFFFFFull)
    return false;
  addresses_.clear();
  held_.clear();
  for (int i = 0; i < count; ++i) addresses_.push_back(start + static_cast<uint32_t>(i));
  netmask_ = netmask;
  return true;
}

// Cannot go below zero, because held_ takes in only pool addresses: get picks them from addresses_
// and use checks each one.
int VipPool::free() const { return total() - static_cast<int>(held_.size()); }

bool VipPool::get(int count, const std::string& owner, std::vector<std::string>& out, std::string& why) {
  out.clear();
  if (!validOwner(owner)) return why = "bad owner", false;
  if (count <= 0 || count > MAX_COUNT) return why = "bad count", false;
  if (count > free()) return why = "only " + std::to_string(free()) + " addresses are free", false;
  // The count was checked against free(), so this walk fills out. The lowest free addresses go
  // first: with .1 to .4 in the pool and .2 held, a request for two gets .1 and .3.
  for (uint32_t a : addresses_) {
    if (static_cast<int>(out.size()) == count) break;
    if (held_.count(a)) continue;
    out.push_back(format_ipv4(a));
  }
  for (const std::string& s : out) {
    uint32_t a = 0;
    parse_ipv4(s, a);
    held_[a] = owner;
  }
  return true;
}

bool VipPool::use(const std::string& owner, const std::vector<std::string>& addresses, std::string& why) {
  if (!validOwner(owner)) return why = "bad owner", false;
  if (addresses.empty() || static_cast<int>(addresses.size()) > MAX_COUNT) return why = "bad count", false;
  std::set<uint32_t> pool(addresses_.begin(), addresses_.end());
  std::vector<uint32_t> wanted;
  for (const std::string& s : addresses) {
    uint32_t a = 0;
    if (!parse_ipv4(s, a)) return why = "not an address: " + s, false;
    if (!pool.count(a)) return why = "not in this network's pool: " + s, false;
    auto it = held_.find(a);
    if (it != held_.end() && it->second != owner) return why = s + " is held by " + it->second, false;
    wanted.push_back(a);
  }
  // Marking waits until every address has passed, so one refusal leaves the others unmarked too.
  // Addresses the owner already holds pass, so repeating a request succeeds and changes nothing.
  for (uint32_t a : wanted) held_[a] = owner;
  return true;
}

int VipPool::release(const std::string& owner, const std::vector<std::string>& addresses) {
  int n = 0;
  for (const std::string& s : addresses) {
    uint32_t a = 0;
    if (!parse_ipv4(s, a)) continue;
    auto it = held_.find(a);
    // An address named twice counts once, since the first erase leaves nothing for the second to
    // find.
    if (it == held_.end() || it->second != owner) continue;
    held_.erase(it);
    ++n;
  }
  return n;
}

std::string VipPool::handle(const std::string& request) {
  if (request.size() > MAX_LINE) return "ERR request too long";
  const std::vector<std::string> w = words(request);
  if (w.empty()) return "ERR empty request";
  std::string why;
  if (w[0] == "STATUS" && w.size() == 1) return "OK " + std::to_string(free()) + " " + std::to_string(total());
  if (w[0] == "NETMASK" && w.size() == 1) return "OK " + netmask_;
  if (w[0] == "GET" && w.size() == 3) {
    char* end = nullptr;
    const long count = strtol(w[1].c_str(), &end, 10);
    // The end test refuses "12x". The range test must come before the cast to int, which could cut
    // a larger long down to a count that looks valid.
    if (end == w[1].c_str() || *end != '\0' || count <= 0 || count > MAX_COUNT) return "ERR bad count";
    std::vector<std::string> out;
    if (!get(static_cast<int>(count), w[2], out, why)) return "ERR " + why;
    return "OK " + joined(out, 0);
  }
  if (w[0] == "USE" && w.size() >= 3) {
    if (!use(w[1], std::vector<std::string>(w.begin() + 2, w.end()), why)) return "ERR " + why;
    return "OK";
  }
  if (w[0] == "RELEASE" && w.size() >= 3)
    return "OK " + std::to_string(release(w[1], std::vector<std::string>(w.begin() + 2, w.end())));
  return "ERR unknown request";
}
