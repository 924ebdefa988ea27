// A step restarted from its checkpoint: the checkpoint variables of its environment, the
// restart file names and data, the checkpoint/restart group of its master task, and the
// restart itself, which the owner orders and the master task's child waits for.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "platform/ckpt/crcalls.h"
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "zqapi/log/Debug.h"

extern char** environ;

namespace {

const char* sid() { return Starter::step_id.data() ? Starter::step_id.data() : ""; }
const char* cmd() { return dprintf_command(); }
std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }

char* copyOut(const std::string& s) {
  char* out = new char[s.size() + 1];
  memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// The four digits of the line count, written over "0000" at their place.
void putCount(std::string& data, size_t at, int count) {
  char digits[8];
  snprintf(digits, sizeof digits, "%04d", count % 10000);
  data.replace(at, 4, digits, 4);
}

}  // namespace

bool JobMgr::restartsFromCkpt() const {
  return step_ && (step_->stepVars().flags & StepVars::RESTART_FROM_CKPT);
}

void SerialMgr::setCkptVars() {
  if (!step_->stepVars().isCheckpointable()) return;
  env_.setCkptState();
  env_.setCkptFile(step_);
}

void ParallelMgr::setCkptVars() {
  if (!step_->stepVars().isCheckpointable()) return;
  env_.setCkptState();
  env_.changeCkptFile(step_);
}

char* SerialMgr::setRestartData() {
  std::string data = "ZORQENVC 0000 ";
  const int count = env_.setRestartEnv(step_, data);
  putCount(data, 9, count);
  return copyOut(data);
}

char* ParallelMgr::setRestartData() {
  std::string data = "ENVC 0000 ";
  int count = env_.setRestartEnv(step_, data);
  if (std::string* sleep = env_.findUserVar("MP_CHILD_RESTART_SLEEP")) {
    data += *sleep + "\n";
    ++count;
  }
  data += " ";
  if (std::string* sleep = env_.findUserVar("MP_TAVEK_RESTART_SLEEP")) {
    const size_t eq = sleep->find('=');
    data += "RESTART_SLEEP " + (eq == std::string::npos ? std::string() : sleep->substr(eq + 1)) + " ";
  }
  if (!(job_ && job_->interactive)) data += "BATCH 1 ";
  putCount(data, 5, count);
  return copyOut(data);
}

void JobMgr::setRestartFileNames(string& file, string& errorFile) {
  string path = ckptPath();
  int tag = -1;
  setCkptFileTag(path, tag);
  if (tag < 0) tag = 0;
  file = string((text(path) + "." + std::to_string(tag)).c_str());
  errorFile = string((text(path) + ".err").c_str());
}

void JobMgr::ckptChildSetup(StarterProcess* process) {
  StepVars& v = step_->stepVars();
  const bool restart = restartsFromCkpt();
  if (!v.isCheckpointable() && !restart) return;
  // The group is made as the owner: its control files are the owner's.
  mkcrid(0);
  if (!restart) return;
  // The restarted program gets the environment this child was to run with.
  environ = const_cast<char**>(process->childEnvironment());
  if (v.isCheckpointable()) setenv("CHECKPOINT", "yes", 1);
  if (underProduct()) return;
  // The image is restarted from the copy of its program staged here.
  if (staged_executable_.length() > 0) setenv("ZQCKPT_PROGRAM", staged_executable_.data(), 1);
  restart_wait(0, 0, 0);
  _exit(251);
}

int JobMgr::restartMaster(TaskProcess* master) {
  string file, errorFile;
  setRestartFileNames(file, errorFile);
  char* data = setRestartData();
  const int len = data ? static_cast<int>(strlen(data)) + 1 : 0;
  int crid = -1;
  for (int i = 0; i < 10 && crid < 1; ++i) crid = getcrid(master->pid());
  dprintfx(D_CKPT, "%s Restarting from checkpoint, ckpt_file=%s, error_file=%s, rst_buffer_len=%d, "
           "rst_buffer=%s, crid=%d.\n", sid(), file.data(), errorFile.data(), len, data ? data : "",
           crid);
  const Credential& cred = job_->credential();
  const UserIdentity owner = UserIdentity::of(static_cast<uid_t>(cred.uid),
                                              static_cast<gid_t>(cred.gid), cred.userName.data());
  const std::string f = text(file), e = text(errorFile);
  // The order is left where the group's head looks: the layer's control directory of the
  // step's environment.
  std::string control;
  for (const std::string& entry : env_.taskView())
    if (entry.compare(0, 11, "ZQCKPT_DIR=") == 0) control = entry.substr(11);
  // The image and its error file are the owner's: the restart is ordered as the owner, never
  // as root, and its reasons come back on a descriptor the owner opened.
  const UserActResult r = run_as_user(owner, USER_ACT_MS, [&](UserActOut& out) {
    if (!control.empty()) setenv("ZQCKPT_DIR", control.c_str(), 1);
    unlink(e.c_str());
    if (restart(f.c_str(), crid, 0xe41, data, len, e.c_str()) == 0) {
      unlink(e.c_str());
      return 0;
    }
    out.value = 1;
    out.fd = open(e.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return 0;
  });
  delete[] data;
  if (r.ok() && r.value == 0) return 0;
  std::string reason;
  if (r.fd >= 0) {
    char buf[1024];
    ssize_t n;
    while ((n = read(r.fd, buf, sizeof buf)) > 0 && reason.size() < 8192)
      reason.append(buf, static_cast<size_t>(n));
    close(r.fd);
  }
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  if (!r.ok()) reason = "the restart could not be ordered as the owner";
  string message;
  dprintfToBuf(message, 0x82, 6, 20,
               "%s: Restart from checkpoint file, %s, failed with the following error: primary "
               "error code = %d, secondary error code = %08x/%08x, error msg len = %d, error msg = "
               "%s.\n",
               cmd(), file.data(), 1, 0, 0, static_cast<int>(reason.size()), reason.c_str());
  int n = message.length();
  while (n > 0 && message[n - 1] == '\n') --n;
  message = string(message.data(), static_cast<size_t>(n));
  stepError(message, Status::REMOVED);
  return 1;
}
