#pragma once
// The job managers of parallel steps. A parallel step has one starter on every machine of the
// step; the one on the step's first machine (the master node) runs the master task on the
// InitiateExecutable order, the others only prepare their machine and report ready. On every
// machine the step's tasks start when a task spawner or the parallel environment's task
// manager hands the starter a connection through the execute-node daemon.
//
// The step's tasks: every machine of the step runs as many as the step's parallel task asks
// for per machine (one when it has none), numbered in the order of the step's machines, so
// machine k of n runs tasks k*per .. k*per+per-1 and the machine file lists one host per task.
#include <sys/types.h>

#include <string>
#include <vector>

#include "starter/JobMgr.h"

class Machine;
class OutboundTransAction;
class SwitchWindows;

class ParallelMgr : public JobMgr {
 public:
  // A command read from a passed connection is at most this long (the spawners' limit).
  static constexpr int MAX_COMMAND = 8191;
  // Seconds a passed connection may take to send its request.
  static constexpr int CONNECTION_READ_S = 10;
  // Milliseconds the other tasks get after the master task's end during a checkpoint.
  static constexpr int64_t CHECKPOINT_WAIT_MS = 120000;

  explicit ParallelMgr(Job* job) : JobMgr(job) {}
  ~ParallelMgr() override;
  const char* jobType() override { return "PARALLEL"; }
  int hardLimitSignal() override { return 15; }
  int readyTasks() override;
  // Parallel and MPICH steps ignore the suspend order.
  void suspendOrder() override {}
  void ckptOrder(CkptParms* parms) override;
  void softCkptLimitExceeded() override;
  void setCkptVars() override;
  char* setRestartData() override;

  int getFullJob() override;
  void buildHostList() override;
  int prologsComplete() override;
  int setupComplete() override;
  void initiateExecOrder() override;
  void runSlaveTask(int fd, int command) override;
  void updateTaskPids(int* pids, int count) override;
  void taskCompletes() override;
  void cleanupJob() override;
  void sendStartupMail() override;
  void masterTaskExit(StarterProcess* process) override;
  void taskExit(StarterProcess* process) override;
  std::string jobInfoBytes() override;

  // This machine holds the step's master task.
  bool masterNode() const { return master_node_; }
  int totalTaskCount() const { return total_tasks_; }
  const string& machineFilePath() const { return machine_file_; }
  const std::vector<std::string>& hostList() const { return hosts_; }
  // The step's switch windows: loaded after the prologs (0 goes on, 1 ended the step) and
  // unloaded at the end.
  int loadSwitchTables();
  // The step's virtual interfaces on this machine, under the checkpoint product (after the
  // prologs): the master address on the master node and the machine's task address, unless
  // the step restarts from its checkpoint, and its adapters' addresses. 0 goes on, 1 ended
  // the step.
  int mountVirtualInterfaces();
  void unloadSwitchTables();
  void reportAdapterFailure(SwitchWindows* windows);

 protected:
  // The machine file at path: one line per host-list entry; 0, or 1 when the step ended.
  int writeMachineFile(const string& path, bool set_mode);
  // The machine file in the execute directory, its path in path ("" when the step id cannot
  // name a file); 0, or 1 when the step ended.
  int makeMachineFile(string& path, bool set_mode);
  // The step ends: the machine file at path cannot be made (error).
  void machineFileError(const string& path, int error);
  // The step's tasks on this machine and the host list (the geometry above).
  void buildTasks();
  // A task process for instance running "/bin/sh -c command" as the owner, with fd (when
  // not -1) as its standard input, output and error; null (the step ended) on failure.
  TaskProcess* startTask(TaskInstance* instance, const std::string& command, int fd,
                         bool step_files);
  // The step's id, when it can name a file here; "" (logged) when it cannot.
  string fileStepId() const;
  // The connection's reply: one XDR int in a record of its own.
  static bool reply(ZqStream& s, int value);
  // A task process's end in the step's status; false when its failed start ended the step.
  bool recordTaskEnd(StarterProcess* process);
  // The start-up mail, naming the step type.
  void startupMail(const char* type);
  // t (a reference taken for it) delivered to the job's job queue daemon: 1 when it went
  // through and the starter's transmit flag did not record a failure.
  int deliverToSchedd(OutboundTransAction* t);
  // The first ready task instance of this machine's tasks (never the master task's).
  TaskInstance* readyTaskInstance();
  TaskInstance* taskInstanceById(int id);

