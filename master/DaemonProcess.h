#pragma once
// The daemons the master keeps running. Each daemon its machine runs is one DaemonProcess in
// the master's table, with a thread of its own that starts the daemon's program, waits for
// it to end, reports and counts the death and starts it again, until the daemon is no longer
// wanted, cannot be started or has died more often than RESTARTS_PER_HOUR allows.
#include <mutex>

#include "lib/thread/Event.h"
#include "lib/thread/Process.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"

class Master;

// A reference count under its own lock; a count below 0 aborts the process.
class RefCount {
 public:
  int up();
  int down();
  int value();

 private:
  std::mutex m_;
  int n_ = 0;
};

class DaemonProcess : public Process {
 public:
  // The restart loop's result (daemon_term_rc).
  enum { NOT_WANTED = 0, CANNOT_START = 1, TOO_MANY_RESTARTS = 2 };

  ~DaemonProcess() override;

  // The kind's object (reference count 0); null for an index above 4.
  static DaemonProcess* allocateDaemonProcess(int index);

  void exec_failure() override;

  // The kind's settings: name, program, log, core directory, the master's communication
  // directory and restart limit.
  virtual void configParms() = 0;
  // 1 when the kind can be run, -1 otherwise; nothing is started.
  virtual int validate();
  // Starts the program with the kind's argument vector; the process id or negative.
  virtual int spawn();
  int get_ref(const char* label = nullptr);
  int rel_ref(const char* label = nullptr);
  int display_ref();
  // What the master does when the restart loop has ended.
  virtual void endDaemon(int result);

  void startDaemonThread();
  static void startDaemon(void* self);
  int runDaemon();
  void reconfigDaemon();
  void terminateDaemon();
  void decrementRestartCount();
  // Blocks until the daemon's process has ended (at once when none runs).
  void waitExit() { exit_event.wait(); }
  // Waits for the end of a daemon that was told to stop, until the monotonic deadline; a
  // daemon still running then is killed (SIGKILL) and waited for a little longer. False when
  // it had to be killed.
  bool stopWithin(int64_t deadline_ms);

  const string& name() const { return daemon_name; }
  const string& programPath() const { return program; }
  const string& logFile() const { return log_file; }
  const string& coreDir() const { return core_dir; }
  int restartCount();
  int wanted();

 protected:
  friend class Master;
  DaemonProcess();
  // The common settings of a kind whose keywords are prefix, prefix_LOG and prefix_COREDIR.
  void readSettings(const char* name, const char* prefix);
  // program with argument 0 the name, "-f", "-c" COMM and "-C" the core directory when set.
  int spawnCommon();

  string daemon_name;
  string program;
  string log_file;
  string core_dir;
  RefCount refs_;
  Semaphore daemon_lock{1, 0, 0};
  Event exit_event;
  string comm_dir;
  int restarts_per_hour = 0;
  int wanted_ = 1;
  int restart_count = 0;
};

class CMProcess : public DaemonProcess {
 public:
  void configParms() override;
};

class ScheddProcess : public DaemonProcess {
 public:
  void configParms() override;
};

class StartdProcess : public DaemonProcess {
 public:
  void configParms() override;
  // The execute-node daemon's own vector: "-f" ["-d"] ["-C" dir] "-c" COMM.
  int spawn() override;
  // The execute-node daemon, then the starter it will run.
  int validate() override;

 private:
  int startd_debug = 0;
};

class KbddProcess : public DaemonProcess {
 public:
  void configParms() override;
};

class StarterProcess : public DaemonProcess {
 public:
  void configParms() override;
};

// Defined but never marked runnable: a bad set-up counts 0 (not -1), and only a start
// failure ends the master.
class RVmonitorProcess : public DaemonProcess {
 public:
  void configParms() override;
  int validate() override;
  void endDaemon(int result) override;
};

// A child the master runs under a user's identity (the checkpoint helper).
class MasterUserProcess : public Process {
 public:
  MasterUserProcess(const char* program, const char* creator_text);
  ~MasterUserProcess() override;
  void initialize() override;
  void exec_failure() override;
  virtual int type() { return 0; }
  int get_ref(const char* label = nullptr);
  int rel_ref(const char* label = nullptr);
  int display_ref();
  const string& programName() const { return program_; }
  const string& creatorText() const { return creator_text_; }

 private:
  string program_;
  string creator_text_;
  RefCount refs_;
};
