#pragma once
// The job manager of the starter's step, one subclass per step type. It owns the step's
// status manager, status file and child processes, carries out the orders the starter turns
// signals and transactions into, and ends the step.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/thread/Cgroup.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Timer.h"
#include "lib/util/String.h"
#include "lib/util/UiList.h"
#include "starter/Environment.h"
#include "starter/VantrelSession.h"

class CkptParms;
class FileDesc;
class LocalMailer;
class TaskInstance;
class ZqMachine;
class Job;
class JobMgr;
class StarterProcess;
class StatusFile;
class StatusMgr;
class Step;
class StepVars;
class Task;
class TaskProcess;
class ZqStream;

// Fires when the step's processes did not end in time after they were signalled.
// Sends the kept final report once more.
class FinalReportEvent : public SynchronizationEvent {
 public:
  explicit FinalReportEvent(JobMgr* m) : mgr(m) {}
  void post_ready() override;
  JobMgr* mgr;
};

class ExitTimerEvent : public SynchronizationEvent {
 public:
  explicit ExitTimerEvent(JobMgr* m) : mgr(m) {}
  void post_ready() override;
  JobMgr* mgr;
};

// Fires when the privilege check ran past its deadline.
class CheckPrivTimerEvent : public SynchronizationEvent {
 public:
  explicit CheckPrivTimerEvent(JobMgr* m) : mgr(m) {}
  void post_ready() override;
  JobMgr* mgr;
};

class JobMgr {
 public:
  // Truncation flags of setStdio.
  enum trunc_flag { TRUNC_NONE = 0, TRUNC_OUTPUT = 1, TRUNC_MPICH = 2 };
  // Milliseconds the step's processes get after their signal before SIGKILL.
  static constexpr int64_t EXIT_WAIT_MS = 120000;
  // Milliseconds a small act done as the owner (clean-up, staging) may take.
  static constexpr int64_t USER_ACT_MS = 60000;
  // Milliseconds the privilege check may run (its own retries of a slow file system take up
  // to about 30 s for each of the three files); past it, it is killed.
  static constexpr int64_t CHECK_PRIV_MS = 120000;
  // A final report that reached no execute-node daemon (it was killed and its master is
  // starting it again) is sent again after these delays, doubling up to the longest, for at
  // most FINAL_REPORT_WAIT_MS; the starter keeps answering the new daemon meanwhile.
  static constexpr int64_t FINAL_REPORT_FIRST_DELAY_MS = 500;
  static constexpr int64_t FINAL_REPORT_LONGEST_DELAY_MS = 10000;
  static constexpr int64_t FINAL_REPORT_WAIT_MS = 300000;

  explicit JobMgr(Job* job);
  virtual ~JobMgr();
  JobMgr(const JobMgr&) = delete;
  JobMgr& operator=(const JobMgr&) = delete;

  virtual const char* jobType() = 0;
  virtual int hardLimitSignal() { return 9; }
  virtual void setupIO(StepVars& vars) { setStdio(vars, TRUNC_OUTPUT); }
  virtual int readyTasks() { return 0; }
  virtual int getFullJob() {
    full_job_ = job_;
    return 0;
  }
  virtual void taskCompletes() { cleanupJob(); }
  // Base operations that do nothing; the managers replace some of them.
  virtual void initiateExecOrder() {}
  virtual void sendStartupMail() {}
  virtual void readPipeFromTask(TaskProcess*) {}
  virtual void ckptOrder(CkptParms*) {}
  virtual void softCkptLimitExceeded() {}
  virtual void updateTaskPids(int* pids, int count) {
    (void)count;
    delete[] pids;
  }
  virtual void processTaskStatus(unsigned, unsigned, string, int) {}
  virtual void removeStep(string) {}
  virtual void setMasterHostPort(string, int) {}
  virtual void setCkptVars() {}
  virtual char* setRestartData() { return nullptr; }
  virtual void suspendOrder();
  // A descriptor handed over on the parallel task socket; the serial manager just closes it.
  virtual void runSlaveTask(int fd, int command);
  virtual void cleanupJob();

  // Starts the step: the status file, the status manager, the set-up chain.
  virtual int runJob();
  // The status file and manager with the step's status initialised, nothing started.
  void initializeStatus();
  // Takes up a step whose starter ended before the step did (-r).
  virtual int jobRecovery();

