// The limits the execute-node daemon watches itself, on the monotonic clock: the job CPU
// limit of every step it runs (the CPU time of the step's tasks here), the wall-clock limit
// on the step's first machine (from the start of its tasks, with the extensions of 35), and
// the time limit of a running checkpoint (from its start, event 1). A limit passed is a
// notice (78) to the step's starter, once per step and type, soft before hard; a wall-clock
// notice also goes to the negotiator (90), whose relay of it is not acted on again. The
// user's tasks having ended (117) ends every watch of the step.
#include <signal.h>

#include <climits>

#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
#include "lib/util/Saturating.h"
#include "startd/Startd.h"
#include "startd/StartdTransactions.h"
#include "zqapi/log/Debug.h"

namespace {

// While a CPU limit waits to be reached, the CPU time is read this often.
constexpr int64_t kCpuPollMs = 500;

const char* const kNoticeNames[] = {"hard CPU", "soft CPU", "hard wall-clock", "soft wall-clock",
                                    "hard checkpoint-time", "soft checkpoint-time"};

Step* stepOf(const StartdStep& s) {
  UiLink<Step>* link = nullptr;
  return s.job ? s.job->getFirstJobStep(link) : nullptr;
}

// The limit pair of one step-wide limit record, as it stands.
LimitWatch::Pair pairOf(const ZqLimit& l) { return {l.soft, l.hard}; }

}  // namespace

void Startd::wakeLimits() {
  {
    std::lock_guard<std::mutex> g(limit_m_);
    ++limit_wake_;
  }
  limit_cv_.notify_all();
}

void Startd::rearmWatchesLocked(StartdStep& s) {
  Clock* c = Clock::current();
  const int64_t now = c->now_ms(), wall = c->wall_s();
  s.runStartMs = s.runStartWall > 0 ? LimitWatch::monotonicStart(s.runStartWall, now, wall)
                                    : LimitWatch::NONE;
  s.ckptStartMs = s.checkpointing && s.ckptStartWall > 0
                      ? LimitWatch::monotonicStart(s.ckptStartWall, now, wall)
                      : LimitWatch::NONE;
}

void Startd::stepLimitsLocked(const StartdStep& s, int64_t cpu[2], int64_t wall[2],
                              int64_t ckpt[2]) const {
  cpu[0] = cpu[1] = wall[0] = wall[1] = ckpt[0] = ckpt[1] = -1;
  Step* step = stepOf(s);
  if (step == nullptr) return;
  StepVars& v = step->stepVars();
  const LimitWatch::Pair c = pairOf(v.stepLimit(0));
  cpu[0] = c.soft;
  cpu[1] = c.hard;
  if (ZqLimit* w = v.wallClock()) {
    wall[0] = w->soft >= 0 ? addSaturating(w->soft, s.softExtension) : w->soft;
    wall[1] = w->hard >= 0 ? addSaturating(w->hard, s.hardExtension) : w->hard;
  }
  // The order's own limits, else the step's as set, else as defaulted.
  LimitWatch::Pair k{s.ckptSoft, s.ckptHard};
  if (k.soft < 0 && k.hard < 0) k = pairOf(v.stepLimit(2));
  if (k.soft < 0 && k.hard < 0) k = pairOf(v.stepLimit(3));
  ckpt[0] = k.soft;
  ckpt[1] = k.hard;
}

void Startd::sendLimitNotice(const std::string& stepId, pid_t starter, int type) {
  // Resources 17, 18 and 19: job CPU, wall clock, checkpoint time, as the starter keeps them.
  auto* limit = new ZqLimit(17 + type / 2);
  limit->get_ref("Startd::sendLimitNotice");
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId);
    if (it != steps_.end()) {
      int64_t cpu[2], wall[2], ckpt[2];
      stepLimitsLocked(it->second, cpu, wall, ckpt);
      const int64_t* pair = type / 2 == 0 ? cpu : type / 2 == 1 ? wall : ckpt;
      limit->soft = pair[0];
      limit->hard = pair[1];
    }
  }
  dprintfx(D_ALWAYS, "%s: the %s limit of step %s is exceeded (soft %lld, hard %lld); the starter "
           "%d is told (78 type %d).\n", myName(), kNoticeNames[type], stepId.c_str(),
           static_cast<long long>(limit->soft), static_cast<long long>(limit->hard),
           static_cast<int>(starter), type);
  send_to_starter(starter, 78, [type, limit](ZqStream& s) {
    int t = type;
    Element* e = limit;
    return s.route(t) && Element::route_element(s, e);
  });
  limit->rel_ref("Startd::sendLimitNotice");
}

