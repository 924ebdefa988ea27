#pragma once
// The checkpoint product's virtual address server, our stand-in: one pool of IPv4 addresses
// of one network, handed out to job steps and given back. The server program (zq_vipserver)
// answers one request line per connection with one answer line; the protocol is in
// docs/vipserver.md. VipPool is its state and its request handling, without the network.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class VipPool {
 public:
  // count addresses from first (dotted IPv4) on; false when they do not make a pool.
  bool init(const std::string& first, int count, const std::string& netmask);
  // One request line (without its line end) to its answer line (without its line end).
  std::string handle(const std::string& request);

  // The requests, as handle calls them: each false with why when refused, nothing changed.
  bool get(int count, const std::string& owner, std::vector<std::string>& out, std::string& why);
  bool use(const std::string& owner, const std::vector<std::string>& addresses, std::string& why);
  // Gives back those of the addresses that owner holds; how many.
  int release(const std::string& owner, const std::vector<std::string>& addresses);
  int free() const;
  int total() const { return static_cast<int>(addresses_.size()); }
  const std::string& netmask() const { return netmask_; }

  // The longest request line and the most addresses one request may name.
  static constexpr size_t MAX_LINE = 65536;
  static constexpr int MAX_COUNT = 4096;

 private:
  std::vector<uint32_t> addresses_;  // in order
  std::map<uint32_t, std::string> held_;  // address -> owner
  std::string netmask_;
};

// "a.b.c.d" to its value; false when text is not one.
bool parse_ipv4(const std::string& text, uint32_t& value);
std::string format_ipv4(uint32_t value);
