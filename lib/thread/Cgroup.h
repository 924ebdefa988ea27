#pragma once
// A cgroup of the unified (v2) hierarchy, held by an open directory descriptor. The daemons
// put every process of a step into one, so that a process that left its session or was
// forked twice is still found, signalled, frozen and killed with the step, and so that the
// step's end can wait until nothing of it runs any more. The cgroups are made by root and
// delegated to nobody: a job cannot move itself out.
//
// The hierarchy is found from the mount table: hosts that keep the version 1 controllers
// mount the unified hierarchy beside them (for example at /sys/fs/cgroup/unified), not at the
// usual top. A hierarchy without controllers still offers cgroup.kill and cgroup.freeze.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class Cgroup {
 public:
  // A cgroup v2 mount of the mount table: where it is mounted and which directory of the
  // hierarchy is its root.
  struct Mount {
    std::string point;
    std::string root;
  };

  // The mount table the daemons read: /proc/self/mountinfo, unless the environment variable
  // ZORQ_CGROUP_MOUNTS names another file (tests name a missing one to run without any).
  static std::string mountTable();
  // The read-write cgroup v2 mounts of a mount table's text (the mountinfo form), in order.
  static std::vector<Mount> parseMounts(const std::string& mountinfo);
  // The first mount of the table that is a cgroup v2 file system this process may write;
  // false when there is none.
  static bool findHierarchy(Mount& out, const std::string& table = mountTable());
  // The directory of the cgroup this process is in, under mount (the mount point itself
  // when the process's cgroup lies outside what is mounted there).
  static std::string ownDirectory(const Mount& mount);

  // The name of the cgroup below which a daemon keeps what belongs to directory dir (the
  // execute directory of an execute-node daemon): "zorq", dir as a name (see plainName), a
  // dot and a check sum of dir, so that two directories never share one.
  static std::string nameFor(const std::string& dir);
  // dir with every character other than a letter, a digit or "-" made "_", cut to 120.
  static std::string plainName(const std::string& dir);

  Cgroup() = default;
  ~Cgroup();
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  // Makes the cgroup at path when it is missing (mode 0755, this process's own) and opens
  // it: 0, or -1 with errno.
  int create(const std::string& path);
  // Opens the cgroup at path: 0, or -1 with errno (EINVAL when path is no cgroup v2
  // directory).
  int open(const std::string& path);
  void close();
  bool valid() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // In a child between fork and exec: moves the calling process into the cgroup, with
  // async-signal-safe calls only. 0, or -1 with errno.
  int join() const;
  // Moves process pid (and only that process) into the cgroup: 0, or -1 with errno.
  int move(pid_t pid) const;
  // The text of one of the cgroup's files ("cpu.stat", "memory.peak"): false when the kernel
  // offers no such file here (its controller is not enabled) or it cannot be read.
  bool read(const char* file, std::string& text) const;
  // The controllers that cgroup.controllers lists here, in its order.
  std::vector<std::string> controllers() const;
  // Enables each of the named controllers this cgroup offers for the cgroups below it
  // (cgroup.subtree_control); the names actually enabled. A controller the kernel refuses
  // (the cgroup holds processes itself) is left out.
  std::vector<std::string> enableForChildren(const std::vector<std::string>& names) const;
  // The processes in the cgroup and in the cgroups below it.
  std::vector<pid_t> processes() const;
  // 1 while a process is in it (or below it), 0 when it is empty, -1 when that cannot be
  // read.
  int populated() const;
  // Sends sig to each process in it.
  void signal(int sig) const;
  // Freezes (on) or thaws it and waits, up to timeout_ms, until the kernel says so: 0, or -1
  // with errno (ENOENT where the kernel has no freezer, ETIMEDOUT).
  int freeze(bool on, int64_t timeout_ms = 2000) const;
  // 1 when the kernel says the cgroup is frozen, 0 when not, -1 when that cannot be read.
  int frozen() const;
  // SIGKILL to every process in it, also to one forked meanwhile: through cgroup.kill, or
  // where the kernel lacks it, freeze, kill each, thaw. 0, or -1 with errno.
  int kill() const;
  // Waits until the cgroup is empty: true when it became empty within timeout_ms.
  bool waitEmpty(int64_t timeout_ms) const;
  // Removes the cgroup and the empty cgroups below it; 0, or -1 with errno (EBUSY while a
  // process is in it). The object is closed afterwards either way.
  int remove();

 private:
  // One value of cgroup.events ("populated", "frozen"): 0 or 1, -1 when it cannot be read.
  int event(const char* key) const;
  bool waitEvent(const char* key, int value, int64_t timeout_ms) const;
  int writeControl(const char* file, const char* value) const;

  int fd_ = -1;
  std::string path_;
};
