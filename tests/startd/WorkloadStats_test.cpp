// The execute-node daemon's workload statistics over a process table the test writes: which
// processes are a step's (its starter's session, the starter itself only for what it waited
// for), the sums and their units, high-water marks that stay, a CPU total that never goes
// back, the snapshot over a window of at least a second, and entries that cannot be read; and
// over a tasks' cgroup the test writes: its own counts where the kernel keeps them, the
// processes it holds where not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "startd/WorkloadStats.h"

namespace {

struct Proc {
  int pid, session;
  long utime, stime, cutime, cstime;  // ticks (100 a second here)
  long long vsizeBytes;
  long rssPages;  // 4 KiB here
  long hwmKb = 0, peakKb = 0, hugeKb = 0;
  std::string name = "task";
};

class ProcTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_proc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { system(("rm -rf " + root).c_str()); }
  void put(const Proc& p) {
    const std::string dir = root + "/" + std::to_string(p.pid);
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/stat") << p.pid << " (" << p.name << ") R 1 " << p.pid << " "
                                 << p.session << " 0 -1 0 0 0 0 0 " << p.utime << " " << p.stime
                                 << " " << p.cutime << " " << p.cstime << " 20 0 1 0 100 "
                                 << p.vsizeBytes << " " << p.rssPages << " 0 0 0\n";
    std::ofstream(dir + "/status") << "Name:\t" << p.name << "\nVmPeak:\t" << p.peakKb
                                   << " kB\nVmHWM:\t" << p.hwmKb << " kB\nHugetlbPages:\t"
                                   << p.hugeKb << " kB\n";
  }
  void drop(int pid) { system(("rm -rf " + root + "/" + std::to_string(pid)).c_str()); }
  WorkloadFigures of(WorkloadStats& w, const std::string& id) {
    WorkloadFigures f;
    EXPECT_TRUE(w.figures(id, f)) << id;
    return f;
  }
  std::string root;
};

TEST_F(ProcTable, CountsTheStarterSessionWithoutTheStarterItself) {
  // Step a: starter 100 (it waited for 50 ticks of ended tasks), tasks 101 and 102 in its
  // session; 102's name holds blanks and parentheses. Step b: starter 200 with task 201.
  // Process 300 is in no step's session.
  put({100, 100, 7, 3, 40, 10, 900LL << 20, 1000});
  put({101, 100, 100, 50, 0, 0, 100LL << 20, 256, 2048, 150 * 1024, 8});
  put({102, 100, 20, 30, 5, 5, 50LL << 20, 128, 0, 0, 0, "my (odd) task"});
  put({200, 200, 0, 0, 0, 0, 10LL << 20, 1});
  put({201, 200, 10, 0, 0, 0, 20LL << 20, 512});
  put({300, 300, 999, 999, 0, 0, 1LL << 30, 9999});
  WorkloadStats w(root, 100, 4096);
  w.sample({{"a", {100}}, {"b", {200}}}, 0);

  WorkloadFigures a = of(w, "a");
  // (40 + 10) + (100 + 50) + (20 + 30 + 5 + 5) ticks = 260 ticks = 2600 ms.
  EXPECT_EQ(a.cpuTotal, 2600);
  EXPECT_EQ(a.realMemSnapshot, (256 + 128) * 4);
  EXPECT_EQ(a.realMemHighWater, 2048) << "a process's own peak is above the sum";
  EXPECT_EQ(a.virtMemSnapshot, 150 * 1024);
  EXPECT_EQ(a.virtMemHighWater, 150 * 1024);
  EXPECT_EQ(a.largePageSnapshot, 8);
  EXPECT_EQ(a.cpuSnapshot, 0) << "no window yet";

  WorkloadFigures b = of(w, "b");
  EXPECT_EQ(b.cpuTotal, 100);
  EXPECT_EQ(b.realMemSnapshot, 2048);
  EXPECT_EQ(b.virtMemSnapshot, 20 * 1024);

  WorkloadFigures none;
  EXPECT_FALSE(w.figures("c", none));
}

TEST_F(ProcTable, HighWaterAndTotalStayWhileSnapshotsFollowTheTable) {
  WorkloadStats w(root, 100, 4096);
  const WorkloadStats::Step step{"s", {10}};
  put({10, 10, 0, 0, 0, 0, 0, 0});
  put({11, 10, 100, 0, 0, 0, 400LL << 20, 1024});
  w.sample({step}, 0);
  EXPECT_EQ(of(w, "s").cpuTotal, 1000);

  // Half a second later: too short a window, the snapshot stays.
  put({11, 10, 150, 0, 0, 0, 400LL << 20, 1024});
  w.sample({step}, 500);
  EXPECT_EQ(of(w, "s").cpuTotal, 1500);
  EXPECT_EQ(of(w, "s").cpuSnapshot, 0);

  // Two seconds after the window opened, 3000 ms more: one and a half processors.
  put({11, 10, 400, 0, 0, 0, 100LL << 20, 256});
  w.sample({step}, 2000);
  WorkloadFigures f = of(w, "s");
  EXPECT_EQ(f.cpuTotal, 4000);
  EXPECT_EQ(f.cpuSnapshot, 150);
  EXPECT_EQ(f.realMemSnapshot, 1024) << "memory now";
  EXPECT_EQ(f.realMemHighWater, 4096) << "the largest sum seen";
  EXPECT_EQ(f.virtMemSnapshot, 100 * 1024);
  EXPECT_EQ(f.virtMemHighWater, 400 * 1024);

  // The task went without its time reaching the starter (reaped outside the session): what
  // was counted stays, and an idle window shows 0.
  drop(11);
  w.sampleOne(step, 3500);
  f = of(w, "s");
  EXPECT_EQ(f.cpuTotal, 4000);
  EXPECT_EQ(f.cpuSnapshot, 0);
  EXPECT_EQ(f.realMemSnapshot, 0);
  EXPECT_EQ(f.realMemHighWater, 4096);

  // A step no longer named loses its figures.
  w.sample({}, 4000);
  WorkloadFigures gone;
  EXPECT_FALSE(w.figures("s", gone));
}