  // The privilege check of the step's standard files, run as the job's owner; 0 when it
  // runs, 1 when the step ended.
  int runCheckPriv();
  int checkPrivExit(StarterProcess* process);
  // The check's deadline passed: its process group is killed.
  void checkPrivOverdue();
  // What the privilege check wrote on its standard error.
  const string& checkPrivOutput() const { return check_priv_output_; }
  // The privilege check accepted the step's standard files for the owner.
  bool stdioChecked() const { return stdio_checked_; }
  // A child process ended (called where the library reaps it).
  virtual void processExited(StarterProcess* process);
  // The set-up is complete: the ready report, then the master task.
  virtual int setupComplete();
  int runMaster();

  // The set-up chain before the privilege check; each 0 while the chain goes on, 1 when the
  // step ended.
  int runProlog();
  int prologExit(StarterProcess* process);
  int continueSetup();
  // The master task's set-up: a job whose executables were spooled at submission gets its
  // executable from its job queue daemon (59) into the run directory, the execute directory's
  // subdirectory named by the step, made as the owner; 0 while the chain goes on, 1 when the
  // step ended.
  // A credential kept by the job queue daemon is fetched from it (81); 0, or 1 when the
  // step has ended.
  int fetchCredentials();
  // Fetches the job's credential anew from its job queue daemon (81) and takes it over: 0,
  // 1 when the daemon was not reached or did not give it, 2 when it named another owner
  // (not taken).
  int renewCredential();
  virtual int masterSetup();
  // The creation mask of the step's processes: the submitter's, 022 for a step that carries
  // none.
  mode_t setUmask() const;
  // Where the master task's program was staged ("" when it runs as named).
  const string& stagedExecutable() const { return staged_executable_; }
  const string& runDirectory() const { return run_dir_; }
  int runUeProlog();
  int uePrologExit(StarterProcess* process);
  virtual int prologsComplete() { return runCheckPriv(); }
  // The end of the step: the user environment epilog, then the administrator's.
  void runUeEpilog();
  void ueEpilogExit(StarterProcess* process);
  void runEpilog();
  void epilogExit(StarterProcess* process);
  void cleanupStdErr();
  virtual void masterTaskExit(StarterProcess* process);
  // The master task's end in its status, usage and exit status (masterExitStatus).
  void masterTaskEnd(StarterProcess* process);
  virtual int masterExitStatus(StarterProcess* process);
  // What a child wrote on its failure pipe before its exec ("" when it started).
  static std::string startFailure(StarterProcess* process);
  // A task process other than the master task ended (parallel steps).
  virtual void taskExit(StarterProcess*) {}
  // The host list: one host name per task of the step that this machine knows of.
  virtual void buildHostList();
  // In a child, between fork and exec: the set-up of its kind.
  void initChild(StarterProcess* process);
  // The owner is known to this machine under that name and id: 0, else 1 with message.
  int verifyOwner(string& message);
  // A job of root ends at once (rejected): 1, else 0.
  int refusePrivileged();
  // The message of a child that could not be started.
  static void forkFailure(const char* what, int error, string& message);
  Environment& environment() { return env_; }
  // The start-up mail with its common head; the caller adds its lines and sends it.
  void startupMailHeader(LocalMailer& mail);
  Task* masterTask() const { return master_task_; }
  // The master task's command: "<shell> -c exec <program> <arguments>" in three arguments.
  std::vector<std::string> masterCommand();

  // Orders.
  void vacateOrder();
  void removeOrder();
  void rejectOrder(string& why);
  void flushOrder();
  void killOrder();
  void resumeOrder();
  void completeOrder();
  void terminateStep(int sig);
  void signalStep(int sig);
  // Every live child that is not a task process.
  void signalMaster(int sig);
  // Limit notices by type (0 hard and 1 soft job CPU, 2 and 3 wall clock, 4 and 5 checkpoint
  // time).
  void hardLimitExceeded(int type);
  void softLimitExceeded(int type);
  // The notice's message in message; 0 (logged) when the step has ended already.
  int limitMessage(int type, bool hard, string& message);
  void killStep();
  void stepError(string& message, int code);
  // The final report, then the end of the starter; a report that reached no daemon is sent
  // again (awaitStartd) before the starter ends.
  void stepComplete();
  // The kept final report is sent again; the starter ends once it went or the wait is over.
  void resendFinalReport();
  void childStartupFailure(pid_t pid, string& message);

  TaskInstance* findTaskInstance(int state_or_task_id, int by_task_id);

