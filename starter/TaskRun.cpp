// The set-up chain of a step up to its program, the program itself run as the job's owner,
// and the end of the step: the epilogs and the final report.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "lib/model/DispatchUsage.h"
#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/UserIdentity.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/StatusFile.h"
#include "zqapi/util/Mailer.h"

namespace {

const char* sid() { return Starter::step_id.data(); }
const char* cmd() { return dprintf_command(); }

string localText(const char* key) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, "") : string();
}

std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }

std::string machineName() {
  return Starter::theStarter && Starter::theStarter->localMachine()
             ? text(Starter::theStarter->localMachine()->name())
             : std::string("?");
}

void chomp(string& out) {
  int n = out.length();
  while (n > 0 && out[n - 1] == '\n') --n;
  out = string(out.data(), static_cast<size_t>(n));
}

Rusage toRusage(const struct rusage& u) {
  Rusage r;
  r.userTime = static_cast<int64_t>(u.ru_utime.tv_sec) * 1000000 + u.ru_utime.tv_usec;
  r.systemTime = static_cast<int64_t>(u.ru_stime.tv_sec) * 1000000 + u.ru_stime.tv_usec;
  r.maxRss = u.ru_maxrss;
  return r;
}

// The step's process limits that are limits of the system, in the order they are applied
// (the job-wide kinds are the execute-node daemon's to watch).
const int kLimitOrder[] = {ZqLimit::LIMIT_CPU,   ZqLimit::LIMIT_CORE, ZqLimit::LIMIT_DATA,
                           ZqLimit::LIMIT_NPROC, ZqLimit::LIMIT_LOCKS, ZqLimit::LIMIT_FSIZE,
                           ZqLimit::LIMIT_RSS,   ZqLimit::LIMIT_STACK, ZqLimit::LIMIT_AS,
                           ZqLimit::LIMIT_MEMLOCK, ZqLimit::LIMIT_NOFILE};

rlim64_t rlimitOf(int64_t v) { return v < 0 ? RLIM64_INFINITY : static_cast<rlim64_t>(v); }

// 0 when path names a file this process may execute, else the error number an exec of it
// would fail with.
int executable(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return access(path, X_OK) == 0 ? 0 : errno;
}

// The interpreter a script names on its "#!" line ("" for none, or when it cannot be read).
std::string interpreterOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  char head[256];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n < 3 || head[0] != '#' || head[1] != '!') return "";
  ssize_t at = 2;
  while (at < n && (head[at] == ' ' || head[at] == '\t')) ++at;
  ssize_t end = at;
  while (end < n && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' && head[end] != '\0')
    ++end;
  return std::string(head + at, static_cast<size_t>(end - at));
}

// What an exec of a program would fail with: 0, or the error number and the file that it
// fails on (the program, or the interpreter its "#!" line names).
struct ExecCheck {
  int error = 0;
  std::string failing;
};

ExecCheck checkExecutable(const std::string& path) {
  if (const int e = executable(path.c_str())) return {e, path};
  const std::string interpreter = interpreterOf(path);
  if (!interpreter.empty())
    if (const int e = executable(interpreter.c_str())) return {e, interpreter};
  return {};
}

// What the shell's exec of word (the program of "exec word ...") would fail with, word found
// the way the shell finds it (a name without "/" along path). A word the shell would expand
// or take as an assignment first is the shell's to judge: no failure.
ExecCheck checkRunnable(const std::string& word, const char* path) {
  if (word.empty() || word.find_first_of("\"'`$\\*?[]{}~=;&|<>()!#") != std::string::npos)
    return {};
  if (word.find('/') != std::string::npos) return checkExecutable(word);
  ExecCheck found{ENOENT, word};
  const std::string dirs = path ? path : "";
  size_t at = 0;
  for (;;) {
    const size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + word;
    const int e = executable(candidate.c_str());
    if (e == 0) return checkExecutable(candidate);
    if (e == EACCES) found.error = EACCES;
    if (colon == std::string::npos) return found;
    at = colon + 1;
  }
}

}  // namespace