TEST_F(ProcTable, EntriesThatCannotBeReadAreSkipped) {
  put({20, 20, 0, 0, 0, 0, 0, 0});
  put({21, 20, 10, 0, 0, 0, 1 << 20, 1});
  // A truncated stat, a stat without its name's end, and names that are no process.
  mkdir((root + "/22").c_str(), 0755);
  std::ofstream(root + "/22/stat") << "22 (cut) R 1 22 20 0";
  mkdir((root + "/23").c_str(), 0755);
  std::ofstream(root + "/23/stat") << "23 (never closed R 1 23 20 0 -1 0 0 0 0 0 9 9 9 9";
  mkdir((root + "/self").c_str(), 0755);
  mkdir((root + "/24x").c_str(), 0755);
  WorkloadStats w(root, 100, 4096);
  w.sample({{"s", {20}}}, 0);
  WorkloadFigures f = of(w, "s");
  EXPECT_EQ(f.cpuTotal, 100);
  EXPECT_EQ(f.realMemSnapshot, 4);
  EXPECT_EQ(f.virtMemSnapshot, 1024);

  // A table that cannot be read at all gives empty figures, not a failure.
  WorkloadStats missing(root + "/none", 100, 4096);
  missing.sample({{"s", {20}}}, 0);
  EXPECT_EQ(of(missing, "s").cpuTotal, 0);
}

// A tasks' cgroup directory as the kernel shows one: the files given, each one value.
void cgroupFiles(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  mkdir(dir.c_str(), 0755);
  for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
}

TEST_F(ProcTable, ACgroupsOwnCountsAreTakenAndItsProcessesStandInWhereItHasNone) {
  // Processes 31 and 32 are in the cgroup whatever their session; 30, the starter, is not.
  put({30, 30, 0, 0, 500, 500, 900LL << 20, 1000});
  put({31, 77, 100, 0, 0, 0, 300LL << 20, 2560, 40 * 1024, 400 * 1024, 0});
  put({32, 88, 50, 0, 10, 0, 100LL << 20, 512, 0, 0, 4096});
  const std::string full = root + "/full", bare = root + "/bare";
  cgroupFiles(full, {{"cgroup.procs", "31\n32\n"},
                     {"cpu.stat", "usage_usec 7250000\nuser_usec 7000000\nsystem_usec 250000\n"},
                     {"memory.current", std::to_string(64LL << 20)},
                     {"memory.peak", std::to_string(210LL << 20)},
                     {"memory.swap.current", std::to_string(2LL << 20)},
                     {"memory.swap.peak", std::to_string(8LL << 20)},
                     {"hugetlb.2MB.current", std::to_string(4LL << 20)},
                     {"hugetlb.1GB.current", "0"},
                     {"hugetlb.2MB.rsvd.current", std::to_string(100LL << 20)}});
  // Only what every cgroup v2 has: its processes and cpu.stat.
  cgroupFiles(bare, {{"cgroup.procs", "31\n32\n"}, {"cpu.stat", "usage_usec 1500000\n"},
                     {"memory.swap.current", "max"}});
  WorkloadStats w(root, 100, 4096);
  w.sample({{"full", {30}, full}, {"bare", {30}, bare}}, 0);

  WorkloadFigures f = of(w, "full");
  EXPECT_EQ(f.cpuTotal, 7250) << "cpu.stat, ended tasks included";
  EXPECT_EQ(f.realMemSnapshot, 64 * 1024);
  EXPECT_EQ(f.realMemHighWater, 210 * 1024) << "memory.peak";
  EXPECT_EQ(f.virtMemSnapshot, 66 * 1024) << "memory and swap";
  EXPECT_EQ(f.virtMemHighWater, 218 * 1024);
  EXPECT_EQ(f.largePageSnapshot, 4 * 1024) << "every page size, reservations left out";

  WorkloadFigures b = of(w, "bare");
  EXPECT_EQ(b.cpuTotal, 1500);
  EXPECT_EQ(b.realMemSnapshot, (2560 + 512) * 4) << "the cgroup's processes, the starter left out";
  EXPECT_EQ(b.realMemHighWater, 40 * 1024) << "a process's own peak";
  EXPECT_EQ(b.virtMemSnapshot, 400 * 1024);
  EXPECT_EQ(b.virtMemHighWater, 400 * 1024);
  EXPECT_EQ(b.largePageSnapshot, 4096);

  // Without cpu.stat the processes' times count, as without a cgroup.
  cgroupFiles(root + "/nocpu", {{"cgroup.procs", "31\n32\n"}});
  w.sampleOne({"nocpu", {30}, root + "/nocpu"}, 0);
  EXPECT_EQ(of(w, "nocpu").cpuTotal, (100 + 50 + 10) * 10);
}

}  // namespace
