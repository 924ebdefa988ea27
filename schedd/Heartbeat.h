#pragma once
// The watch over an interactive job's API process: a timer per interactive job (owned by its
// runtime record) that, at growing intervals, checks that the process still accepts
// connections on the job's API port, and completes the job as if the process had asked for
// it when three attempts of one beat fail. Beats come one minute apart 14 times, then two
// minutes apart 15 times, five minutes apart 12 times, then every ten minutes; a job whose
// submit host has no machine record is never contacted (the timer then beats hourly).
#include <atomic>
#include <cstdint>

#include "lib/thread/IntervalTimer.h"
#include "lib/util/String.h"

class Machine;
class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
 public:
  enum { FIRST_MS = 60000, NO_CONTACT_MS = 3600000 };
  // Copies what it needs of the job: the timer keeps no reference on it. Not started.
  explicit HeartbeatTimer(ScheddJob* job);
  ~HeartbeatTimer() override;
  void IntervalAction() override;
  // Up to three attempts, 1 s and 2 s apart; 1 when one connected, else the job's completion
  // is started on a thread of its own and 0.
  int connectToAPI();
  // Stops the timer and waits until no beat runs (not from inside a beat).
  void cancel();

  // The completion of a job whose API process is gone (job id, submission time): the daemon
  // object installs its own when it builds its parts (without it nothing is completed);
  // tests put theirs in its place, and take it out again with null.
  using Completion = void (*)(const string& jobId, int64_t submitTime);
  static void setDaemonCompletion(Completion c);
  static void setCompletion(Completion c);

  string jobId;
  int apiPort = -1;
  int64_t submitTime = 0;
  Machine* apiMachine = nullptr;
  std::atomic<int> beatCount{1};
};

// A job's submission time as the log lines about its API process show it (local date and
// time).
string submitTimeText(int64_t t);