  // The step's processes (Containment.cpp): every child joins the step's cgroup, which the
  // execute-node daemon made and names in the starter's environment; without one they are
  // the owner's processes below this starter (a subreaper then, so that what they orphan
  // stays below it).
  // The cgroup named by ZORQ_STEP_CGROUP; false (logged) when there is none.
  bool openContainment();
  bool contained() const { return cgroup_.valid(); }
  // A process of the step: in its cgroup, or without one, the owner's below this starter.
  bool stepProcess(pid_t pid) const;
  // In a child between fork and exec: into the step's cgroup. 0, or -1 with errno.
  int joinContainment();
  // sig to every process of the step that is not a child of this starter (those are
  // signalled by their process groups); SIGKILL ends them all.
  void signalContained(int sig);
  // Ends whatever of the step is left and waits until nothing is; true when nothing is.
  bool endStepProcesses();

  // Checkpoints (Checkpoint.cpp). The running order's type, 0 when none runs.
  int ckptType() const { return ckpt_type_; }
  void setCkptType(int type) { ckpt_type_ = type; }
  void runCkptProcess(int type);
  // The current generation of the step's checkpoint (negative: none), asked as the owner.
  void setCkptFileTag(string& path, int& tag);
  void setCkptFileNames(string& newFile, string& errorFile, string& oldFile);
  // The step's checkpoint path: its file when absolute, else below its checkpoint directory.
  string ckptPath();
  bool underProduct();
  void signalCkptStarter(int sig);
  void enforceActionAfterCkpt(int rc, int terminated);
  void ckptStarterExit(StarterProcess* process);
  // A flush of a checkpointable step: it is checkpointed, then vacated (or vacated after the
  // checkpoint that runs). False for a step that cannot be checkpointed.
  bool flushByCheckpoint();
  void veskCheckpointExit(StarterProcess* process);
  // The end of the product's launch or restart helper: its error text on the step when it
  // failed, the step rejected when it kept its output open.
  void veskHelperExit(StarterProcess* process);
  // The start of a parallel step under the checkpoint product: the product's variables, its
  // launch helper (its restart helper on a restart) run and its insert taken; 0, or 1 when
  // the step ended.
  int startVeskLaunch();
  // The master set-up of a step under the checkpoint product: the job information file of a
  // parallel one (ZORQ_JOBINFO_FILE), and, unless it restarts, its checkpoint subdirectory;
  // 0, or 1 when the step ended.
  int productSetup();
  // The job as the product's helpers read it from the job information file.
  virtual std::string jobInfoBytes();
  // The job information file of a parallel step under the product, and its removal at the
  // step's end; masterHere: this machine is the step's master node, where it was written
  // (a recovering starter knows that from the step's machines, having no tasks of its own).
  std::string jobInfoPath();
  void removeJobInfoFile(bool masterHere);
  // A program in the directory of the starter's own program.
  static std::string besideStarter(const char* name);
  bool productLaunch();
  // A serial step the product handles: it runs under the product's session.
  bool productSession();
  const std::string& sessionCkptPath() const { return session_.ckptPath(); }
  // Under the product (a serial step's session, or a parallel step run behind the product's
  // launch helper), a terminating signal goes to the product's halt program (started once
  // per signal as the owner, not waited for) rather than to the master task: 1; while the
  // product's checkpoint runs it waits for the checkpoint's end: 2; 0 when the step is not
  // under the product, no master task runs here, or the signal is SIGKILL.
  int haltThroughSession(int sig);
  // Ends the step whose terminate order waited for the product's checkpoint.
  void terminateAfterCkpt();
  // The running checkpoint process (kind 7 or 11), null when none runs.
  StarterProcess* ckptProcess();
  // The master task ended while a checkpoint that ends the step runs: its end is taken up
  // when the checkpoint has ended, so that the checkpoint's outcome decides the status. True
  // when it was held back.
  bool holdMasterExit(StarterProcess* master);
  // Virtual interfaces of steps under the checkpoint product (VirtualInterfaces.cpp): one
  // brought up by the product's interface program, its name in name (a ZqError* is thrown on
  // failure); one taken down; every recorded one taken down at the clean-up.
  void createVirtualInterface(const string& physnet, const string& address, const string& vmask,
                              string& name);
  void removeVirtualInterface(string& name);
  void unmountVirtualInterfaces();
  // The programs run for them (fixed; tests point them elsewhere).
  static std::string ifcfgProgram;
  static std::string ifconfigProgram;
  // Restarts (Restart.cpp).
  void setRestartFileNames(string& file, string& errorFile);
  // The generation whose image is the checkpoint the step's job queue daemon recorded as its
  // last good one; -1 when neither is (damaged or gone), -2 when there is no record to go by.
  int recordedCkptTag(const string& path);
  // A restart from an older checkpoint than the one recorded is told: the starter's log, the
  // step's status message and the job's error file.
  void noteRestartFallback();
  bool restartsFromCkpt() const;
  // The checkpoint layer's control directory of the step, "<execute dir>/<step id>/.zqckpt":
  // the step's own directory (made here, handed to the owner), and in it the control
  // directory, made by the owner and checked to be the owner's and no one else's. The job's
  // environment names it (ZQCKPT_DIR). False, with a line in the log, when it cannot be had.
  bool makeCkptControlDir(std::string& dir);
  // setCkptVars' share of it: the job's ZQCKPT_DIR, when the directory could be had.
  void setCkptControlVar();
  // In the master task's child: the checkpoint/restart group, and on a restart the wait for
  // it (which ends the child).
  void ckptChildSetup(StarterProcess* process);
  // After the master task's child started on a restart: the restart order as the owner; 0, or
  // 1 when the step ended.
  int restartMaster(TaskProcess* master);

