#pragma once
// The execute-node daemon object: one per process (Startd::theStartd). It reports its
// machine to the negotiator (120 once, then 20 periodically and on every change), takes start
// orders and job commands from the job queue daemons through the hierarchical fan-out,
// starts one Zorq_starter per step, serves the starters' requests on its local socket,
// relays their status reports to the step's job queue daemon, and keeps its steps in a state
// file so that after its own restart it finds its running starters again.
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/frame/NetProcess.h"
#include "lib/model/DispatchUsage.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include "startd/WorkloadStats.h"

class Job;
class Status;
class Step;
class ZqMachine;

// 1 while process pid runs (a zombie has ended).
bool pidAlive(pid_t pid);

// Who may send a transaction number (the door checks before any handler runs).
enum class StartdSender {
  ANY_PROVEN = 0,  // Ping, the statistics query of the tools
  DAEMON,          // a daemon of the cluster: the job queue daemons, the central manager, other startds
  CENTRAL_MANAGER,
  LOCAL_MASTER,    // root or the administrative user on this machine, or an administrator
  STARTER,         // one of our starters (kernel peer pid), root or an administrator on this machine
  KBDD,            // root or the administrative user on this machine's datagram socket
};

// One step this daemon runs.
struct StartdStep {
  string id;
  int64_t dispatchTime = 0;
  string scheddHost;
  string className;
  int initiators = 1;
  pid_t starterPid = -1;
  pid_t endedStarter = -1;    // the starter whose exit a recovery starter follows
  int lastState = 0;          // the last state code relayed
  int terminated = 0;         // a terminated state was relayed
  int recovering = 0;         // a recovery starter was started
  int killedQuietly = 0;      // ended by 161 or a refused report: nothing more is relayed
  int adopted = 0;            // found again after a restart (not our child)
  int released = 0;           // its initiators were given back
  int64_t hardExtension = 0;  // seconds added to the wall-clock limits (35)
  int64_t softExtension = 0;
  int limitsSent = 0;         // bit 1 << type of each 78 wall-clock notice sent
  Job* job = nullptr;         // one reference; holds only this step
  Status* status = nullptr;   // the last status of this machine, one reference
  // The accounting events captured here (61), carried in every later status's usage.
  std::vector<EventUsage> events;
};

class Startd : public ZqNetProcess {
 public:
  enum { DEFAULT_STREAM_PORT = 9611, VERSION = 191 };
  enum State { IDLE_STATE = 0, DRAIN = 1, FLUSH = 2, SUSPEND = 3 };

  static Startd* theStartd;

  Startd();
  ~Startd() override;

  // Frame hooks.
  void initialize(int argc, char** argv) override;
  void config() override;
  void init_params() override;
  void set_sigs() override;
  void startThreads() override;
  int validate(ZqStream& stream, Socket* listener) override;
  const char* netprocessService() override { return "Zorq_startd"; }
  int netprocessStreamPort() override;
  int netprocessDgramPort() override { return 0; }
  const char* netprocessUnixPath() override;
  const char* netprocessUnixDgramPath() override;
  const char* myName() override { return "Zorq_startd"; }
  const char* myDebugName() override { return "startd_debug"; }
  const char* myDCEName() override { return "Zorq_startd_DCE"; }
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  void handleSigterm() override;
  void handleSigint() override;
  void handleSighup() override;
  void reset_cm_queues(Machine* cm) override;
  [[noreturn]] void exit(int status) override;

  // Machine reports.
  ZqMachine* buildReport();
  void sendAdapters();  // 120
  void sendReport();    // 20
  void setSchedulerSettings(int schedulerType, int preemptionSupport);
  // A report reached the central manager / could not: after CM_RECOVERY_TIMEOUT seconds of
  // failures the local master is told once (66) which central manager is silent.
  void cmReached();
  void cmFailed();
  void cmRecovery(string cm, int seconds) override;
  void keyboardActivity();
  int keyboardIdleSeconds();

  // The step table. Everything below takes the daemon's lock itself.
  // Start order delivery: 0 taken, else HIC_* code with why.
  int acceptStart(Job* job, const string& stepId, string& why);
  // A job command for a step: 0 done, else HIC_* code.
  int jobCommand(const string& stepId, int command, int64_t dispatchTime);
  // The job for a starter's 88: a new reference, or null when the step is unknown.
  Job* jobFor(const string& stepId, pid_t asker);
  // A status report of a starter: the step decoded from its buffer.
  void starterStatus(const string& stepId, Step* step, pid_t from);
  void userTasksTerminated(const string& stepId);
  // Re-reports every step (50, 55).
  void resendStatuses();
  int resendStatus(const string& stepId, int64_t dispatchTime);
  // The schedd refused a report for good (-1): the step is ended here without reporting.
  void reportRefused(const string& stepId);
  void stepLimit(const string& stepId, int kind);
  void extendWallClock(const string& stepId, int64_t seconds, int hard, int soft);
  void setState(int state);
  int state();
  void starterExited(pid_t pid, int waitStatus);
  // A change the negotiator must hear about at once: the next report goes now.
  void wakeReport();

