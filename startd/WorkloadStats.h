#pragma once
// The workload statistics the execute-node daemon keeps of the steps it runs. Where the step
// has a cgroup, its tasks' cgroup says it: the processes are those the cgroup holds, CPU time
// is its cpu.stat, memory its memory.current and memory.peak (with swap, memory.swap.current
// and memory.swap.peak, for virtual memory) and large pages its hugetlb.*.current; a figure
// whose controller the kernel does not offer there is counted from the cgroup's processes.
// Without a cgroup the figures are counted from the processes themselves: every starter leads
// a session of its own (the daemon starts it so), and every process of that session but the
// starter is the step's. Each sample reads the process table once for all steps.
//
// Figures of one step (what the statistics query answers):
// - CPU total: user and system milliseconds of the step's processes since the step started,
//   ended processes included (their time reaches a parent through its waited-for children);
//   it never goes down;
// - CPU snapshot: percent of one processor the step used over the last sampling window of at
//   least one second (150: one and a half processors);
// - real and virtual memory, large pages: kilobytes in use now; the high-water marks are the
//   largest sums seen, and never below a single process's own peak.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct WorkloadFigures {
  int64_t cpuTotal = 0;
  int cpuSnapshot = 0;
  int realMemSnapshot = 0;
  int64_t realMemHighWater = 0;
  int64_t virtMemSnapshot = 0;
  int64_t virtMemHighWater = 0;
  int largePageSnapshot = 0;
};

class WorkloadStats {
 public:
  // proc: where the process table is read; ticks: clock ticks per second of its CPU times;
  // page: bytes per page of its resident sizes (0 for each: this machine's).
  explicit WorkloadStats(std::string proc = "/proc", long ticks = 0, long page = 0);

  // One step and the sessions its processes are in (its starter's, and that of a starter it
  // followed after a restart).
  struct Step {
    std::string id;
    std::vector<pid_t> sessions;
    std::string cgroup = std::string();  // the directory of the tasks' cgroup; "" for none
  };
  // Reads the process table once and updates the figures of each step at now_ms (monotonic);
  // the figures of steps not named go.
  void sample(const std::vector<Step>& steps, int64_t now_ms);
  // Reads the table for one step only and updates its figures.
  void sampleOne(const Step& step, int64_t now_ms);
  // The step's figures; false when it was never sampled.
  bool figures(const std::string& id, WorkloadFigures& out) const;

 private:
  struct Process {
    pid_t pid = 0;
    pid_t session = 0;
    int64_t ownTicks = 0;     // utime + stime
    int64_t waitedTicks = 0;  // cutime + cstime
    int64_t virtKb = 0;
    int64_t realKb = 0;
    int64_t realPeakKb = 0;  // VmHWM
    int64_t virtPeakKb = 0;  // VmPeak
    int64_t largePageKb = 0;
  };
  struct Kept {
    WorkloadFigures f;
    int64_t baseTime = -1;  // the start of the current snapshot window
    int64_t baseCpu = 0;
  };
  // What the cgroup files tell; -1 for a figure the kernel does not offer.
  struct CgroupFigures {
    std::vector<pid_t> pids;
    int64_t cpuMs = -1;
    int64_t memKb = -1, memPeakKb = -1, swapKb = -1, swapPeakKb = -1, hugeKb = -1;
  };
  static CgroupFigures readCgroup(const std::string& dir);
  std::vector<Process> readTable(const std::vector<pid_t>* onlySessions,
                                 const std::vector<pid_t>* onlyPids = nullptr) const;
  bool readProcess(pid_t pid, Process& p) const;
  void update(Kept& k, const Step& step, const std::vector<Process>& table, int64_t now_ms) const;
  void updateFromCgroup(Kept& k, const CgroupFigures& c, const std::vector<Process>& table,
                        int64_t now_ms) const;
  struct Sums;
  // The figures from the sums and the CPU total, with the snapshot window: alike for every
  // source.
  static void settle(Kept& k, const Sums& sum, int64_t cpuMs, int64_t now_ms);

  std::string proc_;
  long ticks_;
  long pageKb_;
  mutable std::mutex m_;
  std::map<std::string, Kept> kept_;
};
