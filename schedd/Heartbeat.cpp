/*
 * Checks that an interactive job's API process still accepts connections, and starts the job's
 * completion when it does not. Each beat runs IntervalAction, which calls connectToAPI and then
 * stretches the interval according to beatCount. An interval of 0 marks a stopped timer, and
 * connectToAPI looks for it after each failed attempt. The completion runs on a thread of its own
 * with copies of the job id and submission time, so it does not need the timer.
 */
#include "schedd/Heartbeat.h"

#include <time.h>

#include <cstdio>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/Machine.h"
#include "schedd/ScheddRecords.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Socket.h"

namespace {

// A probe that the far end neither accepts nor refuses gives up after this.
constexpr int kConnectTimeoutS = 10;

// The daemon's completion (installed when it builds its parts), and the one a test puts in
// its place.
std::atomic<HeartbeatTimer::Completion> byDaemon{nullptr};
std::atomic<HeartbeatTimer::Completion> completion{nullptr};

struct ForcedCompletion {
  string jobId;
  int64_t submitTime;
};

// Owns arg and frees it. A completion set by setCompletion goes before the daemon's; with neither
// set, the job is left alone.
void forceCompleteThread(void* arg, void*) {
  auto* c = static_cast<ForcedCompletion*>(arg);
  HeartbeatTimer::Completion complete = completion.load();
  if (complete == nullptr) complete = byDaemon.load();
  if (complete != nullptr) complete(c->jobId, c->submitTime);
  delete c;
}


// Waits ms on the installed clock.
void pause(int64_t ms) {
  // The mutex and condition are local, so stopping the timer does not cut the wait short.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  const int64_t deadline = Clock::deadline_in(ms);
  while (!Clock::current()->wait_until(lk, cv, deadline)) {
  }
}

}  // namespace

HeartbeatTimer::HeartbeatTimer(ScheddJob* r) {
  if (r == nullptr) {
    dprintfx(D_ALWAYS,
             "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take "
             "place.\n");
    // Returning here leaves jobId empty and apiMachine null, which IntervalAction takes as nobody
    // to contact.
    return;
  }
  Job* job = r->job();
  if (job == nullptr) {
    dprintfx(D_ALWAYS,
             "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take "
             "place.\n");
    return;
  }
  apiMachine = job->submitHost.length() > 0 ? Machine::get_machine(job->submitHost.data())
                                            : nullptr;
  if (apiMachine == nullptr)
    dprintfx(D_ALWAYS,
             "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place "
             "for job %s.\n",
             job->submitHost.data(), job->name.data());
  jobId = job->name;
  apiPort = job->apiPort;
  submitTime = job->queueDate;
}

HeartbeatTimer::~HeartbeatTimer() { stop(); }

void HeartbeatTimer::cancel() {
  // The interval goes to 0 first, so that a beat in progress gives up after its current failed
  // attempt instead of going through its retries while we wait.
  update_interval(0);
  wait_till_inactive();
}

void HeartbeatTimer::setCompletion(Completion c) { completion.store(c); }

void HeartbeatTimer::setDaemonCompletion(Completion c) { byDaemon.store(c); }

string submitTimeText(int64_t t) {
  char buf[64];
  const time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  // strftime returns 0 when the text does not fit; the log then shows the plain number, as for a
  // time that localtime_r cannot convert.
  if (localtime_r(&tt, &tmv) == nullptr || strftime(buf, sizeof buf, "%c", &tmv) == 0)
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
  return string(buf);
}

void HeartbeatTimer::IntervalAction() {
  if (interval() == 0) return;
  // A port outside the range names no process that could be listening.
  if (jobId.length() == 0 || apiMachine == nullptr || apiPort <= 0 || apiPort > 65535) {
    update_interval(NO_CONTACT_MS);
    return;
  }
  // The probes and their waits take seconds: the daemon's transactions go on meanwhile.
  Thread::loseControl();
  connectToAPI();
  ++beatCount;
  // beatCount starts at 1 and is raised after the probe, so it reaches 15 at the end of the 14th
  // beat. The tests are for equality, so each step sets the interval once.
  if (beatCount == 15) {
    update_interval(120000);
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
  } else if (beatCount == 30) {
    update_interval(300000);
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
  } else if (beatCount == 42) {
    update_interval(600000);
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
  }
}

int HeartbeatTimer::connectToAPI() {
  const int64_t waits[] = {1000, 2000};
  for (int attempt = 0;; ++attempt) {
    string why;
    SocketConnection* c =
        connect_stream(apiMachine->connectAddresses(apiPort), kConnectTimeoutS, -1, why);
    if (c != nullptr) {
      delete c;
      return 1;
    }
    // A stopped timer (the job completes or goes) tries no more.
    if (attempt == 2 || interval() == 0) break;
    dprintfx(D_CATALOG | D_DAEMON, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n",
             dprintf_command(),
             static_cast<int>(waits[attempt] / 1000));
    // The break above takes attempt 2, so the index is 0 or 1 and stays within waits.
    pause(waits[attempt]);
  }
  // A timer stopped during the attempts must not complete the job, even though the last attempt
  // failed.
  if (interval() == 0) return 0;
  dprintfx(D_ALWAYS,
           "HEARTBEAT: API Process not responding. Job %s submission time %s is being "
           "removed.\n",
           jobId.data(), submitTimeText(submitTime).data());
  auto* arg = new ForcedCompletion{jobId, submitTime};
  // Once started, the thread owns arg; on a negative result no thread will free it, so it is
  // deleted below. Run inside the beat, a completion that called cancel would wait for itself.
  const int rc =
      Thread::start(Thread::default_attrs, &forceCompleteThread, arg, nullptr, 0,
                    "forceCompleteThread");
  if (rc < 0) {
    delete arg;
    dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n",
             jobId.data(), rc);
  } else {
    dprintfx(D_SCHEDD, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n",
             rc, jobId.data());
  }
  return 0;
}
