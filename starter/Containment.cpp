// The step's processes as one whole: the cgroup that holds every process the starter forks
// for the step, or without one, the job owner's processes below the starter. Orders signal
// all of them, and the step's end waits until none is left, so that nothing the job started
// in another session, or forked away from its parent, outlives the step.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "lib/model/Job.h"
#include "lib/thread/Clock.h"
#include "lib/thread/ProcessTree.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data(); }

// How long the step's processes get to be gone after SIGKILL.
constexpr int64_t kEmptyWaitMs = 30000;

}  // namespace

bool JobMgr::openContainment() {
  const char* path = secure_getenv("ZORQ_STEP_CGROUP");
  std::string why;
  if (path == nullptr || *path == '\0') {
    why = "the execute-node daemon gave the step no cgroup";
  } else if (cgroup_.open(path) != 0) {
    why = std::string("the step's cgroup ") + path + " cannot be opened: " + strerror(errno);
  } else {
    dprintfx(D_STARTER, "%s The step's processes are held in the cgroup %s.\n", sid(), path);
    return true;
  }
  // What the step's processes orphan comes up to the starter, where it can still be found.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
  }
  dprintfx(D_ALWAYS, "%s %s; the step's processes are followed by their process groups and as "
           "the owner's processes below the starter.\n", sid(), why.c_str());
  return false;
}

bool JobMgr::stepProcess(pid_t pid) const {
  if (pid <= 1 || pid == getpid()) return false;
  if (cgroup_.valid()) {
    const std::vector<pid_t> in = cgroup_.processes();
    return std::find(in.begin(), in.end(), pid) != in.end();
  }
  if (job_ == nullptr) return false;
  const std::vector<pid_t> below =
      ProcessTree().descendants(getpid(), static_cast<uid_t>(job_->credential().uid));
  return std::find(below.begin(), below.end(), pid) != below.end();
}

int JobMgr::joinContainment() {
  if (!cgroup_.valid()) return 0;
  // cgroup.procs is root's to write: the child is still root here, before its kind's set-up
  // switches to the owner, and a join that is refused fails the child's start.
  return cgroup_.join();
}

void JobMgr::signalContained(int sig) {
  if (cgroup_.valid()) {
    if (sig == SIGKILL)
      cgroup_.kill();
    else
      cgroup_.signal(sig);
    return;
  }
  if (job_ == nullptr) return;
  const uid_t uid = static_cast<uid_t>(job_->credential().uid);
  for (pid_t p : ProcessTree().descendants(getpid(), uid)) ::kill(p, sig);
}

bool JobMgr::endStepProcesses() {
  if (cgroup_.valid()) {
    if (cgroup_.populated() == 0) return true;
    dprintfx(D_STARTER, "%s Ending what is left of the step in %s.\n", sid(), cgroup_.path().c_str());
    cgroup_.kill();
    if (cgroup_.waitEmpty(kEmptyWaitMs)) return true;
    dprintfx(D_ALWAYS, "%s Processes of the step are left in %s after SIGKILL.\n", sid(),
             cgroup_.path().c_str());
    return false;
  }
  if (job_ == nullptr) return true;
  const uid_t uid = static_cast<uid_t>(job_->credential().uid);
  // The live children are the library's to reap and the chain's to wait for.
  std::set<pid_t> live;
  UiLink<StarterProcess>* l = nullptr;
  for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l))
    if (p->pid() > 0) live.insert(p->pid());
  const int64_t deadline = Clock::deadline_in(kEmptyWaitMs);
  for (;;) {
    ProcessTree table;
    // Orphans that came up to the starter are its to reap.
    for (pid_t z : table.zombieChildren(getpid()))
      if (!live.count(z)) waitpid(z, nullptr, WNOHANG);
    const std::vector<pid_t> left = table.descendants(getpid(), uid, live);
    if (left.empty()) return true;
    if (Clock::current()->now_ms() >= deadline) break;
    for (pid_t p : left) ::kill(p, SIGKILL);
    struct pollfd none = {-1, 0, 0};
    Clock::current()->poll(&none, 1, Clock::deadline_in(20));
  }
  dprintfx(D_ALWAYS, "%s Processes of the step are left after SIGKILL.\n", sid());
  return false;
}