// ---- The chain ----

int JobMgr::refusePrivileged() {
  Credential& cred = job_->credential();
  if (cred.uid != 0 && cred.gid != 0) return 0;
  string message;
  dprintfToBuf(message, 0x82, 19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n", cmd(),
               cred.uid, cred.gid);
  chomp(message);
  stepError(message, Status::REJECTED);
  return 1;
}

void JobMgr::forkFailure(const char* what, int error, string& message) {
  dprintfToBuf(message, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", cmd(),
               what, error, strerror(error));
  chomp(message);
}

int JobMgr::runJob() {
  initializeStatus();
  string message;
  if (refusePrivileged() != 0) return 1;
  if (getFullJob() == 1) return 1;
  // The job variables are kept in the status file as they are made, in one write: nothing
  // acts on them before the prolog, and a write each cost the set-up two syncs a variable.
  StatusFile::Hold variables(status_file_);
  env_.initEnv(step_);
  if (env_.initPrologEnv(step_, status_file_, jobType(), message) == 1) {
    variables.end();
    stepError(message, Status::REJECTED);
    return 1;
  }
  env_.initTaskEnv(step_);
  buildHostList();
  if (status_mgr_->statusRec() && status_mgr_->statusRec()->isTerminated()) return 1;
  if (master_task_) env_.initResourceList(step_, hosts_, status_file_);
  // The epilog is due from the prolog on: in the same write.
  status_mgr_->prologProcessingStarted();
  variables.end();
  return runProlog();
}

void JobMgr::buildHostList() {
  // A serial step runs its tasks here: one host name per task instance.
  hosts_.clear();
  if (master_task_ == nullptr) return;
  ContextList<TaskInstance>::cursor_t il = nullptr;
  for (TaskInstance* i = master_task_->instances.list.next(il); i;
       i = master_task_->instances.list.next(il))
    hosts_.push_back(machineName());
}

StarterProcess* JobMgr::spawnAdmin(int kind, const string& path, std::vector<std::string> env) {
  auto* p = new StarterProcess(kind, this);
  p->setProgramName(path);
  // The administrator's programs run as the administrative user, in its home directory; its
  // groups are looked up here, not in the child.
  if (Starter* st = Starter::theStarter) {
    if (st->adminUid() != 0)
      p->setIdentity(UserIdentity::of(st->adminUid(), st->adminGid(), st->adminName().data()));
    p->setHomeDir(text(st->adminHome()));
  }
  std::vector<char*> envp = envArray(env);
  char* argv[] = {const_cast<char*>(path.data()), nullptr};
  processes_.insert_first(p);
  if (p->spawnve(nullptr, 0, nullptr, path.data(), argv, envp.data()) < 0) {
    int e = errno;
    processes_.delete_elem(p);
    delete p;
    errno = e;
    return nullptr;
  }
  return p;
}

// The epilog was made due (prologProcessingStarted) by runJob, with the job variables.
int JobMgr::runProlog() {
  string path = localText("JOB_PROLOG");
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", sid());
    return continueSetup();
  }
  dprintfx(D_STARTER, "%s Using execle to start prolog, \"%s\".\n", sid(), path.data());
  StarterProcess* p = spawnAdmin(StarterProcess::PROLOG, path, env_.prologView());
  if (p == nullptr) {
    int e = errno;
    string message;
    forkFailure("prolog", e, message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", sid(),
           path.data(), static_cast<int>(p->pid()), processCount());
  return 0;
}

int JobMgr::prologExit(StarterProcess* process) {
  exit_timer_.cancel();
  dprintfx(D_ALWAYS, "%s Prolog process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  if (status_mgr_->prologComplete(process, &env_) == 0) {
    runEpilog();
    return 0;
  }
  return continueSetup();
}