  Job* job() const { return job_; }
  Job* fullJob() const { return full_job_; }
  Step* step() const { return step_; }
  StatusMgr* statusMgr() const { return status_mgr_; }
  StatusFile* statusFile() const { return status_file_; }
  UiList<StarterProcess>& processes() { return processes_; }
  int processCount() const { return processes_.count; }

 protected:
  void setStdio(StepVars& vars, trunc_flag flag);
  // Creates the status file and the status manager when they do not exist yet.
  void makeStatus();
  // A terminating order: ignored when terminal, else the message, the status and the signal.
  void terminatingOrder(const char* name, int number, const char* text, const char* extra,
                        int code, int sig);

  Job* job_;
  Job* full_job_ = nullptr;
  Step* step_ = nullptr;
  StatusMgr* status_mgr_ = nullptr;
  StatusFile* status_file_ = nullptr;
  UiList<StarterProcess> processes_;
  UiList<StarterProcess> ended_;  // reaped, kept until the manager goes
  string check_priv_output_;
  bool stdio_checked_ = false;
  // The check's end is judged once both its exit and the end of its output were seen.
  std::mutex exit_m_;
  bool reading_check_priv_ = false;
  StarterProcess* check_priv_ended_ = nullptr;
  StarterProcess* check_priv_process_ = nullptr;  // while it runs
  FileDesc* check_priv_err_ = nullptr;            // its standard error, while it is read
  Timer check_priv_timer_;
  CheckPrivTimerEvent check_priv_event_{this};
  Timer exit_timer_;
  ExitTimerEvent exit_event_{this};
  Timer final_timer_;
  FinalReportEvent final_event_{this};
  int64_t final_wait_since_ms_ = -1;
  int64_t final_delay_ms_ = 0;
  Environment env_;
  Task* master_task_ = nullptr;
  std::vector<std::string> hosts_;
  string run_dir_;
  // Why the restart does not use the recorded checkpoint (empty when it does).
  std::string restart_note_;
  string staged_executable_;
  std::string vesk_insert_;  // what the product's launch helper put in front of the program
  VantrelSession session_;   // the product's session of a serial step under it
  Cgroup cgroup_;
  int ckpt_type_ = 0;
  StarterProcess* held_master_ = nullptr;
  // Clean-ups begun: a checkpoint's end cleans up only when its own action did not.
  int cleanups_ = 0;

 private:
  // The privilege check's standard error is read on the dispatcher as it comes.
  static void checkPrivReadable(void* self);
  void readCheckPriv();
  void checkPrivOutputDone();
  // A child of kind that runs path with env as the administrative user (prolog, epilog);
  // null (errno set) when it could not be started.
  StarterProcess* spawnAdmin(int kind, const string& path, std::vector<std::string> env);
  // The master task child's set-up; on failure the message goes to the starter and the
  // child ends with 255.
  void initMasterTask(StarterProcess* process);
  [[noreturn]] void childFailure(StarterProcess* process, const std::string& message);
  // Arms the next attempt of the kept final report.
  void awaitStartd();
};

class SerialMgr : public JobMgr {
 public:
  explicit SerialMgr(Job* job) : JobMgr(job) {}
  const char* jobType() override { return "SERIAL"; }
  void sendStartupMail() override;
  void ckptOrder(CkptParms* parms) override;
  void softCkptLimitExceeded() override;
  void setCkptVars() override;
  char* setRestartData() override;
};

class GrallixMgr : public JobMgr {
 public:
  explicit GrallixMgr(Job* job) : JobMgr(job) {}
  const char* jobType() override { return "GRALLIX"; }
  int hardLimitSignal() override { return 15; }
};