void Startd::limiterMain(void* self) { static_cast<Startd*>(self)->limiter(); }

void Startd::limiter() {
  struct Work {
    std::string id;
    pid_t pid;
    LimitWatch watch;
    int sent;
    WorkloadStats::Step where;
    bool primary;
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> g(stop_m_);
      if (stopping_) return;
    }
    std::vector<Work> work;
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& [id, s] : steps_) {
        // A frozen step uses no time of its own; a step whose tasks are gone has nothing left
        // to limit.
        if (s.starterPid <= 0 || s.terminated || s.killedQuietly || s.watchEnded || s.frozen) continue;
        Work w{id, s.starterPid, {}, s.limitsSent, workloadStep(s), s.primary != 0};
        int64_t cpu[2], wall[2], ckpt[2];
        stepLimitsLocked(s, cpu, wall, ckpt);
        w.watch.cpu = {cpu[0], cpu[1]};
        w.watch.wall = {wall[0], wall[1]};
        w.watch.ckpt = {ckpt[0], ckpt[1]};
        w.watch.wallStartMs = s.primary ? s.runStartMs : LimitWatch::NONE;
        w.watch.ckptStartMs = s.checkpointing ? s.ckptStartMs : LimitWatch::NONE;
        work.push_back(std::move(w));
      }
    }
    int64_t next = Clock::FOREVER;
    bool measuring = false;
    for (Work& w : work) {
      const int64_t now = Clock::current()->now_ms();
      int64_t cpuMs = -1;
      if (w.watch.watchesCpu(w.sent)) {
        workload_.sampleOne(w.where, now);
        WorkloadFigures f;
        if (workload_.figures(w.where.id, f)) cpuMs = f.cpuTotal;
      }
      std::vector<int> send;
      for (int type : w.watch.due(now, cpuMs, w.sent)) {
        std::lock_guard<std::mutex> g(m_);
        auto it = steps_.find(w.id);
        // Sent once: the negotiator's relay (90) or another pass may have been first.
        if (it == steps_.end() || it->second.starterPid != w.pid || (it->second.limitsSent & (1 << type)))
          continue;
        it->second.limitsSent |= 1 << type;
        w.sent |= 1 << type;
        persistLocked();
        send.push_back(type);
      }
      if (!send.empty()) awaitPersisted();
      for (int type : send) {
        // A checkpoint the local master runs for the step is aborted there, with its limit.
        const bool ckpt = type == LimitWatch::HARD_CKPT || type == LimitWatch::SOFT_CKPT;
        if (!(ckpt && abortProductCheckpoint(w.id))) sendLimitNotice(w.id, w.pid, type);
        if (w.primary && (type == LimitWatch::HARD_WALL || type == LimitWatch::SOFT_WALL))
          queueNegotiator(new StepLimitOutboundTransaction(string(w.id.c_str()), type == LimitWatch::HARD_WALL ? 2 : 3));
      }
      const int64_t at = w.watch.nextDeadline(w.sent);
      if (at < next) next = at;
      measuring = measuring || w.watch.watchesCpu(w.sent);
    }
    if (measuring) next = std::min(next, Clock::current()->now_ms() + kCpuPollMs);
    std::unique_lock<std::mutex> lk(limit_m_);
    Clock::current()->wait_until(lk, limit_cv_, next, [&] { return limit_wake_ > 0; });
    limit_wake_ = 0;
  }
}
