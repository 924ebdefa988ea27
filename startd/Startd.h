#pragma once
// The execute-node daemon object: one per process (Startd::theStartd). It reports its
// machine to the negotiator (120 once, then 20 periodically and on every change), takes start
// orders and job commands from the job queue daemons through the hierarchical fan-out,
// starts one Zorq_starter per step, serves the starters' requests on its local socket,
// relays their status reports to the step's job queue daemon, and keeps its steps in a state
// file so that after its own restart it finds its running starters again.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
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
#include "startd/LimitWatch.h"
#include "startd/StartdJournal.h"
#include "startd/WorkloadStats.h"

class Job;
class Status;
class Step;
class ZqMachine;

// 1 while process pid runs (a zombie has ended).
bool pidAlive(pid_t pid);
// Passes the connected socket fd to the starter's parallel task socket (COMM/.<pid>_pos_sun)
// with command, when the process that listens there is that starter: 0, or -1 with why.
int handOverToStarter(const string& comm, pid_t starter, int command, int fd, string& why);

// Who may send a transaction number (the door checks before any handler runs).
enum class StartdSender {
  ANY_PROVEN = 0,  // Ping, the statistics query of the tools
  DAEMON,          // a daemon of the cluster: the job queue daemons, the central manager, other startds
  CENTRAL_MANAGER,
  LOCAL_MASTER,    // root or the administrative user on this machine, or an administrator
  STARTER,         // one of our starters (kernel peer pid), root or an administrator on this machine
  KBDD,            // root or the administrative user on this machine's datagram socket
  // a daemon of the cluster (as DAEMON) or a daemon of another cluster of the multicluster,
  // proven by that cluster's key: the handler checks which, and for which step
  DAEMON_OR_OTHER_CLUSTER,
};

// One step this daemon runs.
struct StartdStep {
  string id;
  int64_t dispatchTime = 0;
  string scheddHost;
  // The cluster of the multicluster whose key the step's job queue daemon proved ("" for a
  // daemon of this cluster): what goes back to it goes with the proof of this cluster.
  string scheddCluster;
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
  int limitsSent = 0;         // bit 1 << type of each 78 limit notice sent (types 0-5)
  std::string cgroup;         // the step's cgroup ("" without a hierarchy)
  int primary = 0;            // this machine is the step's first: it keeps the wall clock
  uid_t owner = static_cast<uid_t>(-1);  // the job's owner
  int preempted = 0;          // 95 taken, 96 not yet
  int frozen = 0;             // its tasks are frozen (preempted in place)
  int checkpointing = 0;      // a checkpoint runs (from its start, event 1, to its end)
  int64_t ckptStartWall = 0;  // seconds since the epoch of that start
  // Checkpoint orders sent to the local master, and the ends it reported (not kept).
  int ckptToMaster = 0, ckptEndsFromMaster = 0;
  int64_t ckptSoft = -1, ckptHard = -1;  // the checkpoint's time limits (seconds)
  int64_t runStartWall = 0;   // when its tasks were first reported running here
  int watchEnded = 0;         // 117: its user's tasks are gone, nothing more is watched
  int prestarted = 0;         // run by a prestarted starter (128)
  int flushCheckpoint = 0;    // the machine's flush granted this step its checkpoint
  int moveUntold = 0;         // its starter has not yet acknowledged the spool move's host
  uint64_t spawning = 0;      // its starter is being started outside the lock (not kept)
  // Its start order's sender has not yet heard that the step is taken: kept without its
  // starter, which gets its job only once the confirmation is kept (round confirmedRound).
  int unconfirmed = 0;
  uint64_t confirmedRound = 0;
  // Monotonic readings of the watched starts (not kept: rebuilt from the wall times above).
  int64_t runStartMs = LimitWatch::NONE, ckptStartMs = LimitWatch::NONE;
  Job* job = nullptr;         // one reference; holds only this step
  Status* status = nullptr;   // the last status of this machine, one reference
  // The accounting events captured here (61), carried in every later status's usage.
  std::vector<EventUsage> events;
};

// A starter started ahead of any step, that announced itself (129) and waits for one (128).
struct PrestartedStarter {
  pid_t pid = -1;
  int announced = 0;      // its 129 came, naming its own pid
  std::string cgroup;     // the cgroup made for the step it will run ("" without a hierarchy)
};

