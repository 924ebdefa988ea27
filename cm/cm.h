#pragma once
// The negotiator daemon object: one per process (cm::thecm), built by main before the frame
// runs. It names the negotiator's ports and local socket, fills its inbound command table,
// makes the library's decoders create the negotiator's own records, and owns the job-key pool.
#include <condition_variable>
#include <mutex>

#include "cm/JobKeys.h"
#include "lib/frame/ListenInfo.h"
#include "lib/frame/NetProcess.h"
#include "lib/thread/Event.h"
#include "lib/thread/Semaphore.h"

class cmJob;
class cmMachine;
class cmStep;

class cm : public ZqNetProcess {
 public:
  // Ports when the configuration sets none.
  enum { DEFAULT_STREAM_PORT = 9614, DEFAULT_COLLECTOR_PORT = 9612 };
  typedef cmJobKeys::DuplicateKey DuplicateKey;

  static cm* thecm;

  cm();
  ~cm() override;

  void startThreads() override;
  void initialize(int argc, char** argv) override;
  const char* netprocessService() override { return "Zorq_negotiator"; }
  int netprocessStreamPort() override;
  const char* netprocessUnixPath() override;
  const char* myName() override { return "Zorq_negotiator"; }
  const char* myDebugName() override { return "cm_debug"; }
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  Machine* init_cm() override;
  void init_cm_recovery() override {}
  int transactionOrigin() override { return 3; }
  const char* myDCEName() override { return "Zorq_negotiator_DCE"; }
  virtual int default_timer_interval() { return 60; }
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;

  // The collector listener on the collector port.
  int startCollectorConnectionThread();
  int collectorPort();
  InetListenInfo& collectorListener() { return collector_listener; }

  // The factory's records of the negotiator; the caller owns them.
  static cmJob* allocJob();
  static cmStep* allocStep();
  static cmMachine* alloccmMachine();

  // Job keys (the pool's own comments tell the rules).
  int createJobKey() { return job_keys.createJobKey(); }
  void recordJobKey(cmStep* step, int key);
  void returnJobKey(cmStep* step, int key);
  cmJobKeys& jobKeys() { return job_keys; }

  int64_t start_time;
  int cycle_requested = 0;
  Semaphore update_queues_lock;  // "Update Queues"
  Event dispatch_event;

 private:
  string unix_path;
  InetListenInfo collector_listener;
  cmJobKeys job_keys;

  // Signal handlers still running. The frame's shutdown, run by a handler, wakes main
  // before it has returned, so the destructor waits for them before the object goes.
  template <class F>
  void inHandler(F base);
  std::mutex handlers_m_;
  std::condition_variable handlers_cv_;
  int handlers_ = 0;
};

// Kept for the library's link: the negotiator has no system calls to redirect.
void SetSyscalls();
