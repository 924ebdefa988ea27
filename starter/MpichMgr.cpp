// The MPICH job manager: the master listener and its port (164), tasks started by the task
// spawner (167), task ends counted on the master node (168 from the other machines), the
// end of the MPICH manager process once every task has ended, and one request to remove
// the step (166) when a task ended abnormally.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/UserIdentity.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"
#include "starter/StatusMgr.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data(); }
const char* cmd() { return dprintf_command(); }

std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }

void chomp(string& out) {
  int n = out.length();
  while (n > 0 && out[n - 1] == '\n') --n;
  out = string(out.data(), static_cast<size_t>(n));
}

std::string localHost() {
  Machine* m = Starter::theStarter ? Starter::theStarter->localMachine() : nullptr;
  return m && m->name().data() ? std::string(m->name().data()) : std::string();
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

UserIdentity ownerOf(Job* job) {
  Credential& c = job->credential();
  return UserIdentity::of(static_cast<uid_t>(c.uid), static_cast<gid_t>(c.gid), c.userName.data());
}

}  // namespace

// ---- The transactions to the job queue daemon ----

void MpichReadyOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  dprintfx(D_FULLDEBUG, "%s Sending MpichReadyCmd to schedd.\n", sid());
  s.encode();
  if (!(status = s.route(step_id_))) {
    dprintfx(D_ALWAYS, "%s Could not send step id to schedd, errno=%d.\n", sid(), errno);
    return;
  }
  if (!(status = s.route(port_) && s.endofrecord(1)))
    dprintfx(D_ALWAYS, "%s Could not send master_port  to schedd, errno=%d.\n", sid(), errno);
}

void MpichTerminateStepOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  dprintfx(D_FULLDEBUG, "%s Sending MpichTerminateStepCmd to schedd.\n", sid());
  s.encode();
  if (!(status = s.route(step_id_))) {
    dprintfx(D_ALWAYS, "%s Could not send step id to schedd, errno=%d.\n", sid(), errno);
    return;
  }
  if (!(status = s.route(message_) && s.endofrecord(1)))
    dprintfx(D_ALWAYS, "%s Could not send error_msg  to schedd, errno=%d.\n", sid(), errno);
}

// ---- The manager ----

void ManagerGraceEvent::post_ready() {
  if (mgr) mgr->endManager();
}

MpichMgr::~MpichMgr() {
  manager_timer_.cancel();
  if (manager_fd_ >= 0) ::close(manager_fd_);
  if (manager_pidfd_ >= 0) ::close(manager_pidfd_);
}

bool MpichMgr::machineOfStep(Machine* m) const {
  if (m == nullptr || step_ == nullptr) return false;
  Step::MachineList::cursor_t c = nullptr;
  for (auto* a = step_->machines.associations.next(c); a; a = step_->machines.associations.next(c))
    if (a->object && (a->object == m || a->object->name() == m->name())) return true;
  return false;
}

void MpichMgr::setMasterHostPort(string host, int port) {
  master_port_ = port;
  master_machine_ = dynamic_cast<ZqMachine*>(Machine::get_machine(host.data()));
  if (master_machine_ == nullptr) {
    dprintfx(D_ALWAYS, "%s: Error while creating ZqMachine for Master node.\n", sid());
    return;
  }
  master_machine_->initMasterStarter(port);
  dprintfx(D_STARTER, "%s: Mpich Master Host Name is %s , master_port number %d.\n", sid(),
           host.data(), port);
}

int MpichMgr::readyTasks() { return status_mgr_ ? status_mgr_->readyMpichTasks() : 0; }

void MpichMgr::buildHostList() {
  buildTasks();
  total_ = totalTaskCount();
  exit_statuses_.assign(static_cast<size_t>(total_), 0);
  ended_.assign(static_cast<size_t>(total_), false);
  // Its mode is left as it was made.
  if (makeMachineFile(mpich_machine_file_, false) != 0) return;
  dprintfx(D_STARTER, "%s : TotalTaskCount: %d\n", __PRETTY_FUNCTION__, total_);
}

