#include "tests/support/Cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

namespace zqtest {

namespace {

// One line "<kind> <what>" appended to the guardian's list; nothing without a guardian.
void note(const char* kind, const std::string& what) {
  const char* list = getenv("ZQ_TEST_CLEANUP");
  if (list == nullptr || *list == '\0' || what.find('\n') != std::string::npos) return;
  const int fd = open(list, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = std::string(kind) + " " + what + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

void cleanupDirectory(const std::string& path) { note("dir", path); }
void cleanupNamespace(const std::string& name) { note("netns", name); }
void cleanupUser(const std::string& name) { note("user", name); }
void cleanupGroup(const std::string& name) { note("group", name); }

std::string readProcFile(const std::string& path) {
  // Read with the system calls: a process that ends meanwhile makes the read fail (ESRCH),
  // which the C++ streams turn into an exception.
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

std::vector<int> descendantsOf(int root) {
  std::multimap<int, int> children;  // parent -> child
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
      // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      char state = 0;
      int ppid = 0;
      if (!(rest >> state >> ppid) || state == 'Z') continue;
      children.emplace(ppid, pid);
    }
    closedir(d);
  }
  std::vector<int> out;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace zqtest