class DrovaneCkptParms;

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
  // The machine's adapters from its adapter stanzas, with the windows found unusable left out.
  void addAdapters(ZqMachine* m);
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
  // scheddCluster: the cluster the start order's sender proved ("" for this one).
  int acceptStart(Job* job, const string& stepId, const string& scheddCluster, string& why);
  // After the answer to an accepted start order: delivered, the start goes on (its starter
  // may have its job); not, the sender rejects the step and the start ends here.
  void startAnswered(const string& stepId, int64_t dispatchTime, bool delivered);
  // A job command for a step: 0 done, else HIC_* code.
  int jobCommand(const string& stepId, int command, int64_t dispatchTime);
  // The job for a starter's 88: a new reference, or null when the step is unknown.
  Job* jobFor(const string& stepId, pid_t asker);
  // A status report of a starter: the step decoded from its buffer.
  void starterStatus(const string& stepId, Step* step, pid_t from);
  void userTasksTerminated(const string& stepId, pid_t from);
  // Re-reports every step (50, 55).
  void resendStatuses();
  int resendStatus(const string& stepId, int64_t dispatchTime);
  // The schedd refused a report for good (-1): the step is ended here without reporting.
  void reportRefused(const string& stepId);
  void stepLimit(const string& stepId, int kind);
  void extendWallClock(const string& stepId, int64_t seconds, int hard, int soft);
  void setState(int state);
  int state();
  // 85/86: the named classes (or "avodadures", every one) drain or take steps again; 0, or
  // -1 when no class named is configured here.
  int drainClasses(const std::vector<std::string>& names, bool drain);
  // 95/96: the step is preempted in place (its starter told, then its tasks frozen) or
  // resumed (thawed, then its starter told); 0, or a HIC_* code.
  int preemptStep(const string& stepId, int64_t dispatchTime);
  int resumeStep(const string& stepId, int64_t dispatchTime);

  // Checkpoints. 94 from the step's job queue daemon (already checked): to the starter, or
  // for a step under the checkpoint product to the local master. 1 delivered, 0 not.
  int checkpointOrder(const string& stepId, class CkptParms* parms);
  // 93 from the step's starter or the local master: event 0 is answered (non-zero: the
  // checkpoint may start), the others relayed to the job queue daemon; -1 when the sender
  // may not report for the step.
  int checkpointUpdate(class CkptUpdateData* data, pid_t fromStarter, bool fromMaster);
  // 156: the step's reports go to newSchedd from now on. 1 updated, 2 not found, 3 ended.
  int moveSpool(const string& stepId, const string& newSchedd, int64_t dispatchTime,
                bool withDispatch, pid_t& starter);
  // After the answer: 156 on to the step's starter. Until the starter acknowledges, the state
  // file says it is owed, and a restarted daemon tells the starter it takes over.
  void tellStarterOfMove(pid_t starter, const string& stepId, const string& newSchedd);

  // The spawn hand-over (76, 130, 167): the step's starter, when uid proven on machine may
  // have a task of the step started; HIC-free codes: 0 with starter set, SPAWN_* when not.
  int spawnTarget(const string& stepId, uid_t uid, Machine* machine, pid_t& starter, string& why);

  // 92: windows of an adapter that could not be cleaned are not offered any more.
  void switchTableFailure(const string& adapter, const std::vector<int>& windows);
  // Under the backfill scheduler the daemon loads a step's switch tables before its starter
  // (true, with why, when the step cannot run here) and unloads them when it goes.
  bool loadSwitchTables(Step& step, string& why);
  void unloadSwitchTablesLocked(const string& stepId);
  void noteBadWindowsLocked(const string& adapter, const std::vector<int>& windows);
  // At the start: windows loaded for steps no longer here are unloaded.
  void unloadOrphanWindows();
  // A checkpoint order for the local master, which runs those of steps under the product.
  DrovaneCkptParms* productOrderLocked(StartdStep& s, int type, int64_t soft, int64_t hard);
  bool queueToMaster(DrovaneCkptParms* order);
  // A checkpoint time limit of a step whose checkpoint the master runs: the master is told
  // to abort it (limit-abort flag set); false when the master runs none for it.
  bool abortProductCheckpoint(const std::string& stepId);

  // Prestarted starters: 129 from a starter we started; false when it is not one.
  bool starterAvailable(pid_t announced, pid_t from);
  void starterExited(pid_t pid, int waitStatus);
  // A change the negotiator must hear about at once: the next report goes now.
  void wakeReport();

  // Workload statistics of the running steps, sampled every polling interval.
  void sampleWorkload();
  // A step's statistics read now: 0 (figures set), KDX_NOT_RUNNING when the step does not
  // run here, KDX_NOT_ENFORCED when this machine does not enforce consumable resources.
  enum { KDX_NOT_RUNNING = 2, KDX_NOT_ENFORCED = 3 };
  int workloadStats(const string& stepId, WorkloadFigures& out);
  // Where a step's figures are read: its tasks' cgroup, or the sessions of its starters.
  static WorkloadStats::Step workloadStep(const StartdStep& s);
  // The leaf of a step's cgroup that holds its tasks, and the one of its starter.
  static std::string tasksCgroup(const std::string& cgroup);
  static std::string starterCgroup(const std::string& cgroup);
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
  // The cluster of the known step's job queue daemon ("" for this cluster or an unknown step).
  string stepScheddCluster(const string& stepId);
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
  // Under m_: the state file is to be rewritten in the next durable round (the calling
  // thread's wait, below, covers it).
  void persistLocked();
  // The durable rounds. One thread appends, for every change made since its last round, the
  // new jobs, the changed steps' statuses and the state text to the journal and syncs it
  // once, so that all steps that changed meanwhile share one wait.
  // Waits until everything this thread asked to keep is on disk; called without m_, before
  // anything that change confirms is answered.
  void awaitPersisted();
  // Under m_: after the round that keeps what is asked now, run fn (outside m_).
  void afterPersistLocked(std::function<void()> fn);
  // A round now, waited for: everything asked so far is kept and its reports are queued.
  void flushPersisted();
  static void persisterMain(void* self);
  void persister();
  // One round, entered and left with m_ held (released while it writes).
  void roundLocked(std::unique_lock<std::mutex>& lk);
  // Declared before a function takes m_: once m_ is released, waits until what the function
  // asked to keep is on disk, so that its answer confirms only what is kept.
  struct KeptBeforeAnswer {
    Startd& d;
    ~KeptBeforeAnswer() { d.awaitPersisted(); }
  };
  // The thread that writes the state file from the latest state text a round kept.
  static void viewWriterMain(void* self);
  void viewWriter();
  // The state file's text from the table.
  std::string stateTextLocked() const;
  void loadState();
  void adoptStarters();
  pid_t spawnStarter(const string& stepId, bool recovery, string& why);
  // scheddCluster: the cluster whose key the step's job queue daemon proved ("" for this one),
  // given to the starter (-k) for its requests to that daemon.
  pid_t spawnStarter(const string& stepId, bool recovery, const std::string& cgroup,
                     const string& scheddCluster, string& why);
  // Under m_ (released while it waits): the step, once a spawn of its starter under way has
  // ended; end() when the step is not here.
  std::map<std::string, StartdStep>::iterator spawnedLocked(std::unique_lock<std::mutex>& lk,
                                                            const string& stepId);
  // Under m_: the starter program with tail after its common arguments, its tasks' cgroup
  // named to it and itself moved into its leaf of cgroup; its pid, or -1 with why.
  pid_t launchStarter(const std::vector<std::string>& tail, const std::string& cgroup, string& why);
  void queueStatus(StartdStep& s, int withUsage);
  // The events captured for the step, put into its status's usage where they are missing.
  void keepEventsLocked(StartdStep& s);
  // The queue that carries the reports of step to its job queue daemon: one step's reports
  // keep one queue and so their order, reports of different steps go side by side.
  MachineQueue* reportQueue(Machine* schedd, const string& stepId);
  void signalStarter(StartdStep& s, int sig);
  void forgetLocked(const string& stepId, bool removeFiles);
  void removeStepFiles(const string& stepId);
  // The step's last status is to be kept in the journal by the next round.
  void keepStatusLocked(StartdStep& s);
  void releaseInitiatorsLocked(StartdStep& s);
  void makeOwnStatusLocked(StartdStep& s, int code, const char* message);
  // A step whose starter (pid, -1 when none was known) is gone and whose processes have
  // ended: its end is made final by a recovery starter, or reported here; kept.
  void afterLostStarterLocked(StartdStep& t, pid_t pid);
  void shutdownStarters();
  // The watched limits (StartdLimits.cpp): the thread that sends the limit notices due.
  static void limiterMain(void* self);
  void limiter();
  void wakeLimits();
  // Under m_: the monotonic starts of a step's watches from its kept wall times.
  void rearmWatchesLocked(StartdStep& s);
  // A notice of type (0-5) to the starter of s, with the step's limit of that kind.
  void sendLimitNotice(const std::string& stepId, pid_t starter, int type);
  // Limits of the step's variables (seconds, -1 unlimited): job CPU, wall clock with the
  // extensions of 35, checkpoint time.
  void stepLimitsLocked(const StartdStep& s, int64_t cpu[2], int64_t wall[2], int64_t ckpt[2]) const;
  // Prestarted starters (StartdPrestart.cpp): as many started as the settings ask.
  void fillPrestarted();
  pid_t spawnPrestarted(string& why);
  // Under m_: a prestarted starter that announced itself, taken for step s (its cgroup
  // becomes the step's); -1 when none waits.
  pid_t takePrestartedLocked(StartdStep& s);
  int starterCountLocked() const;
  // 128 to the prestarted starter pid that was given step; a starter that does not take it
  // is replaced by one started for the step.
  void handToPrestarted(const string& stepId, pid_t pid);
  // The steps' cgroups (StartdCgroups.cpp). At start-up: the hierarchy and this daemon's
  // cgroup below which the steps' lie, or the fallback, said once.
  void findCgroups();
  // The cgroup of a dispatch of a step; "" where there is none.
  std::string cgroupOf(const StartdStep& s) const;
  // The step's cgroup chosen for a new dispatch (a prestarted starter brings its own).
  std::string newCgroupFor(const StartdStep& s) const;
  // Before its starter starts: the cgroup at path made with its two leaves (starter, tasks)
  // and the controllers the figures need; 0, or -1 with why.
  int makeCgroup(const std::string& path, string& why);
  // Moves a starter into the starter leaf of cgroup (logged when it cannot).
  void moveStarter(const std::string& cgroup, pid_t pid);
  // Freezes or thaws the tasks of s (the starter is left to answer): through the tasks'
  // cgroup, or without one SIGSTOP/SIGCONT to the processes of the starter's session but
  // the starter. 0, or -1 (logged).
  int freezeTasks(const StartdStep& s, bool on);
  // Under m_: a frozen step's tasks thawed and the mark cleared (kept in the state file), so
  // that an order that ends the step reaches them.
  void thawLocked(StartdStep& s);
  // SIGKILL to what is left of a step: its cgroup, or without one the session of its
  // starter; with wait, until nothing is left (bounded). True when nothing is left.
  bool endProcesses(const std::string& cgroup, pid_t session, bool wait);
  // Ends what is in a step's cgroup and removes it.
  void removeCgroup(const std::string& cgroup);
  // The cgroups directly below the daemon's own (the steps' and the prestarted starters').
  std::vector<std::string> cgroupsBelowBase() const;
  // At start-up: cgroups of steps this daemon does not know are ended and removed.
  void cleanCgroups();
  // Every cgroup of the steps and then the daemon's own, at the end of a stop.
  void removeCgroups();
  static void reaperMain(void* self);
  void reaper();
  static void reportMain(void* self);
  void reporter();

  mutable std::mutex m_;
  std::map<std::string, StartdStep> steps_;
  std::vector<PrestartedStarter> prestarted_;
  std::map<pid_t, std::string> ending_cgroups_;  // starter -> cgroup of its forgotten step
  int prestarted_count_ = 0;  // PRESTARTED_STARTERS
  std::map<std::string, std::set<int>> bad_windows_;  // adapter -> windows that failed to clean
  std::atomic<bool> switch_handled_{false};  // the backfill scheduler's: this daemon loads the tables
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
  std::condition_variable steps_cv_;  // with m_: a starter ended, a spawn ended
  // With m_: the spawns of starters under way outside the lock, and the ends of unknown
  // processes seen meanwhile (pid -> wait status), which may be theirs.
  int spawns_ = 0;
  uint64_t spawn_sequence_ = 0;
  std::map<pid_t, int> early_exits_;
  std::mutex reap_m_;
  std::condition_variable reap_cv_;
  int children_ = 0;
  int report_wake_ = 0;
  std::mutex limit_m_;
  std::condition_variable limit_cv_;
  int limit_wake_ = 0;
  // The durable rounds, with m_: what the next round writes, and the sequence of requests.
  // asked_ counts the requests made, kept_ those the last finished round covered.
  bool state_dirty_ = false;
  std::map<std::string, std::string> status_writes_;  // step -> the encoded status
  std::map<std::string, std::string> job_writes_;     // step -> its new job, encoded
  std::set<std::string> dropped_;                     // steps forgotten: status and job go
  std::vector<std::function<void()>> after_round_;
  // The journal and what it holds (for its rewrite): used only by the round that runs.
  std::unique_ptr<StartdJournal> journal_;
  StartdJournal::Contents journaled_;
  // The state text for the state file's writer (under view_m_).
  std::mutex view_m_;
  std::condition_variable view_cv_;
  std::string view_text_;
  bool view_due_ = false;
  uint64_t asked_ = 0, kept_ = 0;
  bool persister_started_ = false;
  bool round_running_ = false;
  std::condition_variable persist_cv_;  // with m_: work for the persister
  std::condition_variable kept_cv_;     // with m_: a round finished
};
