#pragma once
// A directory of the process's own below /tmp for the files a benchmark or a fuzz target
// writes (a configuration, an administration file), removed when the process exits (a
// program that ends with _exit, which runs no exit handler, calls removeAll first): runs side
// by side and one after another leave nothing behind.
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace scratch {

namespace detail {
inline std::mutex& lock() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& made() {
  // Never destroyed: the exit handler below may run after the statics' destructors.
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}
}  // namespace detail

// Removes every directory made so far.
inline void removeAll() {
  std::lock_guard<std::mutex> g(detail::lock());
  for (const std::string& d : detail::made()) {
    std::error_code ignored;
    std::filesystem::remove_all(d, ignored);
  }
  detail::made().clear();
}

// A fresh directory /tmp/zq_<name>_XXXXXX, removed at exit; "" when it cannot be made.
inline std::string directory(const std::string& name) {
  std::string dir = "/tmp/zq_" + name + "_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return "";
  std::lock_guard<std::mutex> g(detail::lock());
  static const bool registered = atexit(&removeAll) == 0;
  (void)registered;
  detail::made().push_back(dir);
  return dir;
}

}  // namespace scratch