int MpichMgr::setupComplete() {
  ParallelMgr::setupComplete();
  env_.addUserVar("ZORQ_HOSTFILE=" + text(mpich_machine_file_), status_file_);
  env_.addUserVar("ZORQ_TOTAL_TASKS=" + std::to_string(total_), status_file_);
  const string comm = Starter::theStarter ? Starter::theStarter->commDirectory() : string();
  env_.addUserVar("ZORQ_COMM_DIR=" + text(comm), status_file_);
  // MPICH's launcher forks the proxy of its own host itself unless told otherwise: that rank
  // would run beside the starter, never started as a task of the step nor counted. With
  // autofork off every host's proxy, this one's too, comes through the spawner; a value the
  // job set is replaced, not shadowed.
  const std::string off = "HYDRA_LAUNCHER_AUTOFORK=0";
  if (std::string* set = env_.findUserVar("HYDRA_LAUNCHER_AUTOFORK"))
    *set = off;
  else
    env_.addUserVar(off, status_file_);
  return 0;
}

void MpichMgr::removeOldFile(const string& name, const char* what) {
  const std::string file = text(name);
  if (file.empty()) return;
  const std::string path =
      file[0] == '/' ? file : text(step_->stepVars().initialDir) + "/" + file;
  if (path == "/dev/null") return;
  dprintfx(D_FULLDEBUG, "%s: Remove the %s file (%s).\n", sid(), what, path.c_str());
  // Removed by a child that is wholly the owner, and only a plain file: never root's act on a
  // path the user named, and never a device or a directory.
  enum { REMOVED = 0, MISSING = 1, NOT_PLAIN = 2 };
  const char* p = path.c_str();
  const UserActResult r = run_as_user(ownerOf(job_), USER_ACT_MS, [p](UserActOut& out) {
    struct stat st;
    if (lstat(p, &st) != 0) {
      out.value = MISSING;
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISREG(st.st_mode)) {
      out.value = NOT_PLAIN;
      return 0;
    }
    return unlink(p) == 0 ? 0 : errno;
  });
  if (!r.ok())
    dprintfx(D_ALWAYS, "%s: The %s file (%s) was not removed. errno=%d [%s]\n", sid(), what,
             path.c_str(), r.error, strerror(r.error));
  else if (r.value == MISSING)
    dprintfx(D_FULLDEBUG, "%s: The %s file (%s) does not exits.\n", sid(), what, path.c_str());
  else if (r.value == NOT_PLAIN)
    dprintfx(D_FULLDEBUG, "%s: The %s file (%s) is not a plain file; left as it is.\n", sid(), what,
             path.c_str());
}

