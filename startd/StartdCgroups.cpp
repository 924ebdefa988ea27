// The containment of the steps' processes: each dispatch of a step gets a cgroup of its own,
// made before its starter starts, into which the starter puts every process it forks for the
// step (the program, the privilege check, the prologs and epilogs). A step is ended through
// its cgroup, so nothing of it that left its session or was forked twice survives it, and a
// starter that was lost mid-step has its step's processes ended before the step is reported.
// Where this machine offers no writable cgroup v2 hierarchy, the daemon says so once and the
// steps are followed by their sessions and process trees instead.
//
// A step's cgroup holds two leaves: "starter", the step's starter, and "tasks", everything
// the starter forks for the step. A preempted step has its tasks frozen while its starter,
// outside the frozen leaf, still answers. The figures of the workload statistics come from the
// tasks' leaf, with the memory and large-page controllers enabled down to it where the kernel
// offers them. The cgroups are root's and never delegated: no task can leave its leaf or thaw
// itself.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>

#include "lib/thread/Cgroup.h"
#include "lib/thread/Clock.h"
#include "lib/thread/ProcessTree.h"
#include "startd/Startd.h"
#include "zqapi/log/Debug.h"

namespace {

// Seconds a step's processes get to be gone after SIGKILL.
constexpr int64_t kEmptyWaitMs = 10000;

// The controllers whose files the workload figures read (cpu.stat needs none).
const std::vector<std::string> kFigureControllers = {"memory", "hugetlb"};

}  // namespace

void Startd::findCgroups() {
  Cgroup::Mount mount;
  std::string why;
  if (!Cgroup::findHierarchy(mount)) {
    why = "no writable cgroup v2 hierarchy is mounted (mount table " + Cgroup::mountTable() + ")";
  } else {
    const std::string own = Cgroup::ownDirectory(mount);
    const std::string base = own + "/" + Cgroup::nameFor(execute_dir_.data());
    Cgroup b;
    if (b.create(base) == 0) {
      cgroup_base_ = base;
      // The figures' controllers down to the steps' cgroups, where the daemon's own cgroup
      // may pass them on (it holds processes itself unless it is the top).
      Cgroup o;
      if (o.open(own) == 0) o.enableForChildren(kFigureControllers);
      const std::vector<std::string> on = b.enableForChildren(kFigureControllers);
      std::string list;
      for (const std::string& c : on) list += " " + c;
      dprintfx(D_STARTD, "%s: controllers for the steps' cgroups:%s.\n", myName(),
               list.empty() ? " none (figures are counted from the processes)" : list.c_str());
    } else {
      why = "the cgroup " + base + " cannot be made: " + strerror(errno);
    }
  }
  if (cgroup_base_.empty()) {
    dprintfx(D_ALWAYS, "%s: %s; the processes of a step are followed by the process groups and "
             "the session of its starter and by the owner's processes below the starter instead of "
             "a cgroup of the step.\n", myName(), why.c_str());
    return;
  }
  dprintfx(D_ALWAYS, "%s: the processes of each step are held in a cgroup below %s.\n", myName(),
           cgroup_base_.c_str());
}

std::string Startd::cgroupOf(const StartdStep& s) const { return s.cgroup; }

std::string Startd::newCgroupFor(const StartdStep& s) const {
  if (cgroup_base_.empty()) return std::string();
  std::string leaf = std::string(s.id.data()) + "@" + std::to_string(s.dispatchTime);
  // A name too long for the file system is made short by its check sum.
  if (leaf.size() > 200) leaf = Cgroup::nameFor(leaf);
  return cgroup_base_ + "/" + leaf;
}

std::string Startd::tasksCgroup(const std::string& cgroup) {
  return cgroup.empty() ? cgroup : cgroup + "/tasks";
}

std::string Startd::starterCgroup(const std::string& cgroup) {
  return cgroup.empty() ? cgroup : cgroup + "/starter";
}

int Startd::makeCgroup(const std::string& path, string& why) {
  if (path.empty()) return 0;
  Cgroup c;
  if (c.create(path) != 0) {
    why = string("the cgroup of the step cannot be made: ") + strerror(errno);
    dprintfx(D_ALWAYS, "%s: %s (%s).\n", myName(), why.data(), path.c_str());
    return -1;
  }
  // What ran in a cgroup of the same name before has no part in this dispatch.
  if (c.populated() == 1) {
    c.kill();
    c.waitEmpty(kEmptyWaitMs);
  }
  Cgroup t;
  if (t.create(tasksCgroup(path)) == 0) t.freeze(false);  // an old leaf may be frozen still
  // The leaves first: a cgroup that holds processes passes no controller on.
  Cgroup leaf;
  if (t.valid() && leaf.create(starterCgroup(path)) == 0) {
    c.enableForChildren(kFigureControllers);
    return 0;
  }
  why = string("the cgroups of the step's starter and tasks cannot be made: ") + strerror(errno);
  dprintfx(D_ALWAYS, "%s: %s (%s).\n", myName(), why.data(), path.c_str());
  c.remove();
  return -1;
}