int JobMgr::verifyOwner(string& message) {
  Credential& cred = job_->credential();
  struct passwd* pw = getpwnam(cred.userName.data() ? cred.userName.data() : "");
  if (pw == nullptr || static_cast<int>(pw->pw_uid) != cred.uid) {
    dprintfToBuf(message, 0x82, 19, 20, "%s: Uid cannot be verified on %s.\n", cmd(),
                 machineName().c_str());
    chomp(message);
    return 1;
  }
  if (cred.gid < 0) {
    dprintfToBuf(message, 0x82, 19, 21, "%s: Gid cannot be verified on %s.\n", cmd(),
                 machineName().c_str());
    chomp(message);
    return 1;
  }
  return 0;
}

int JobMgr::continueSetup() {
  setCkptVars();
  string message;
  string exec_dir = localText("EXECUTE");
  if (exec_dir.length() == 0 || chdir(exec_dir.data()) != 0) {
    int e = errno;
    dprintfToBuf(message, 0x82, 1, 2,
                 "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", cmd(),
                 "execute", exec_dir.data(), machineName().c_str(), static_cast<int>(geteuid()), e,
                 strerror(e));
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  if (verifyOwner(message) != 0) {
    stepError(message, Status::REJECTED);
    return 1;
  }
  if (fetchCredentials() != 0) return 1;
  if (master_task_ && masterSetup() != 0) return 1;
  if (Starter::theStarter && Starter::theStarter->childListenSocket(step_, message) != 0) {
    stepError(message, Status::REJECTED);
    return 1;
  }
  return runUeProlog();
}

int JobMgr::runUeProlog() {
  if (!(step_->flags & Step::SCHEDD_UE_PROLOG)) {
    dprintfx(D_ALWAYS, "%s User environment prolog not run as not configured on schedd\n", sid());
    return prologsComplete();
  }
  status_mgr_->uePrologProcessingStarted();
  string path = localText("JOB_USER_PROLOG");
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", sid());
    return prologsComplete();
  }
  string message;
  auto* p = new PrologProcess(this, &env_, status_file_);
  p->setProgramName(path);
  FileDesc* input = FileDesc::open("/dev/null", O_RDONLY);
  if (input == nullptr) {
    int e = errno;
    delete p;
    dprintfToBuf(message, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", cmd(),
                 "/dev/null", 0, e, strerror(e));
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  if (int rc = p->initPipe(); rc != 0) {
    delete input;
    delete p;
    dprintfToBuf(message, 0x82, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", cmd(),
                 "user environment prolog", -rc, strerror(-rc));
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  Credential& cred = job_->credential();
  p->setIdentity(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid), cred.userName.data(),
                 setUmask());
  std::vector<std::string> env = env_.taskView();
  std::vector<char*> envp = envArray(env);
  char* argv[] = {const_cast<char*>(path.data()), nullptr};
  FileDesc* fds[3] = {input, p->writeEnd(), p->writeEnd()};
  dprintfx(D_STARTER, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n",
           sid(), path.data(), cred.userName.data());
  processes_.insert_first(p);
  int rc = p->spawnve(nullptr, 3, fds, path.data(), argv, envp.data());
  int e = errno;
  delete input;
  p->closeWriteEnd();
  if (rc < 0) {
    processes_.delete_elem(p);
    delete p;
    forkFailure("user environment prolog", e, message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  p->watch();
  dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n",
           sid(), path.data(), static_cast<int>(p->pid()), processCount());
  return 0;
}

int JobMgr::uePrologExit(StarterProcess* process) {
  exit_timer_.cancel();
  dprintfx(D_ALWAYS, "%s User environment prolog process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  if (status_mgr_->uePrologComplete(process, &env_) == 0) {
    cleanupJob();
    return 0;
  }
  return prologsComplete();
}

// ---- The master task ----

std::vector<std::string> JobMgr::masterCommand() {
  StepVars& v = step_->stepVars();
  std::string shell = text(v.shell);
  if (shell.empty()) shell = "/bin/sh";
  std::string program, args;
  if (master_task_) {
    program = text(master_task_->program.view().executable);
    args = text(master_task_->program.view().arguments);
  }
  if (program.empty()) program = text(v.executable);
  // A staged copy is what runs.
  if (staged_executable_.length() > 0) program = text(staged_executable_);
  if (args.empty()) args = text(v.arguments);
  std::string line = "exec " + program;
  if (!args.empty()) line += " " + args;
  // Under the checkpoint product the program runs behind the product's launcher, or, on a
  // restart, the product's restarter brings the tasks back in its place.
  if (productLaunch())
    line = restartsFromCkpt() ? "exec " + besideStarter("zq_vesk-restarter") : "exec " + vesk_insert_ + " " + line.substr(5);
  // A serial step under the product's session runs under its runner, which restores it from
  // the last complete checkpoint on a restart.
  else if (productSession())
    line = "exec " + VantrelSession::sessionCommand() + " --jobid " + text(step_->drovaneJobId) +
           (restartsFromCkpt() ? " --directory " + text(ckptPath()) + "/ckpt_current" : " -- " + line.substr(5));
  return {shell, "-c", line};
}

int JobMgr::runMaster() {
  TaskInstance* inst = nullptr;
  if (master_task_) {
    ContextList<TaskInstance>::cursor_t il = nullptr;
    inst = master_task_->instances.list.next(il);
  }
  Credential& cred = job_->credential();
  string message;
  if (inst == nullptr) {
    forkFailure("main task", ESRCH, message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  if (productLaunch() && startVeskLaunch() != 0) return 1;
  if (productSession()) {
    session_.initialize(step_, restartsFromCkpt());
    if (env_.findUserVar("YORL_PROC_IGNORE_ORPHANGROUPS") == nullptr)
      env_.addUserVar("YORL_PROC_IGNORE_ORPHANGROUPS=1", status_file_);
  }
  auto* p = new TaskProcess(StarterProcess::PROGRAM, this);
  p->setInstance(inst);
  std::vector<std::string> command = masterCommand();
  p->setProgramName(string(command[2].substr(5).c_str()));
  const std::string program = command[2].substr(5, command[2].find_first_of(" \t", 5) - 5);
  p->setCommand(command[0], program, command[0] + " -c " + command[2]);
  p->setIdentity(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid),
                 cred.userName.data(), setUmask());
  env_.setPwdVar(text(step_->stepVars().initialDir));
  std::vector<std::string> env = env_.taskView();
  std::vector<char*> envp = envArray(env);
  std::vector<char*> argv = envArray(command);
  if (env_.classNice() != 0)
    dprintfx(D_STARTER, "%s: Incrementing nice value by %d\n", cmd(), env_.classNice());
  dprintfx(D_STARTER, "%s Using setpenv to start task, \"%s\", for user %s.\n", sid(),
           command[2].c_str(), cred.userName.data());
  if (pipe2(p->failureFd, O_CLOEXEC) != 0) {
    int e = errno;
    delete p;
    forkFailure("main task", e, message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  // Kept up to the exec, so that a failed exec is reported too.
  p->keep_descriptor(p->failureFd[1]);
  processes_.insert_first(p);
  int rc = p->spawnve(nullptr, -1, nullptr, command[0].c_str(), argv.data(), envp.data());
  int e = errno;
  if (rc < 0) {
    processes_.delete_elem(p);
    delete p;
    forkFailure("main task", e, message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  ::close(p->failureFd[1]);
  p->failureFd[1] = -1;
  if (inst) inst->pid = static_cast<int>(p->pid());
  dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", sid(),
           static_cast<int>(p->pid()), processCount());
  if (restartsFromCkpt() && !underProduct() && restartMaster(p) != 0) return 1;
  status_mgr_->masterRunning(inst);
  return 0;
}

void JobMgr::childFailure(StarterProcess* process, const std::string& message) {
  if (process->failureFd[1] >= 0) {
    ssize_t n = ::write(process->failureFd[1], message.data(), message.size());
    (void)n;
  }
  _exit(255);
}

void JobMgr::initChild(StarterProcess* process) {
  switch (process->kind()) {
    case StarterProcess::PROGRAM:
    case StarterProcess::TASK:
      initMasterTask(process);
      return;
    case StarterProcess::PROLOG:
    case StarterProcess::EPILOG:
      // The administrative user (when it is not root itself), or no program at all.
      if (process->hasIdentity() && process->switchIdentity() != 0) _exit(255);
      setpgid(0, getpid());
      if (!process->homeDir().empty() && chdir(process->homeDir().c_str()) != 0) {
        // Where the home directory is gone the program runs where the starter is.
      }
      return;
    case StarterProcess::KIND_7:
    case StarterProcess::KIND_8:
    case StarterProcess::KIND_9:
    case StarterProcess::KIND_10:
    case StarterProcess::KIND_11:
      // The checkpoint programs and the product's helpers: the owner's, in a group of their own. A failed switch of the
      // groups ends the child with 3, of the ids with 1.
      setpgid(0, getpid());
      if (process->switchIdentity() != 0) _exit(process->failedStage() == UserIdentity::GROUPS ? 3 : 1);
      return;
    case StarterProcess::UE_PROLOG:
    case StarterProcess::UE_EPILOG:
      setpgid(0, getpid());
      if (process->switchIdentity() != 0) _exit(1);
      // Not the starter's own mask: what the user's prolog creates is made as the job would.
      umask(process->umaskValue());
      return;
    default:
      return;
  }
}

mode_t JobMgr::setUmask() const {
  return static_cast<mode_t>(Step::umaskValue(step_ ? step_->umask.data() : nullptr, 022));
}

void JobMgr::initMasterTask(StarterProcess* process) {
  char buf[1024];
  StepVars& v = step_->stepVars();
  setpgid(0, getpid());
  // The limits and the niceness below are set as root; the owner's identity follows.
  if (geteuid() != 0 && seteuid(0) != 0) {
    int e = errno;
    snprintf(buf, sizeof buf, "%s: Unable to set uid for user.\nerrno=%d [%s]", cmd(), e,
             strerror(e));
    childFailure(process, buf);
  }
  // Limits: everything unlimited first (as root); the step's own are set last, just before
  // the program starts, so that a small data, address-space or file limit binds the program
  // and not the child's own set-up (which allocates and opens files).
  struct rlimit64 unlimited = {RLIM64_INFINITY, RLIM64_INFINITY};
  for (int r : {0, 4, 9, 2, 1, 10, 8, 7, 6, 5, 3}) zq_linux_setrlimit64(r, &unlimited);
  // The class's nice value, as root: a negative one raises the priority. A failure only
  // costs the niceness.
  if (const int n = env_.classNice(); n != 0) {
    errno = 0;
    if (nice(n) == -1 && errno != 0) {
    }
  }
  if (process->switchIdentity() != 0) {
    int e = errno;
    snprintf(buf, sizeof buf, "%s: Unable to set uid for user.\n%s: errno=%d [%s]", cmd(),
             UserIdentity::stageName(process->failedStage()), e, strerror(e));
    childFailure(process, buf);
  }
  umask(process->umaskValue());
  std::string dir = text(v.initialDir);
  if (access(dir.c_str(), R_OK | X_OK) != 0 || chdir(dir.c_str()) != 0) {
    int e = errno;
    snprintf(buf, sizeof buf,
             "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]", cmd(),
             "initial working", dir.c_str(), machineName().c_str(), static_cast<int>(geteuid()),
             e, strerror(e));
    childFailure(process, buf);
  }
  // The standard files, opened as the owner: what the owner cannot open, the step cannot use.
  auto openStd = [&](int fd, const std::string& name, int flags) {
    std::string path = name.empty() ? "/dev/null" : name[0] == '/' ? name : dir + "/" + name;
    int got = ::open(path.c_str(), flags | O_NOCTTY, 0600);  // the owner's alone
    if (got < 0) {
      int e = errno;
      snprintf(buf, sizeof buf, "%s: Cannot open file %s in mode %o. errno=%d [%s]", cmd(),
               path.c_str(), static_cast<unsigned>(flags), e, strerror(e));
      childFailure(process, buf);
    }
    if (got != fd) {
      dup2(got, fd);
      ::close(got);
    }
  };
  // A restarted step goes on writing where it was.
  int out_flags = O_WRONLY | O_CREAT |
                  (process->appendOutput() || restartsFromCkpt() ? O_APPEND : O_TRUNC);
  // Descriptors 0-2 are replaced one by one, so that a failure can still be reported. A task
  // on a passed connection keeps the connection as its standard files.
  if (!process->givenStdio()) {
    openStd(0, text(v.input), O_RDONLY);
    openStd(1, text(v.output), out_flags);
    if (text(v.error) == text(v.output))
      dup2(1, 2);
    else
      openStd(2, text(v.error), out_flags);
  }
  // A program that cannot be executed fails to start, and says so in the job's error file
  // and the step's status, rather than ending as an exit code of the shell's.
  ExecCheck failed = checkExecutable(process->shell());
  if (failed.error == 0)
    failed = checkRunnable(process->programWord(), process->environmentValue("PATH"));
  if (failed.error != 0) process->execFailed(failed.error, failed.failing);
  // Lowering limits needs no privilege: the owner's identity is taken already. Nothing is
  // allocated once the first limit is set (a small data limit would stop that), except for
  // the message of a failure.
  struct Wanted {
    int kind;
    ProcessLimit* limit;
    struct rlimit64 value;
  } wanted[std::size(kLimitOrder)];
  size_t count = 0;
  for (int kind : kLimitOrder) {
    ProcessLimit* l = v.limit(kind);
    if (l == nullptr || (l->hard < 0 && l->soft < 0)) continue;
    struct rlimit64 lim = {rlimitOf(l->soft), rlimitOf(l->hard)};
    if (lim.rlim_cur > lim.rlim_max) lim.rlim_cur = lim.rlim_max;
    wanted[count++] = {kind, l, lim};
  }
  for (size_t i = 0; i < count; ++i) {
    if (zq_linux_setrlimit64(wanted[i].kind, &wanted[i].value) != 0) {
      const int e = errno;
      const char* label = wanted[i].limit->hardLabel();
      snprintf(buf, sizeof buf, "%s: Unable to set %s limit for user.\n%s", cmd(),
               label ? label : "", strerror(e));
      childFailure(process, buf);
    }
  }
  // The checkpoint/restart group; on a restart the child waits to be taken over.
  if (process->kind() == StarterProcess::PROGRAM) ckptChildSetup(process);
}

void JobMgr::masterTaskExit(StarterProcess* process) {
  dprintfx(D_ALWAYS, "%s Task process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  // Whatever the program left behind, in its process group or elsewhere, ends with it.
  if (process->pid() > 0) ::kill(-process->pid(), SIGKILL);
  endStepProcesses();
  if (processCount() == 0) exit_timer_.cancel();
  masterTaskEnd(process);
  taskCompletes();
}

std::string JobMgr::startFailure(StarterProcess* process) {
  std::string failure;
  if (process->failureFd[0] >= 0) {
    fcntl(process->failureFd[0], F_SETFL, O_NONBLOCK);
    char piece[512];
    ssize_t n;
    while ((n = ::read(process->failureFd[0], piece, sizeof piece)) > 0)
      failure.append(piece, static_cast<size_t>(n));
    ::close(process->failureFd[0]);
    process->failureFd[0] = -1;
  }
  return failure;
}

void JobMgr::masterTaskEnd(StarterProcess* process) {
  const std::string failure = startFailure(process);
  Status* s = status_mgr_->statusRec();
  if (s) {
    auto* usage = new DispatchUsage;
    usage->setStepUsage(toRusage(process->usage()));
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    usage->setStarterUsage(toRusage(self));
    s->dispatchUsage(usage);
  }
  if (!failure.empty()) {
    string message(failure.c_str());
    dprintfx(D_ALWAYS, "%s %s\n", sid(), failure.c_str());
    process->setStartupFailed();
    int code = status_mgr_->processStartupFailed(process, message);
    if (s && !s->isTerminated()) status_mgr_->stepTerminated(message, code);
  } else {
    status_mgr_->masterTaskCompleted(static_cast<TaskProcess*>(process));
  }
  env_.setMasterExitStatus(masterExitStatus(process), status_file_);
}

// ---- The end of the step ----

void JobMgr::runUeEpilog() {
  if (!status_mgr_->ueEpilogPending) {
    runEpilog();
    return;
  }
  string path = localText("JOB_USER_EPILOG");
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", sid());
    status_mgr_->ueEpilogComplete(nullptr);
    runEpilog();
    return;
  }
  Credential& cred = job_->credential();
  auto* p = new StarterProcess(StarterProcess::UE_EPILOG, this);
  p->setProgramName(path);
  p->setIdentity(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid),
                 cred.userName.data(), setUmask());
  std::vector<std::string> env = env_.epilogView();
  std::vector<char*> envp = envArray(env);
  char* argv[] = {const_cast<char*>(path.data()), nullptr};
  dprintfx(D_STARTER, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n",
           sid(), path.data(), cred.userName.data());
  processes_.insert_first(p);
  int rc = p->spawnve(nullptr, 0, nullptr, path.data(), argv, envp.data());
  int e = errno;
  if (rc < 0) {
    processes_.delete_elem(p);
    delete p;
    string message;
    forkFailure("user environment epilog", e, message);
    status_mgr_->ueEpilogComplete(message);
    runEpilog();
  }
}

void JobMgr::ueEpilogExit(StarterProcess* process) {
  dprintfx(D_STARTER, "%s User environment epilog process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  status_mgr_->ueEpilogComplete(process);
  runEpilog();
}

void JobMgr::cleanupStdErr() {
  if (master_task_ == nullptr || step_ == nullptr) return;
  // Only an error file the privilege check accepted for the owner is the step's: one it
  // refused, or never looked at, is someone else's business.
  if (!stdio_checked_) return;
  StepVars& v = step_->stepVars();
  const std::string err = text(v.error);
  if (err.empty() || err == "/dev/null") return;
  const std::string path = err[0] == '/' ? err : text(v.initialDir) + "/" + err;
  Credential& cred = job_->credential();
  // Looked at and removed by a child that is wholly the owner: never with root's ids or
  // groups, and never with this process's ids changed under its other threads.
  const UserIdentity owner = UserIdentity::of(static_cast<uid_t>(cred.uid),
                                              static_cast<gid_t>(cred.gid), cred.userName.data());
  enum { KEPT = 0, STAT_FAILED = 1, UNLINK_FAILED = 2, REMOVED = 3 };
  const char* file = path.c_str();
  const UserActResult r = run_as_user(owner, USER_ACT_MS, [file](UserActOut& out) {
    struct stat st;
    if (lstat(file, &st) != 0) {
      out.value = STAT_FAILED;
      return errno;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != 0) return 0;
    if (unlink(file) != 0) {
      out.value = UNLINK_FAILED;
      return errno;
    }
    out.value = REMOVED;
    return 0;
  });
  if (r.failed != UserIdentity::NONE || r.timedOut) {
    dprintfx(D_ALWAYS, "%s cleanupStdErr: %s left as it is: %s as user %s (%s). errno=%d [%s]\n",
             sid(), file, r.timedOut ? "no answer" : "cannot act", cred.userName.data(),
             r.timedOut ? "time-out" : UserIdentity::stageName(r.failed), r.error,
             strerror(r.error));
  } else if (r.value == STAT_FAILED) {
    dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", sid(), file, -1,
             r.error, strerror(r.error));
  } else if (r.value == UNLINK_FAILED) {
    dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", sid(), file,
             -1, r.error, strerror(r.error));
  } else if (r.value == REMOVED) {
    dprintfx(D_STARTER, "%s cleanupStdErr: removing %s.\n", sid(), file);
  }
}

void JobMgr::runEpilog() {
  string path = localText("JOB_EPILOG");
  cleanupStdErr();
  if (!status_mgr_->epilogPending) {
    stepComplete();
    return;
  }
  // The epilog's end is kept together with the final status, in the one write made before
  // that is sent.
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", sid());
    StatusFile::Hold ended(status_file_);
    status_mgr_->epilogComplete(nullptr);
    stepComplete();
    return;
  }
  StarterProcess* p = spawnAdmin(StarterProcess::EPILOG, path, env_.epilogView());
  if (p == nullptr) {
    int e = errno;
    string message;
    forkFailure("epilog", e, message);
    StatusFile::Hold ended(status_file_);
    status_mgr_->epilogComplete(message);
    stepComplete();
  }
}

void JobMgr::epilogExit(StarterProcess* process) {
  dprintfx(D_STARTER, "%s Epilog process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  StatusFile::Hold ended(status_file_);
  status_mgr_->epilogComplete(process);
  stepComplete();
}

// ---- The start-up mail ----

void JobMgr::startupMailHeader(LocalMailer& mail) {
  StepVars& v = step_->stepVars();
  string to = v.notifyUser;
  if (to.length() == 0) {
    to = job_->credential().userName;
    if (job_->submitHost.length() > 0) to = to + "@" + job_->submitHost;
  }
  mail.initialize(to, string(), job_->name);
  string line;
  dprintfToBuf(line, 0x82, 20, 1, "\nZorqen Job Step: %s", step_->name.data());
  mail.append_line(line.data());
  dprintfToBuf(line, 0x82, 20, 2, "Your job step, \"%s\" has started.\n", step_->id().data());
  mail.append_line(line.data());
  dprintfToBuf(line, 0x82, 20, 3, "Starter Information:");
  mail.append_line(line.data());
  char when[64] = "";
  time_t queued = static_cast<time_t>(job_->queueDate);
  ctime_r(&queued, when);
  string label;
  dprintfToBuf(label, 0x82, 20, 4, "Submitted:");
  dprintfToBuf(line, 0, "%18s %s", label.data(), when);
  mail.append_line(line.data());
}

void SerialMgr::sendStartupMail() {
  LocalMailer mail;
  startupMailHeader(mail);
  auto* m = dynamic_cast<ZqMachine*>(Starter::theStarter ? Starter::theStarter->localMachine() : nullptr);
  std::string exe = masterCommand()[2].substr(5);
  size_t blank = exe.find(' ');
  if (blank != std::string::npos) exe.resize(blank);
  const struct {
    int number;
    const char* label;
    std::string value;
  } lines[] = {
      {5, "Executable:", exe},
      {6, "Job Step Type:", "NonParallel"},
      {7, "Machine Name:", machineName()},
      {8, "Architecture:", m ? text(m->architecture) : std::string()},
      {9, "Operating System:", m ? text(m->opsys) : std::string()},
  };
  for (const auto& l : lines) {
    string label, line;
    dprintfToBuf(label, 0x82, 20, l.number, l.label);
    dprintfToBuf(line, 0, "%18s %s\n", label.data(), l.value.c_str());
    mail.append_line(line.data());
  }
  mail.send();
}

int JobMgr::masterExitStatus(StarterProcess* process) { return process->waitStatus(); }
