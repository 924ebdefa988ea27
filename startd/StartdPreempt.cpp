// Preemption in place and class drain. A preempted step keeps its place on the machine: its
// starter is told first (95: it only sets and reports the preempted status), then the step's
// tasks are frozen, its starter left outside the frozen group so that it still answers; a
// resume thaws the tasks first and then tells the starter (96). The frozen mark is kept in the
// state file, so that a daemon restarted meanwhile still thaws the step on its resume, and
// every order that ends a frozen step thaws it first (or kills its cgroup whole).
//
// Class drain (85/86): the named run classes take no new steps, the running ones go on; the
// negotiator hears it with the next machine report.
#include <signal.h>

#include <cstring>

#include "lib/hier/Hierarchical.h"
#include "lib/hier/StartdLink.h"
#include "startd/Startd.h"
#include "startd/StartdTransactions.h"
#include "zqapi/log/Debug.h"

namespace {

// The class word that names every class.
const char* const kAllClasses = "avodadures";

bool otherDispatch(const StartdStep& s, int64_t dispatchTime) {
  return dispatchTime != 0 && s.dispatchTime != 0 && dispatchTime != s.dispatchTime;
}

// The step of that dispatch while its starter runs it, else null.
StartdStep* runningStep(std::map<std::string, StartdStep>& steps, const string& id,
                        int64_t dispatchTime) {
  auto it = steps.find(id.data());
  if (it == steps.end() || otherDispatch(it->second, dispatchTime)) return nullptr;
  StartdStep& s = it->second;
  return s.starterPid <= 0 || s.terminated || s.killedQuietly ? nullptr : &s;
}

}  // namespace

void Startd::thawLocked(StartdStep& s) {
  if (!s.frozen) return;
  freezeTasks(s, false);
  s.frozen = 0;
  persistLocked();
}

int Startd::preemptStep(const string& stepId, int64_t dispatchTime) {
  KeptBeforeAnswer kept{*this};
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(m_);
    StartdStep* found = runningStep(steps_, stepId, dispatchTime);
    if (found == nullptr) return HIC_NOT_APPLICABLE;
    StartdStep& s = *found;
    if (s.preempted) {
      dprintfx(D_STARTD, "%s: step %s is preempted already.\n", myName(), stepId.data());
      return 0;
    }
    s.preempted = 1;
    persistLocked();
    pid = s.starterPid;
  }
  dprintfx(D_ALWAYS, "%s: step %s is preempted.\n", myName(), stepId.data());
  // The starter first: it is not frozen, but its status must say preempted before the tasks
  // stop.
  const int told = send_to_starter(pid, startd_link::JOB_PREEMPT, [](ZqStream&) { return 1; });
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  if (it == steps_.end() || it->second.starterPid != pid || !it->second.preempted) return 0;
  StartdStep& s = it->second;
  if (freezeTasks(s, true) == 0) {
    s.frozen = 1;
    persistLocked();
  }
  wakeLimits();
  return told && s.frozen ? 0 : HIC_LOCAL_ERROR;
}

int Startd::resumeStep(const string& stepId, int64_t dispatchTime) {
  KeptBeforeAnswer kept{*this};
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(m_);
    StartdStep* found = runningStep(steps_, stepId, dispatchTime);
    if (found == nullptr) return HIC_NOT_APPLICABLE;
    StartdStep& s = *found;
    if (!s.preempted && !s.frozen) {
      dprintfx(D_STARTD, "%s: step %s is not preempted; the resume does nothing.\n", myName(),
               stepId.data());
      return HIC_NOT_APPLICABLE;
    }
    // Thawed first, so that the status the starter reports next is true.
    thawLocked(s);
    s.preempted = 0;
    persistLocked();
    pid = s.starterPid;
  }
  dprintfx(D_ALWAYS, "%s: step %s is resumed.\n", myName(), stepId.data());
  const int told = send_to_starter(pid, startd_link::JOB_RESUME, [](ZqStream&) { return 1; });
  wakeLimits();
  return told ? 0 : HIC_LOCAL_ERROR;
}

int Startd::drainClasses(const std::vector<std::string>& names, bool drain) {
  KeptBeforeAnswer kept{*this};
  int matched = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    for (const std::string& n : names) {
      const bool all = n == kAllClasses;
      bool found = false;
      for (RunClass& c : classes_)
        if (all || n == c.name.data()) {
          c.draining = drain ? 1 : 0;
          found = true;
        }
      if (found) {
        ++matched;
        dprintfx(D_ALWAYS, "%s: %s %s.\n", myName(), all ? "every class" : n.c_str(),
                 drain ? "drains: it takes no new steps" : "takes steps again");
      } else {
        dprintfx(D_ALWAYS, "%s: the class %s to %s is not configured here; it is ignored.\n",
                 myName(), n.c_str(), drain ? "drain" : "resume");
      }
    }
    if (matched) persistLocked();
  }
  if (matched) wakeReport();
  return matched ? 0 : -1;
}
