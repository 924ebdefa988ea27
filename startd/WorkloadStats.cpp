#include "startd/WorkloadStats.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include "lib/util/Saturating.h"

namespace {

// A small file of the process table, whole, at most 4 KiB; empty when it cannot be read.
std::string readSmall(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof buf) break;
  }
  close(fd);
  return std::string(buf, have);
}

// The kilobytes of a "Key:   123 kB" line of a status file; 0 when the line is missing.
int64_t statusKb(const std::string& text, const char* key) {
  const std::string want = std::string("\n") + key + ":";
  size_t at = ("\n" + text).find(want);
  if (at == std::string::npos) return 0;
  return strtoll(text.c_str() + at + want.size() - 1, nullptr, 10);
}

// A file of a cgroup as one number (bytes), -1 when it is missing or holds "max".
int64_t fileNumber(const std::string& path) {
  const std::string text = readSmall(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  return strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

WorkloadStats::WorkloadStats(std::string proc, long ticks, long page)
    : proc_(std::move(proc)),
      ticks_(ticks > 0 ? ticks : sysconf(_SC_CLK_TCK)),
      pageKb_((page > 0 ? page : sysconf(_SC_PAGESIZE)) / 1024) {
  if (ticks_ <= 0) ticks_ = 100;
  if (pageKb_ <= 0) pageKb_ = 4;
}

bool WorkloadStats::readProcess(pid_t pid, Process& p) const {
  const std::string dir = proc_ + "/" + std::to_string(pid);
  const std::string stat = readSmall(dir + "/stat");
  // "pid (name) state ppid ...": the name may hold blanks and parentheses; the last ')' ends it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (the state)
  for (std::string w; f.size() < 22 && rest >> w;) f.push_back(w);
  if (f.size() < 22) return false;
  auto num = [&](size_t field) { return strtoll(f[field - 3].c_str(), nullptr, 10); };
  p.pid = pid;
  p.session = static_cast<pid_t>(num(6));
  p.ownTicks = num(14) + num(15);
  p.waitedTicks = num(16) + num(17);
  p.virtKb = num(23) / 1024;
  p.realKb = num(24) * pageKb_;
  const std::string status = readSmall(dir + "/status");
  p.realPeakKb = statusKb(status, "VmHWM");
  p.virtPeakKb = statusKb(status, "VmPeak");
  p.largePageKb = statusKb(status, "HugetlbPages");
  return true;
}

WorkloadStats::CgroupFigures WorkloadStats::readCgroup(const std::string& dir) {
  CgroupFigures c;
  {
    std::stringstream in(readSmall(dir + "/cgroup.procs"));
    for (long pid; in >> pid;)
      if (pid > 0) c.pids.push_back(static_cast<pid_t>(pid));
  }
  {
    // usage_usec: every process that ever ran in it, ended ones included.
    const std::string stat = "\n" + readSmall(dir + "/cpu.stat");
    const size_t at = stat.find("\nusage_usec ");
    if (at != std::string::npos) c.cpuMs = strtoll(stat.c_str() + at + 12, nullptr, 10) / 1000;
  }
  auto kb = [](int64_t bytes) { return bytes < 0 ? bytes : bytes / 1024; };
  c.memKb = kb(fileNumber(dir + "/memory.current"));
  c.memPeakKb = kb(fileNumber(dir + "/memory.peak"));
  c.swapKb = kb(fileNumber(dir + "/memory.swap.current"));
  c.swapPeakKb = kb(fileNumber(dir + "/memory.swap.peak"));
  // One hugetlb.<size>.current per page size the kernel has.
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("hugetlb.", 0) != 0 || name.size() < 16 ||
          name.compare(name.size() - 8, 8, ".current") != 0 || name.find(".rsvd.") != std::string::npos)
        continue;
      const int64_t v = fileNumber(dir + "/" + name);
      if (v >= 0) c.hugeKb = (c.hugeKb < 0 ? 0 : c.hugeKb) + v / 1024;
    }
    closedir(d);
  }
  return c;
}

std::vector<WorkloadStats::Process> WorkloadStats::readTable(
    const std::vector<pid_t>* onlySessions, const std::vector<pid_t>* onlyPids) const {
  std::vector<Process> out;
  if (onlyPids) {
    // The processes of cgroups: only those are read.
    for (pid_t pid : *onlyPids) {
      Process p;
      if (readProcess(pid, p)) out.push_back(p);
    }
    if (onlySessions == nullptr || onlySessions->empty()) return out;
  }
  DIR* d = opendir(proc_.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == e->d_name || *end != '\0') continue;
    Process p;
    // A process that ended while the table was read is simply not there.
    if (onlyPids && std::find(onlyPids->begin(), onlyPids->end(), static_cast<pid_t>(pid)) !=
                        onlyPids->end())
      continue;  // read above already
    if (!readProcess(static_cast<pid_t>(pid), p)) continue;
    if (onlySessions && std::find(onlySessions->begin(), onlySessions->end(), p.session) ==
                            onlySessions->end() &&
        std::find(onlySessions->begin(), onlySessions->end(), p.pid) == onlySessions->end())
      continue;
    out.push_back(p);
  }
  closedir(d);
  return out;
}

