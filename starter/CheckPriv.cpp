// The privilege check of the step's standard files: the job manager runs the check program
// as the job's owner and judges its exit.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/thread/FileDesc.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data(); }
const char* cmd() { return dprintf_command(); }


// The configured check program; by default the one beside the starter's own program.
string checkPrivPath() {
  string configured =
      ZqConfig::local_machine ? ZqConfig::local_machine->get_text("CHECKPRIV_PROGRAM", "") : string();
  if (configured.length() > 0) return configured;
  return string(JobMgr::besideStarter("zqcheckpriv").c_str());
}

void endMessage(string& out) {
  int n = out.length();
  while (n > 0 && out[n - 1] == '\n') --n;
  out = string(out.data(), static_cast<size_t>(n));
}

}  // namespace

int JobMgr::runCheckPriv() {
  makeStatus();
  Credential& cred = job_->credential();
  string message;
  // The step runs as its owner or not at all: never as root, never as a user this machine
  // does not know by that name and id.
  if (refusePrivileged() != 0) return 1;
  // A restarted step had its standard files checked at its first start.
  if (restartsFromCkpt()) return setupComplete();
  if (verifyOwner(message) != 0) {
    stepError(message, Status::REJECTED);
    return 1;
  }
  StepVars& v = step_->stepVars();
  string path = checkPrivPath();
  auto* p = new StarterProcess(StarterProcess::CHECK_PRIV, this);
  p->setProgramName(path);
  p->setIdentity(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid), cred.userName.data(),
                 setUmask());
  string a0 = "zqcheckpriv";
  string dir = v.initialDir, in = v.input, out = v.output, err = v.error;
  char* argv[] = {const_cast<char*>(a0.data()), const_cast<char*>(dir.data()),
                  const_cast<char*>(in.data()), const_cast<char*>(out.data()),
                  const_cast<char*>(err.data()), nullptr};
  dprintfx(D_STARTER, "%s Using execv to start zqcheckpriv program, \"%s\".\n", sid(), path.data());
  {
    std::lock_guard<std::mutex> g(exit_m_);
    processes_.insert_first(p);
    reading_check_priv_ = true;
    check_priv_ended_ = nullptr;
  }
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  if (p->open(nullptr, fds, path.data(), argv) != 0) {
    int e = errno;
    {
      std::lock_guard<std::mutex> g(exit_m_);
      processes_.delete_elem(p);
      reading_check_priv_ = false;
    }
    delete p;
    forkFailure("check privilege program", e, message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  delete fds[0];
  delete fds[1];
  check_priv_output_ = "";
  check_priv_process_ = p;
  // The check's standard error is read as it comes, on the dispatcher, so that orders reach
  // the step meanwhile; the whole check has a deadline, past which it is killed.
  check_priv_err_ = fds[2];
  fcntl(check_priv_err_->fd(), F_SETFL, fcntl(check_priv_err_->fd(), F_GETFL) | O_NONBLOCK);
  check_priv_err_->register_fd(&JobMgr::checkPrivReadable, this);
  check_priv_timer_.enable(CHECK_PRIV_MS, &check_priv_event_);
  return 0;
}

void CheckPrivTimerEvent::post_ready() {
  if (mgr) mgr->checkPrivOverdue();
}

void JobMgr::checkPrivReadable(void* self) { static_cast<JobMgr*>(self)->readCheckPriv(); }

void JobMgr::readCheckPriv() {
  if (check_priv_err_ == nullptr) return;
  char piece[132];
  for (;;) {
    const ssize_t n = ::read(check_priv_err_->fd(), piece, sizeof piece);
    if (n > 0) {
      check_priv_output_ += string(piece, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      check_priv_err_->register_fd(&JobMgr::checkPrivReadable, this);
      return;
    }
    break;  // the end of its output, or a read error
  }
  checkPrivOutputDone();
}

void JobMgr::checkPrivOutputDone() {
  delete check_priv_err_;
  check_priv_err_ = nullptr;
  StarterProcess* ended;
  {
    std::lock_guard<std::mutex> g(exit_m_);
    reading_check_priv_ = false;
    ended = check_priv_ended_;
    check_priv_ended_ = nullptr;
  }
  if (ended) checkPrivExit(ended);
}

void JobMgr::checkPrivOverdue() {
  if (check_priv_process_ == nullptr) return;
  const pid_t pid = check_priv_process_->pid();
  dprintfx(D_ALWAYS, "%s The zqcheckpriv program (%d) did not end within %d seconds; it is killed.\n",
           sid(), static_cast<int>(pid), static_cast<int>(CHECK_PRIV_MS / 1000));
  // It leads its own group: whatever it waits in ends with it.
  if (pid > 0) ::kill(-pid, SIGKILL);
  // What it wrote so far is all there is; its exit decides.
  if (check_priv_err_) check_priv_err_->close();
  checkPrivOutputDone();
}

int JobMgr::checkPrivExit(StarterProcess* process) {
  exit_timer_.cancel();
  check_priv_timer_.cancel();
  check_priv_process_ = nullptr;
  int ws = process->waitStatus();
  dprintfx(D_ALWAYS, "%s zqcheckpriv program process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  dprintfx(D_ALWAYS, "%s zqcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n",
           sid(), WIFSIGNALED(ws) ? WTERMSIG(ws) : 0, WCOREDUMP(ws) ? 128 : 0,
           WIFEXITED(ws) ? WEXITSTATUS(ws) : 0);
  makeStatus();
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    cleanupJob();
    return 1;
  }
  string message;
  if (WIFSIGNALED(ws)) {
    dprintfx(D_ALWAYS, "%s The zqcheckpriv program exited with signal %d.\n", sid(), WTERMSIG(ws));
    dprintfToBuf(message, 0x82, 19, 25, "%s: Unable to validate privileges for stdio.\n", cmd());
  } else {
    int code = static_cast<signed char>(WEXITSTATUS(ws));
    string output = check_priv_output_;
    endMessage(output);
    switch (code) {
      case 0:
        stdio_checked_ = true;
        return setupComplete();
      case 1:
        dprintfToBuf(message, 0x82, 19, 19, "%s: Cannot set user credentials.\n", cmd());
        break;
      case -1:
      case -2:
      case -3:
        dprintfToBuf(message, 0x82, 19, 24, "%s: Cannot open %s file. %s\n", cmd(),
                     code == -1 ? "stdin" : code == -2 ? "stdout" : "stderr", output.data());
        break;
      default:
        dprintfToBuf(message, 0x82, 19, 25, "%s: Unable to validate privileges for stdio.\n", cmd());
    }
  }
  endMessage(message);
  stepError(message, Status::REJECTED);
  return 1;
}

void JobMgr::processExited(StarterProcess* process) {
  // The library still holds the object while it reports the end: it is kept until the
  // manager goes.
  {
    std::lock_guard<std::mutex> g(exit_m_);
    processes_.delete_elem(process);
    ended_.insert_first(process);
    if (process->kind() == StarterProcess::CHECK_PRIV && reading_check_priv_) {
      check_priv_ended_ = process;
      return;
    }
  }
  switch (process->kind()) {
    case StarterProcess::CHECK_PRIV:
      checkPrivExit(process);
      break;
    case StarterProcess::PROLOG:
      prologExit(process);
      break;
    case StarterProcess::UE_PROLOG:
      uePrologExit(process);
      break;
    case StarterProcess::PROGRAM:
      if (!holdMasterExit(process)) masterTaskExit(process);
      break;
    case StarterProcess::KIND_7:
      ckptStarterExit(process);
      break;
    case StarterProcess::KIND_11:
      veskCheckpointExit(process);
      break;
    case StarterProcess::KIND_9:
    case StarterProcess::KIND_10:
      veskHelperExit(process);
      break;
    case StarterProcess::TASK:
      taskExit(process);
      break;
    case StarterProcess::EPILOG:
      epilogExit(process);
      break;
    case StarterProcess::UE_EPILOG:
      ueEpilogExit(process);
      break;
    default:
      break;
  }
}

int JobMgr::setupComplete() {
  makeStatus();
  status_mgr_->setupComplete();
  return runMaster();
}