void Startd::moveStarter(const std::string& cgroup, pid_t pid) {
  if (cgroup.empty() || pid <= 0) return;
  Cgroup leaf;
  if (leaf.open(starterCgroup(cgroup)) != 0 || leaf.move(pid) != 0)
    dprintfx(D_ALWAYS, "%s: the starter %d cannot be moved into %s: %s.\n", myName(),
             static_cast<int>(pid), starterCgroup(cgroup).c_str(), strerror(errno));
}

int Startd::freezeTasks(const StartdStep& s, bool on) {
  const char* what = on ? "frozen" : "thawed";
  if (!s.cgroup.empty()) {
    Cgroup t;
    if (t.open(tasksCgroup(s.cgroup)) != 0 || t.freeze(on) != 0) {
      dprintfx(D_ALWAYS, "%s: the tasks of step %s cannot be %s in %s: %s.\n", myName(),
               s.id.data(), what, tasksCgroup(s.cgroup).c_str(), strerror(errno));
      return -1;
    }
    dprintfx(D_ALWAYS, "%s: the tasks of step %s are %s.\n", myName(), s.id.data(), what);
    return 0;
  }
  // Without a cgroup: every process of the starter's session but the starter, twice, so
  // that one forked while the first round went is stopped too.
  if (s.starterPid <= 0) return -1;
  for (int round = 0; round < 2; ++round) {
    const ProcessTree table;
    for (const auto& [pid, e] : table.entries())
      if (e.session == s.starterPid && pid != s.starterPid && e.state != 'Z')
        ::kill(pid, on ? SIGSTOP : SIGCONT);
  }
  dprintfx(D_ALWAYS, "%s: the tasks of step %s are %s (by signal).\n", myName(), s.id.data(), what);
  return 0;
}

bool Startd::endProcesses(const std::string& cgroup, pid_t session, bool wait) {
  if (!cgroup.empty()) {
    Cgroup c;
    if (c.open(cgroup) != 0) return errno == ENOENT;
    if (c.populated() == 0) return true;
    c.kill();
    if (!wait) return true;
    if (c.waitEmpty(kEmptyWaitMs)) return true;
    dprintfx(D_ALWAYS, "%s: processes of %s are left after SIGKILL.\n", myName(), cgroup.c_str());
    return false;
  }
  // Without a cgroup: what is left of the starter's session (it led one of its own).
  if (session <= 0) return true;
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> left;
    const ProcessTree table;
    for (const auto& [pid, e] : table.entries())
      if (e.session == session && e.state != 'Z') left.push_back(pid);
    if (left.empty()) return true;
    for (pid_t p : left) kill(p, SIGKILL);
    if (!wait) return true;
    struct pollfd none = {-1, 0, 0};
    Clock::current()->poll(&none, 1, Clock::deadline_in(100));
  }
  return false;
}

void Startd::removeCgroup(const std::string& cgroup) {
  if (cgroup.empty()) return;
  Cgroup c;
  if (c.open(cgroup) != 0) return;
  if (c.populated() == 1) {
    c.kill();
    c.waitEmpty(kEmptyWaitMs);
  }
  if (c.remove() != 0)
    dprintfx(D_ALWAYS, "%s: the cgroup %s cannot be removed: %s.\n", myName(), cgroup.c_str(),
             strerror(errno));
}

std::vector<std::string> Startd::cgroupsBelowBase() const {
  std::vector<std::string> out;
  DIR* d = opendir(cgroup_base_.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d))
    if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      out.push_back(cgroup_base_ + "/" + e->d_name);
  closedir(d);
  return out;
}

void Startd::cleanCgroups() {
  if (cgroup_base_.empty()) return;
  std::set<std::string> known;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [id, s] : steps_) known.insert(cgroupOf(s));
  }
  std::vector<std::string> stale;
  for (const std::string& path : cgroupsBelowBase())
    if (!known.count(path)) stale.push_back(path);
  // A step this daemon does not know any more has nothing left to run.
  for (const std::string& path : stale) {
    dprintfx(D_ALWAYS, "%s: %s belongs to no step of this daemon; it is ended and removed.\n",
             myName(), path.c_str());
    removeCgroup(path);
  }
}

void Startd::removeCgroups() {
  if (cgroup_base_.empty()) return;
  // At the end of a stop every starter has ended or been killed: what a step's cgroup still
  // holds belongs to no running step. A step kept in the state file gets its cgroup again
  // if its recovery starter needs one (spawnStarter).
  for (const std::string& path : cgroupsBelowBase()) removeCgroup(path);
  if (rmdir(cgroup_base_.c_str()) != 0 && errno != ENOENT)
    dprintfx(D_ALWAYS, "%s: %s cannot be removed: %s.\n", myName(), cgroup_base_.c_str(),
             strerror(errno));
}