// The sums over the processes of a step.
struct WorkloadStats::Sums {
  int64_t ticks = 0, real = 0, virt = 0, large = 0, realPeak = 0, virtPeak = 0;
  void add(const Process& p) {
    ticks += p.ownTicks + p.waitedTicks;
    real += p.realKb;
    virt += p.virtKb;
    large += p.largePageKb;
    realPeak = std::max(realPeak, p.realPeakKb);
    virtPeak = std::max(virtPeak, p.virtPeakKb);
  }
};

void WorkloadStats::update(Kept& k, const Step& step, const std::vector<Process>& table,
                           int64_t now_ms) const {
  Sums sum;
  for (const Process& p : table) {
    const bool leader =
        std::find(step.sessions.begin(), step.sessions.end(), p.pid) != step.sessions.end();
    const bool member =
        std::find(step.sessions.begin(), step.sessions.end(), p.session) != step.sessions.end();
    if (leader) {
      // The starter is the system's, not the job's: only what it waited for of its
      // children (tasks that ended) counts.
      sum.ticks += p.waitedTicks;
      continue;
    }
    if (member) sum.add(p);
  }
  // Time of processes that were reaped outside the session is gone from the table; what was
  // counted stays counted.
  settle(k, sum, sum.ticks * 1000 / ticks_, now_ms);
}

void WorkloadStats::settle(Kept& k, const Sums& sum, int64_t cpuMs, int64_t now_ms) {
  WorkloadFigures& f = k.f;
  f.cpuTotal = std::max(f.cpuTotal, cpuMs);
  if (k.baseTime < 0) {
    k.baseTime = now_ms;
    k.baseCpu = f.cpuTotal;
  } else if (now_ms - k.baseTime >= 1000) {
    f.cpuSnapshot = clampInt((f.cpuTotal - k.baseCpu) * 100 / (now_ms - k.baseTime));
    k.baseTime = now_ms;
    k.baseCpu = f.cpuTotal;
  }
  f.realMemSnapshot = clampInt(sum.real);
  f.realMemHighWater = std::max({f.realMemHighWater, sum.real, sum.realPeak});
  f.virtMemSnapshot = sum.virt;
  f.virtMemHighWater = std::max({f.virtMemHighWater, sum.virt, sum.virtPeak});
  f.largePageSnapshot = clampInt(sum.large);
}

void WorkloadStats::updateFromCgroup(Kept& k, const CgroupFigures& c,
                                     const std::vector<Process>& table, int64_t now_ms) const {
  Sums sum;
  for (const Process& p : table)
    if (std::find(c.pids.begin(), c.pids.end(), p.pid) != c.pids.end()) sum.add(p);
  const int64_t cpuMs = c.cpuMs >= 0 ? c.cpuMs : sum.ticks * 1000 / ticks_;
  if (c.memKb >= 0) {
    // The kernel's own count: page cache and kernel memory of the tasks included.
    sum.real = c.memKb;
    sum.realPeak = std::max<int64_t>(c.memPeakKb, 0);
    if (c.swapKb >= 0) {
      sum.virt = c.memKb + c.swapKb;
      sum.virtPeak = std::max<int64_t>(sum.realPeak + std::max<int64_t>(c.swapPeakKb, 0), sum.virt);
    }
  }
  if (c.hugeKb >= 0) sum.large = c.hugeKb;
  settle(k, sum, cpuMs, now_ms);
}

void WorkloadStats::sample(const std::vector<Step>& steps, int64_t now_ms) {
  if (steps.empty()) {  // an idle machine reads nothing
    std::lock_guard<std::mutex> g(m_);
    kept_.clear();
    return;
  }
  std::vector<pid_t> sessions, pids;
  std::map<std::string, CgroupFigures> groups;
  for (const Step& s : steps) {
    if (!s.cgroup.empty()) {
      CgroupFigures& c = groups[s.id] = readCgroup(s.cgroup);
      pids.insert(pids.end(), c.pids.begin(), c.pids.end());
    } else {
      sessions.insert(sessions.end(), s.sessions.begin(), s.sessions.end());
    }
  }
  // A process is read once, whichever cgroups name it.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  // The process table is read without the lock: a query meanwhile waits for nothing slow.
  const std::vector<Process> table =
      readTable(sessions.empty() && !pids.empty() ? nullptr : &sessions, groups.empty() ? nullptr : &pids);
  std::lock_guard<std::mutex> g(m_);
  std::map<std::string, Kept> next;
  for (const Step& s : steps) {
    Kept k;
    auto it = kept_.find(s.id);
    if (it != kept_.end()) k = it->second;
    if (s.cgroup.empty())
      update(k, s, table, now_ms);
    else
      updateFromCgroup(k, groups[s.id], table, now_ms);
    next[s.id] = k;
  }
  kept_.swap(next);
}

void WorkloadStats::sampleOne(const Step& step, int64_t now_ms) {
  if (!step.cgroup.empty()) {
    const CgroupFigures c = readCgroup(step.cgroup);
    const std::vector<Process> table = readTable(nullptr, &c.pids);
    std::lock_guard<std::mutex> g(m_);
    updateFromCgroup(kept_[step.id], c, table, now_ms);
    return;
  }
  const std::vector<Process> table = readTable(&step.sessions);
  std::lock_guard<std::mutex> g(m_);
  update(kept_[step.id], step, table, now_ms);
}

bool WorkloadStats::figures(const std::string& id, WorkloadFigures& out) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = kept_.find(id);
  if (it == kept_.end()) return false;
  out = it->second.f;
  return true;
}
