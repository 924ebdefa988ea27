#pragma once
// The environment and arguments of a program a test starts, made before the fork. A forked
// child of a threaded test process may only call what is safe after a fork: an allocation
// there (setenv, putenv, a string) can wait for ever on a lock that another thread held at
// the fork, so the child gets everything ready for execve.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zqtest {

// This process's environment with each "NAME=value" of changes set and each "-NAME" removed.
class ChildEnv {
 public:
  explicit ChildEnv(const std::vector<std::string>& changes = {}) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars_.emplace_back(*e);
    for (const std::string& c : changes) {
      const bool remove = !c.empty() && c[0] == '-';
      const std::string prefix = (remove ? c.substr(1) : c.substr(0, c.find('='))) + "=";
      vars_.erase(std::remove_if(vars_.begin(), vars_.end(),
                                 [&](const std::string& v) { return v.compare(0, prefix.size(), prefix) == 0; }),
                  vars_.end());
      if (!remove) vars_.push_back(c);
    }
    for (std::string& v : vars_) envp_.push_back(v.data());
    envp_.push_back(nullptr);
  }
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> envp_;
};

// argv for execve: each word's text, then the null that ends them; words must outlive it.
inline std::vector<char*> childArgv(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace zqtest
