#pragma once
// The processes of this machine as /proc shows them at one moment: who is whose parent, of
// which user, in which session. Where no cgroup holds a step's processes, this is how the
// daemons find what a step left behind in another session or forked away from its parent:
// the step's starter is a subreaper, so what its descendants orphan stays below it.
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class ProcessTree {
 public:
  struct Entry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t session = 0;
    uid_t ruid = 0;
    uid_t euid = 0;
    char state = '?';  // 'Z' for a zombie
  };

  // Reads the table from proc (the /proc file system, or a copy of its layout in tests).
  explicit ProcessTree(const std::string& proc = "/proc");

  const std::map<pid_t, Entry>& entries() const { return entries_; }
  // The processes below ancestor (not ancestor itself) whose real or effective user id is
  // uid, zombies left out; a process at or below one of stops is left out too.
  std::vector<pid_t> descendants(pid_t ancestor, uid_t uid, const std::set<pid_t>& stops = {}) const;
  // The zombies whose parent is parent.
  std::vector<pid_t> zombieChildren(pid_t parent) const;

 private:
  // Whether ancestor is above pid, and no stop lies on the way.
  bool below(pid_t pid, pid_t ancestor, const std::set<pid_t>& stops) const;
  std::map<pid_t, Entry> entries_;
};