int MpichMgr::masterSetup() {
  if (JobMgr::masterSetup() != 0) return 1;
  Starter* starter = Starter::theStarter;
  string message;
  const int port = starter ? starter->enableMasterListenSocket() : -1;
  if (port < 0) {
    dprintfToBuf(message, 0x82, 19, 32, "%s: Cannot setup Master listen Port.\n", cmd());
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  master_port_ = port;
  if (!deliverToSchedd(new MpichReadyOutboundTransaction(step_->id(), port))) {
    dprintfToBuf(message, 0x82, 19, 32, "%s: Cannot send Master listen Port to the schedd.\n", cmd());
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  dprintfx(D_STARTER, "%s: Mpich Master Port is %d.\n", sid(), port);
  removeOldFile(step_->stepVars().output, "output");
  removeOldFile(step_->stepVars().error, "error");
  return 0;
}

int MpichMgr::takeManager(pid_t pid) {
  // A process id from the connection is taken only for a process of this step, pinned now:
  // what is signalled later is that process, never another that got its number.
  if (!stepProcess(pid)) {
    dprintfx(D_ALWAYS, "%s Manager process %d named by the spawner is not a process of the step; refused.\n",
             sid(), static_cast<int>(pid));
    return -1;
  }
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    dprintfx(D_ALWAYS, "%s Manager process %d cannot be pinned. errno=%d [%s]; refused.\n", sid(),
             static_cast<int>(pid), errno, strerror(errno));
    return -1;
  }
  if (manager_pidfd_ >= 0) ::close(manager_pidfd_);
  manager_pidfd_ = pidfd;
  manager_pid_ = pid;
  return 0;
}

void MpichMgr::runSlaveTask(int fd, int command) {
  makeStatus();
  ZqStream s(new FdConnection(fd, true));
  // A stalled spawner never holds the dispatcher for long, nor makes it allocate much.
  s.setTimeout(CONNECTION_READ_S);
  s.setDecodeLimit(MAX_COMMAND + 64);
  s.decode();
  s.skiprecord();
  Status* st = status_mgr_->statusRec();
  if (st && st->state_code == Status::PREEMPTED) {
    dprintfx(D_FULLDEBUG, "%s state is PREEMPTED, returning\n", __PRETTY_FUNCTION__);
    return;
  }
  if (command != SPAWN_MPICH) {
    dprintfx(D_ALWAYS, "%s invalid command code is received .\n", __PRETTY_FUNCTION__);
    return;
  }
  if (st && st->isTerminated()) {
    // The spawner reads the first integer as its refusal: nothing starts in an ended step.
    reply(s, -9);
    return;
  }
  if (!reply(s, master_node_ ? 1 : 0)) return;
  int manager = -1;
  if (master_node_ && !s.route(manager)) {
    dprintfx(D_ALWAYS, "%s Cannot receive the Manager Pid .\n", sid());
    return;
  }
  string line;
  if (!s.route(line) || line.length() > MAX_COMMAND) {
    dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
    return;
  }
  int io_flag = 0;
  if (!s.route(io_flag)) {
    dprintfx(D_ALWAYS, "%s Cannot receive IO flag to start parallel task.\n", sid());
    return;
  }
  s.skiprecord();
  if (master_node_ && takeManager(static_cast<pid_t>(manager)) != 0) return;
  TaskInstance* inst = readyTaskInstance();
  if (inst == nullptr)
    dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
  if (!reply(s, inst ? 0 : -7) || inst == nullptr) return;
  if (io_flag == 0) {
    manager_started_ = true;
    // The master node keeps the first spawner's connection open until every task ended: its
    // spawner (the manager's own) waits on it.
    if (master_node_ && manager_fd_ < 0) manager_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  TaskProcess* p = startTask(inst, text(line), fd, io_flag == 0);
  if (p == nullptr) return;
  if (master_node_)
    dprintfx(D_ALWAYS, "%s Mpich  parallel manager process Id = %d.\n", sid(),
             static_cast<int>(manager_pid_));
  dprintfx(D_ALWAYS, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n",
           sid(), line.data(), static_cast<int>(p->pid()), processCount());
  status_mgr_->mpichTaskStarted(inst);
}

void MpichMgr::taskExit(StarterProcess* process) {
  auto* task = static_cast<TaskProcess*>(process);
  const int task_id = task->instance() ? task->instance()->taskId : -1;
  dprintfx(D_STARTER, "%s: %s Task process (%d) exited, process_count=%d, task id=%d.\n",
           __PRETTY_FUNCTION__, sid(), static_cast<int>(process->pid()), processCount(), task_id);
  if (processCount() == 0) exit_timer_.cancel();
  if (!recordTaskEnd(process)) return;
  Status* s = status_mgr_->statusRec();
  const bool terminated = s && s->isTerminated();
  const unsigned wait_status = static_cast<unsigned>(process->waitStatus());
  if (master_node_) {
    if (!terminated) {
      dprintfx(D_FULLDEBUG, "%s: Calling processTaskStatus() for tasks exit on Master.\n", sid());
      processTaskStatus(static_cast<unsigned>(task_id), wait_status, string(localHost().c_str()),
                        status_mgr_->softLimit);
    }
  } else if (terminated) {
    dprintfx(D_FULLDEBUG, "%s: NOT sending completion status to master because step was terminated.\n",
             sid());
  } else if (master_machine_ == nullptr) {
    dprintfx(D_ALWAYS, "%s: NOT sending completion status to master. The master machine is not set.\n",
             sid());
  } else {
    auto* t = new SendTaskStatusOutboundTransaction(task_id, static_cast<int>(wait_status),
                                                    status_mgr_->softLimit);
    t->get_ref(nullptr);
    ZqSingleNetProcess::deliverToPort(t, master_machine_, master_port_);
    t->rel_ref(nullptr);
  }
  taskCompletes();
}

void MpichMgr::masterTaskExit(StarterProcess* process) {
  manager_timer_.cancel();
  // The starter's own signal to a manager that outlived its grace fails the launcher (killed,
  // or its own error code as it passes the signal on): the tasks had all ended, and the step
  // ends as they did.
  const int ws = process->waitStatus();
  if (manager_signalled_ && (WIFSIGNALED(ws) || WEXITSTATUS(ws) != 0)) {
    const int tasks = tasksExitStatus();
    dprintfx(D_ALWAYS,
             "%s The MPICH manager was ended by the starter after every task had ended; the master "
             "task's wait status %d is replaced by the tasks' %d.\n",
             sid(), ws, tasks);
    process->setWaitStatus(tasks);
  }
  ParallelMgr::masterTaskExit(process);
}

int MpichMgr::tasksExitStatus() const {
  unsigned highest = 0, limit = 0;
  for (size_t i = 0; i < exit_statuses_.size(); ++i) {
    if (!ended_[i]) continue;
    const unsigned ws = exit_statuses_[i];
    if ((ws & 0x7f) != 0) {
      if (limit == 0) limit = ws;
    } else if (((ws >> 8) & 0xff) > ((highest >> 8) & 0xff)) {
      highest = ws;
    }
  }
  return static_cast<int>(highest != 0 ? highest : limit);
}

void MpichMgr::processTaskStatus(unsigned task_id, unsigned wait_status, string host,
                                 int soft_limit) {
  const int id = static_cast<int>(task_id);
  const int sig = static_cast<int>(wait_status & 0x7f);
  const int core = static_cast<int>((wait_status >> 7) & 1);
  const int code = static_cast<int>((wait_status >> 8) & 0xff);
  dprintfx(D_STARTER, "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n",
           __PRETTY_FUNCTION__, sid(), id, host.data(), sig, core, code);
  string message;
  bool counts = false;
  if (sig == 0) {
    dprintfx(D_STARTER, "%s: The Task, %d, completed normally.\n", cmd(), id);
    counts = true;
  } else if (sig == SIGXFSZ) {
    dprintfx(D_STARTER, "%s: The Task, %d, Size Limit exceeded.\n", cmd(), id);
    counts = true;
  } else if (sig == SIGXCPU) {
    dprintfx(D_STARTER, "%s: The Task, %d, Limit exceeded.\n", cmd(), id);
    if (soft_limit == 0) {
      counts = true;
    } else {
      dprintfToBuf(message, 0x82, 19, 62,
                   "%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n", cmd(), id,
                   host.data());
    }
  } else if (core) {
    dprintfToBuf(message, 0x82, 19, 64, "%s: The Task, %d,  on node (%s) core dumped.\n", cmd(), id,
                 host.data());
  } else {
    dprintfToBuf(message, 0x82, 19, 63,
                 "%s: The Task, %d,  on node (%s) is terminated with a signal %d.\n", cmd(), id,
                 host.data(), sig);
  }
  if (!counts) {
    chomp(message);
    removeStep(message);
    return;
  }
  // Each task of the step counts once: a repeated or forged end cannot complete the step
  // before its tasks have ended.
  if (id < 0 || id >= total_) {
    dprintfx(D_ALWAYS, "%s Task id %d from %s is not a task of the step; not counted.\n", sid(), id,
             host.data());
    return;
  }
  if (ended_[static_cast<size_t>(id)]) {
    dprintfx(D_ALWAYS, "%s Task %d from %s has ended already; not counted again.\n", sid(), id,
             host.data());
    return;
  }
  ended_[static_cast<size_t>(id)] = true;
  exit_statuses_[static_cast<size_t>(id)] = wait_status;
  if (++ended_count_ == total_) completeMpichStep();
}

bool MpichMgr::signalManager(int sig) {
  const pid_t pid = manager_pid_;
  const int pidfd = manager_pidfd_;
  // As the owner, in a child that is wholly the owner: a pid someone named is never given
  // root's signal.
  const UserActResult r = run_as_user(ownerOf(job_), USER_ACT_MS, [pid, pidfd, sig](UserActOut&) {
    // The group only while the pinned process still leads it.
    if (pidfdSignal(pidfd, 0) != 0) return errno;
    if (getpgid(pid) == pid) return kill(-pid, sig) == 0 ? 0 : errno;
    return pidfdSignal(pidfd, sig) == 0 ? 0 : errno;
  });
  if (!r.ok())
    dprintfx(D_ALWAYS, "%s Cannot send signal %d to the MPICH manager process %d. errno=%d [%s]\n",
             sid(), sig, static_cast<int>(pid), r.error, strerror(r.error));
  return r.ok();
}

void MpichMgr::completeMpichStep() {
  if (manager_fd_ > 0) {
    ::close(manager_fd_);
    manager_fd_ = -1;
  }
  // The launcher, whose ranks have all ended, is still ending (its proxies' connections
  // closing): a signal now would make it fail though every rank succeeded. It has a bounded
  // time to end by itself first.
  if (manager_started_ && manager_pid_ > 0 && manager_pidfd_ >= 0) {
    dprintfx(D_STARTER, "%s Every task has ended; the MPICH manager process %d has %lld ms to end.\n",
             sid(), static_cast<int>(manager_pid_), static_cast<long long>(MANAGER_GRACE_MS));
    manager_timer_.enable(MANAGER_GRACE_MS, &manager_event_);
  }
  manager_started_ = false;
  ended_count_ = 0;
  step_completed_ = true;
}

void MpichMgr::endManager() {
  if (manager_pid_ <= 0 || manager_pidfd_ < 0) return;
  // Gone already: nothing of ours reaches it.
  if (pidfdSignal(manager_pidfd_, 0) != 0) return;
  dprintfx(D_ALWAYS, "%s The MPICH manager process %d did not end within %lld ms of the last task's end; it is ended.\n",
           sid(), static_cast<int>(manager_pid_), static_cast<long long>(MANAGER_GRACE_MS));
  signalManager(SIGCONT);
  manager_signalled_ = signalManager(SIGTERM);
}

void MpichMgr::removeStep(string message) {
  if (terminate_sent_) return;
  terminate_sent_ = true;
  if (!deliverToSchedd(new MpichTerminateStepOutboundTransaction(step_->id(), message)))
    dprintfx(D_ALWAYS, "%s The request to remove the step did not reach the schedd.\n", sid());
}

void MpichMgr::cleanupJob() {
  manager_timer_.cancel();
  if (mpich_machine_file_.length() > 0) {
    dprintfx(D_STARTER, "%s: Removing machine file file: %s\n", __PRETTY_FUNCTION__,
             mpich_machine_file_.data());
    if (unlink(mpich_machine_file_.data()) != 0 && errno != ENOENT)
      dprintfx(D_ALWAYS, "%s Cannot remove %s. errno=%d [%s]\n", sid(), mpich_machine_file_.data(),
               errno, strerror(errno));
  }
  if (manager_fd_ >= 0) {
    ::close(manager_fd_);
    manager_fd_ = -1;
  }
  ParallelMgr::cleanupJob();
}

void MpichMgr::sendStartupMail() { startupMail("MPICH Parallel"); }
