#pragma once
// The server path: the execute machines that may take work, highest MACHPRIO first, equal
// priorities by name (machine_prio_compare). The daemon object keeps one; its "serverpath"
// lock (cm::serverpath_lock) guards it. A machine is on it exactly while its ON_SERVERPATH
// bit is set; machines join, leave and move through cmMachine::do_update_serverpath, which
// runs on a thread of its own, and cm::adjust_loadavg_machs.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class cmMachine;

// a before b on the server path: negative; after: positive; 0 for the same machine. A
// priority that is not a number orders after every other, so the order stays total.
int machine_prio_compare(void* a, void* b);
// 1 when a's index is smaller than b's, 0 when equal, -1 when greater.
int machine_index_compare(void* a, void* b);

class ServerPath {
 public:
  ServerPath() = default;
  // Waits (bounded) for the server-path threads still running.
  ~ServerPath();
  ServerPath(const ServerPath&) = delete;
  ServerPath& operator=(const ServerPath&) = delete;

  // The callers hold "serverpath" (written for the changes). insert: 1 when placed (a
  // reference held), 0 when the machine is there already; remove: 1 when it was there.
  int insert(cmMachine* m);
  int remove(cmMachine* m);
  bool contains(const cmMachine* m) const;
  std::vector<cmMachine*> machines() const;
  int count() const { return static_cast<int>(list_.size()); }
  // heading, then "\t\tmachine %s   priority=%f   loadavg=%f\n" per machine, when the
  // machine traces (D_MACHINE) are on.
  void print(const char* heading) const;

  // Puts the steps assigned to a machine that left the path back on their queues (installed
  // by the step queues; nothing until then).
  std::function<void(cmMachine*)> release_assigned;

  // Server-path threads: counted from start to end, so that the daemon (and a test) can wait
  // for them on the library's clock. waitIdle: true when none runs.
  void threadStarted();
  void threadEnded();
  bool waitIdle(int64_t ms);

 private:
  std::vector<cmMachine*> list_;
  std::mutex threads_m_;
  std::condition_variable threads_cv_;
  int threads_ = 0;
};
