#include "zqapi/util/ProcId.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "lib/util/String.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/TextUtil.h"

namespace {

// Host texts handed out in ids stay valid for the process's life; each distinct text is
// kept once.
char* internHost(const char* host) {
  static std::mutex lock;
  static auto* pool = new std::set<std::string_view>;  // never destroyed: ids outlive exit
  std::lock_guard<std::mutex> hold(lock);
  auto it = pool->find(host);
  if (it != pool->end()) return const_cast<char*>(it->data());
  char* kept = strdupx(host);
  pool->insert(kept);
  return kept;
}

// The decimal value of a component of digits, or -1 when it is out of the int range.
int numberOf(std::string_view part) {
  if (part.size() > 10) return -1;
  long long v = 0;
  for (char c : part) v = v * 10 + (c - '0');
  return v > INT_MAX ? -1 : static_cast<int>(v);
}

bool isNumeric(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

// The first n components can name a host: characters of host names and address literals
// only, and not all numeric unless they are an IPv4 address.
bool canBeHost(const std::vector<std::string_view>& parts, size_t n) {
  if (n == 0) return false;
  bool all_numeric = true;
  for (size_t i = 0; i < n; i++) {
    for (char c : parts[i])
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != ':') return false;
    all_numeric = all_numeric && isNumeric(parts[i]);
  }
  return !all_numeric || n == 4;
}

PROC_ID* convert(const char* text, bool canonical) {
  thread_local PROC_ID id;
  if (!text || !*text) return nullptr;
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  for (;;) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  for (std::string_view p : parts)
    if (p.empty()) return nullptr;

  const size_t n = parts.size();
  size_t host_parts;  // components before the numbers
  bool has_step;
  if (!isNumeric(parts[n - 1])) return nullptr;
  if (n == 1) {
    host_parts = 0, has_step = false;
  } else if (n == 2 && isNumeric(parts[0])) {
    host_parts = 0, has_step = true;
  } else if (n >= 3 && isNumeric(parts[n - 2]) && canBeHost(parts, n - 2)) {
    host_parts = n - 2, has_step = true;
  } else if (canBeHost(parts, n - 1)) {
    host_parts = n - 1, has_step = false;
  } else {
    return nullptr;
  }

  int job = numberOf(parts[host_parts]);
  int step = has_step ? numberOf(parts[n - 1]) : -1;
  if (job < 1 || (has_step && step < 0)) return nullptr;

  string host;
  if (host_parts) {
    host = string(text, parts[host_parts - 1].data() + parts[host_parts - 1].size() - text);
    if (canonical) adjustHostName(host);
  } else {
    host = localOfficialHostname();
  }
  if (host.empty()) return nullptr;
  id.job_number = job;
  id.step_number = step;
  id.host = internHost(host);
  return &id;
}

}  // namespace

PROC_ID* ConvertToProcId(const char* text) { return convert(text, true); }

PROC_ID* ConvertToProcIdAsTyped(const char* text) { return convert(text, false); }