  bool master_node_ = false;
  bool master_started_ = false;
  Job* fetched_job_ = nullptr;
  std::vector<unsigned> task_values_;
  int total_tasks_ = 0;
  string machine_file_;
  std::vector<pid_t> foreign_pids_;
};

class MpichMgr;

// Fires when the MPICH manager did not end by itself in its grace after the last task's end.
class ManagerGraceEvent : public SynchronizationEvent {
 public:
  explicit ManagerGraceEvent(MpichMgr* m) : mgr(m) {}
  void post_ready() override;
  MpichMgr* mgr;
};

// The manager of an MPICH step: the master node listens for the other starters' task ends
// (168) and tells the job queue daemon its port (164), which passes it to every machine
// (163); tasks start when the task spawner hands over a connection (167); the master node
// counts every task's end once and, when all have ended, gives the MPICH manager process (the
// launcher of the ranks) a grace to end by itself and then ends it, the step then taking its
// tasks' status; a task that ended abnormally asks the job queue daemon, once, to remove the
// step (166).
class MpichMgr : public ParallelMgr {
 public:
  // The MPICH spawner's command on a passed connection.
  static constexpr int SPAWN_MPICH = 167;
  // Milliseconds the manager has to end by itself once every task has ended.
  static constexpr int64_t MANAGER_GRACE_MS = 10000;

  explicit MpichMgr(Job* job) : ParallelMgr(job) {}
  ~MpichMgr() override;
  const char* jobType() override { return "MPICH PARALLEL"; }
  void setupIO(StepVars& vars) override { setStdio(vars, TRUNC_MPICH); }
  int readyTasks() override;
  // The master task's starter: its machine record gets the queue to host:port.
  void setMasterHostPort(string host, int port) override;
  void buildHostList() override;
  int masterSetup() override;
  int setupComplete() override;
  void runSlaveTask(int fd, int command) override;
  void taskExit(StarterProcess* process) override;
  void masterTaskExit(StarterProcess* process) override;
  // On the master node: a task of this machine or of another one (168) ended with the wait
  // status on host, whose soft-limit flag is soft_limit.
  void processTaskStatus(unsigned task_id, unsigned wait_status, string host, int soft_limit) override;
  void removeStep(string message) override;
  void cleanupJob() override;
  void sendStartupMail() override;
  // Every task has ended: the manager connection closes and the manager process has its
  // grace to end by itself.
  void completeMpichStep();
  // The grace ran out: the manager, when it still runs, is ended.
  void endManager();
  // The tasks' end as one wait status: the highest exit code of the tasks that exited, else
  // the first counted signal (a limit), else 0.
  int tasksExitStatus() const;

  ZqMachine* masterMachine() const { return master_machine_; }
  int masterPort() const { return master_port_; }
  const string& mpichMachineFile() const { return mpich_machine_file_; }
  int endedTaskCount() const { return ended_count_; }
  bool stepCompleted() const { return step_completed_; }
  bool terminateSent() const { return terminate_sent_; }
  pid_t managerPid() const { return manager_pid_; }
  // The starter ended the manager after its grace.
  bool managerSignalled() const { return manager_signalled_; }
  // m is one of the step's machines: the only senders of task ends.
  bool machineOfStep(Machine* m) const;

 private:
  // The step's old output or error file named name, removed as the owner when it is a plain
  // file ("/dev/null" and anything else are left as they are).
  void removeOldFile(const string& name, const char* what);
  // The manager process id a spawner named, taken only for a process of the step: 0, or -1
  // (logged) when it is refused.
  int takeManager(pid_t pid);
  // sig to the manager (its process group when it leads one), as the owner; true when sent.
  bool signalManager(int sig);

  ZqMachine* master_machine_ = nullptr;
  int master_port_ = -1;
  std::vector<unsigned> exit_statuses_;
  std::vector<bool> ended_;
  int total_ = 0;
  int ended_count_ = 0;
  bool step_completed_ = false;
  pid_t manager_pid_ = -1;
  int manager_pidfd_ = -1;
  int manager_fd_ = -1;
  bool manager_started_ = false;
  bool manager_signalled_ = false;
  bool terminate_sent_ = false;
  string mpich_machine_file_;
  Timer manager_timer_;
  ManagerGraceEvent manager_event_{this};
};
