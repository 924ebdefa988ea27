// Prestarted starters: PRESTARTED_STARTERS starters started ahead of any step, each in a cgroup
// of its own, announce themselves (129, with their own pid) and wait. A start order takes one
// that announced itself instead of starting a starter: the step gets that starter's cgroup and
// its job with 128, and another prestarted starter makes the count up. Prestarted starters
// count against MAX_STARTERS. One whose daemon is gone finds itself orphaned and ends.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "lib/hier/StartdLink.h"
#include "lib/model/Job.h"
#include "lib/object/Element.h"
#include "startd/Startd.h"
#include "startd/StartdTransactions.h"
#include "zqapi/log/Debug.h"

// A preempted step's starter stays, but its place is free: the negotiator counts a suspended
// step's initiators as reusable and sends the preempting step there.
int Startd::starterCountLocked() const {
  int n = static_cast<int>(prestarted_.size());
  for (const auto& [id, s] : steps_)
    if (!s.terminated && !s.killedQuietly && !s.preempted) ++n;
  return n;
}

pid_t Startd::spawnPrestarted(string& why) {
  static std::atomic<int> sequence{0};
  std::string cgroup;
  if (!cgroup_base_.empty()) {
    cgroup = cgroup_base_ + "/prestarted." + std::to_string(getpid()) + "." +
             std::to_string(++sequence);
    if (makeCgroup(cgroup, why) != 0) return -1;
  }
  // No -s: the starter announces itself and waits for a step.
  const pid_t pid = launchStarter({}, cgroup, why);
  if (pid < 0) {
    removeCgroup(cgroup);
    return -1;
  }
  prestarted_.push_back({pid, 0, cgroup});
  dprintfx(D_ALWAYS, "%s: prestarted starter %d started.\n", myName(), static_cast<int>(pid));
  return pid;
}

void Startd::fillPrestarted() {
  {
    std::lock_guard<std::mutex> g(stop_m_);
    if (stopping_) return;
  }
  std::lock_guard<std::mutex> g(m_);
  while (static_cast<int>(prestarted_.size()) < prestarted_count_ &&
         (max_starters_ <= 0 || starterCountLocked() < max_starters_)) {
    string why;
    if (spawnPrestarted(why) < 0) break;
  }
}

bool Startd::starterAvailable(pid_t announced, pid_t from) {
  std::lock_guard<std::mutex> g(m_);
  for (PrestartedStarter& p : prestarted_) {
    if (p.pid != from) continue;
    // Its own pid, on the local socket the kernel proved it on.
    if (announced != from) break;
    p.announced = 1;
    dprintfx(D_ALWAYS, "%s: prestarted starter %d is ready for a step.\n", myName(),
             static_cast<int>(from));
    return true;
  }
  dprintfx(D_ALWAYS, "%s: process %d announced itself as starter %d, which is no prestarted "
           "starter of this daemon; no step goes to it.\n", myName(), static_cast<int>(from),
           static_cast<int>(announced));
  return false;
}

pid_t Startd::takePrestartedLocked(StartdStep& s) {
  for (auto p = prestarted_.begin(); p != prestarted_.end(); ++p) {
    if (!p->announced || !pidAlive(p->pid)) continue;
    const pid_t pid = p->pid;
    s.cgroup = p->cgroup;
    s.prestarted = 1;
    prestarted_.erase(p);
    return pid;
  }
  return -1;
}

void Startd::handToPrestarted(const string& stepId, pid_t pid) {
  Job* job = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId.data());
    if (it == steps_.end() || it->second.starterPid != pid || it->second.job == nullptr) return;
    job = it->second.job;
    job->get_ref("Startd::handToPrestarted");
  }
  int acked = 0;
  const int sent = send_to_starter(
      pid, startd_link::JOB_STEP_CMD,
      [job](ZqStream& s) {
        Element* e = job;
        return Element::route_element(s, e);
      },
      [&acked](ZqStream& s) {
        int one = 0;
        if (!s.route(one)) return 0;
        acked = one == 1;
        return 1;
      });
  job->rel_ref("Startd::handToPrestarted");
  if (sent && acked) {
    dprintfx(D_ALWAYS, "%s: step %s went to prestarted starter %d.\n", myName(), stepId.data(),
             static_cast<int>(pid));
    return;
  }
  // It did not take the step: a starter of the step's own takes its place.
  dprintfx(D_ALWAYS, "%s: prestarted starter %d did not take step %s; a starter is started for "
           "it.\n", myName(), static_cast<int>(pid), stepId.data());
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId.data());
    if (it != steps_.end() && it->second.starterPid == pid) {
      string why;
      const pid_t fresh = spawnStarter(stepId, false, why);
      it->second.starterPid = fresh;
      it->second.prestarted = 0;
      if (fresh < 0)
        makeOwnStatusLocked(it->second, Status::REJECTED, "No starter could be started for the job step.");
      persistLocked();
    }
  }
  kill(pid, SIGKILL);
}