  // Workload statistics of the running steps, sampled every polling interval.
  void sampleWorkload();
  // A step's statistics read now: 0 (figures set), KDX_NOT_RUNNING when the step does not
  // run here, KDX_NOT_ENFORCED when this machine does not enforce consumable resources.
  enum { KDX_NOT_RUNNING = 2, KDX_NOT_ENFORCED = 3 };
  int workloadStats(const string& stepId, WorkloadFigures& out);
  // An accounting event (61): the usage so far of every step running here is recorded under
  // name and sent to its job queue daemon (60); the number of steps.
  int captureEvent(const string& name);

  // Door.
  StartdSender commandSender(int number) const;
  void registerStartdCommand(int number, const char* name, CommandHandler handler,
                             StartdSender who);
  bool isOurStarter(pid_t pid);
  bool isStepSchedd(const string& stepId, Machine* m);

  // Helpers used by the transactions.
  const string& executeDirectory() const { return execute_dir_; }
  string starterProgram() const { return starter_program_; }
  int scheddPort();
  int startdPort() { return netprocessStreamPort(); }
  string myMachineName();
  int statusOf(const string& stepId);
  int stepCount();
  bool stepKnown(const string& stepId);
  pid_t starterPidOf(const string& stepId);
  void logSwitch(int on);
  void saveLogs(int on);

 private:
  struct RunClass {
    string name;
    int max = 0;
    int inuse = 0;
    int draining = 0;
  };
  // Under m_: the state file rewritten (write, fsync, rename, directory fsync).
  void persistLocked();
  void loadState();
  void adoptStarters();
  pid_t spawnStarter(const string& stepId, bool recovery, string& why);
  void queueStatus(StartdStep& s, int withUsage);
  // The events captured for the step, put into its status's usage where they are missing.
  void keepEventsLocked(StartdStep& s);
  // The queue that carries the reports of step to its job queue daemon: one step's reports
  // keep one queue and so their order, reports of different steps go side by side.
  MachineQueue* reportQueue(Machine* schedd, const string& stepId);
  void signalStarter(StartdStep& s, int sig);
  void forgetLocked(const string& stepId, bool removeFiles);
  void removeStepFiles(const string& stepId);
  // Writes the step's last status to its status file (EXECUTE/<step>.startd_status).
  void keepStatusLocked(StartdStep& s);
  void releaseInitiatorsLocked(StartdStep& s);
  void makeOwnStatusLocked(StartdStep& s, int code, const char* message);
  void shutdownStarters();
  // The steps' cgroups (StartdCgroups.cpp). At start-up: the hierarchy and this daemon's
  // cgroup below which the steps' lie, or the fallback, said once.
  void findCgroups();
  // The cgroup of a dispatch of a step; "" where there is none.
  std::string cgroupOf(const StartdStep& s) const;
  // Before its starter starts: 0, or -1 with why.
  int makeCgroup(const StartdStep& s, string& why);
  // SIGKILL to what is left of a step: its cgroup, or without one the session of its
  // starter; with wait, until nothing is left (bounded). True when nothing is left.
  bool endProcesses(const std::string& cgroup, pid_t session, bool wait);
  // Ends what is in a step's cgroup and removes it.
  void removeCgroup(const std::string& cgroup);
  // At start-up: cgroups of steps this daemon does not know are ended and removed.
  void cleanCgroups();
  void removeCgroupBase();
  static void reaperMain(void* self);
  void reaper();
  static void reportMain(void* self);
  void reporter();

  mutable std::mutex m_;
  std::map<std::string, StartdStep> steps_;
  std::vector<RunClass> classes_;
  int max_starters_ = 0;
  int state_ = IDLE_STATE;
  string start_expr_;
  int64_t config_time_s_ = 0, config_time_us_ = 0;
  int64_t entered_state_ = 0;
  int64_t last_keyboard_ = 0;
  int scheduler_type_ = -1, preemption_support_ = -1;
  int polling_ = 5, polls_per_update_ = 24;
  int cm_recovery_timeout_ = 300;
  int enforce_resources_ = 0;  // the machine's enforce_resources, else the cluster's
  WorkloadStats workload_;
  int64_t cm_failing_since_ms_ = -1;
  bool cm_timeout_sent_ = false;
  string execute_dir_;
  std::string cgroup_base_;  // "" without a cgroup hierarchy
  string state_file_;
  string starter_program_;
  string unix_path_, dgram_path_;
  string comm_arg_;
  StartdSender senders_[COMMAND_TABLE_SIZE] = {};
  SimpleVector<string> admins_;
  uid_t admin_uid_ = static_cast<uid_t>(-1);
  bool stopping_ = false;
  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  std::condition_variable steps_cv_;  // with m_: a starter ended
  std::mutex reap_m_;
  std::condition_variable reap_cv_;
  int children_ = 0;
  int report_wake_ = 0;
};
