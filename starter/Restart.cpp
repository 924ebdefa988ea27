// A step restarted from its checkpoint: the checkpoint variables of its environment, the
// restart file names and data, the checkpoint/restart group of its master task, and the
// restart itself, which the owner orders and the master task's child waits for.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "zqapi/config/ZqConfig.h"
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

std::string when(int64_t t) {
  char buf[64] = "";
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (localtime_r(&tt, &tm)) strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm);
  return buf;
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

bool JobMgr::makeCkptControlDir(std::string& dir) {
  const string exec = ZqConfig::local_machine ? ZqConfig::local_machine->get_text("EXECUTE", "") : string();
  const std::string id = text(step_->id());
  if (text(exec).empty() || id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    dprintfx(D_ALWAYS, "%s The step has no directory of its own for its checkpoint control directory.\n", sid());
    return false;
  }
  const Credential& cred = job_->credential();
  const uid_t uid = static_cast<uid_t>(cred.uid);
  const gid_t gid = static_cast<gid_t>(cred.gid);
  // The step's own directory lies in the daemons' execute directory, which only they write:
  // made here and handed to the owner; what is there already must be the owner's directory.
  const std::string own = text(exec) + "/" + id;
  struct stat st;
  if (lstat(own.c_str(), &st) != 0) {
    if (mkdir(own.c_str(), 0700) != 0 || lchown(own.c_str(), uid, gid) != 0) {
      const int e = errno;
      dprintfx(D_ALWAYS, "%s Cannot make the step's directory %s: %s.\n", sid(), own.c_str(), strerror(e));
      return false;
    }
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    dprintfx(D_ALWAYS, "%s %s is not a directory of the step's owner; the step has no checkpoint control "
             "directory.\n", sid(), own.c_str());
    return false;
  }
  // The control directory is made by the owner; whatever was there already is used only when
  // it is the owner's directory that no one else may enter.
  const std::string control = own + "/.zqckpt";
  const char* path = control.c_str();
  const UserActResult r = run_as_user(UserIdentity::of(uid, gid, cred.userName.data()), USER_ACT_MS,
                                      [path](UserActOut& out) {
                                        if (mkdir(path, 0700) != 0 && errno != EEXIST) return errno;
                                        struct stat sc;
                                        if (lstat(path, &sc) != 0) return errno;
                                        out.value = sc.st_mode & 07777;
                                        out.number = static_cast<int64_t>(sc.st_uid);
                                        return S_ISDIR(sc.st_mode) ? 0 : ENOTDIR;
                                      });
  if (!r.ok()) {
    const int e = r.timedOut ? ETIMEDOUT : r.error ? r.error : EPERM;
    dprintfx(D_ALWAYS, "%s Cannot make the checkpoint control directory %s as the owner: %s.\n", sid(), path,
             strerror(e));
    return false;
  }
  if (r.number != static_cast<int64_t>(uid) || (r.value & 077) != 0) {
    dprintfx(D_ALWAYS, "%s The checkpoint control directory %s belongs to uid %lld with mode %04o, not to the "
             "step's owner alone; it is not used.\n", sid(), path, static_cast<long long>(r.number), r.value);
    return false;
  }
  dir = control;
  return true;
}

void JobMgr::setCkptControlVar() {
  std::string dir;
  if (makeCkptControlDir(dir)) env_.setCkptControlDir(dir);
}

void SerialMgr::setCkptVars() {
  if (!step_->stepVars().isCheckpointable()) return;
  env_.setCkptState();
  env_.setCkptFile(step_);
  setCkptControlVar();
}

void ParallelMgr::setCkptVars() {
  if (!step_->stepVars().isCheckpointable()) return;
  env_.setCkptState();
  env_.changeCkptFile(step_);
  setCkptControlVar();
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

int JobMgr::recordedCkptTag(const string& path) {
  // The job queue daemon books a good checkpoint at its end, and how long it took: its image
  // was taken in between.
  const int64_t end = step_->goodCkptTime;
  dprintfx(D_CKPT, "%s The last good checkpoint booked for the step ended at %lld and took %d seconds.\n", sid(),
           static_cast<long long>(end), step_->ckptElapseTime);
  if (underProduct() || end <= 0) return -2;
  const int64_t from = end - std::max(step_->ckptElapseTime, 0);
  const Credential& cred = job_->credential();
  const UserIdentity owner = UserIdentity::of(static_cast<uid_t>(cred.uid),
                                              static_cast<gid_t>(cred.gid), cred.userName.data());
  const std::string p = text(path);
  // The files are the owner's: looked at by the owner, never by root.
  const UserActResult r = run_as_user(owner, USER_ACT_MS, [&](UserActOut& out) {
    out.value = getCkptFileTagTaken(p.c_str(), from, end) + 1;
    return 0;
  });
  return r.ok() ? r.value - 1 : -1;
}

void JobMgr::setRestartFileNames(string& file, string& errorFile) {
  string path = ckptPath();
  int tag = -1;
  setCkptFileTag(path, tag);
  restart_note_.clear();
  // The step restarts from the checkpoint its job queue daemon recorded, which need not be
  // the newest whole image here; only when that one is damaged or gone does it restart from
  // the other generation, and says so.
  const int recorded = recordedCkptTag(path);
  if (recorded >= 0) {
    tag = recorded;
  } else if (recorded == -1 && tag >= 0) {
    const std::string p = text(path);
    const std::string lost = p + "." + std::to_string(1 - tag), used = p + "." + std::to_string(tag);
    restart_note_ = std::string(cmd()) + ": The last good checkpoint of job step " + text(step_->id()) + ", taken at " +
                    when(step_->goodCkptTime) + ", cannot be used: " + lost +
                    " is damaged or missing. The job step restarts from the older checkpoint " + used + ".";
  }
  if (tag < 0) tag = 0;
  file = string((text(path) + "." + std::to_string(tag)).c_str());
  errorFile = string((text(path) + ".err").c_str());
}

void JobMgr::noteRestartFallback() {
  if (restart_note_.empty()) return;
  dprintfx(D_ALWAYS, "%s %s\n", sid(), restart_note_.c_str());
  if (status_mgr_ && status_mgr_->statusRec()) status_mgr_->statusRec()->setMessage(restart_note_.c_str(), 2);
  // The job's own error file, appended to as the owner (where the restarted program goes on).
  StepVars& v = step_->stepVars();
  const std::string name = text(v.error);
  if (name.empty()) return;
  const std::string path = name[0] == '/' ? name : text(v.initialDir) + "/" + name;
  const std::string line = restart_note_ + "\n";
  const Credential& cred = job_->credential();
  run_as_user(UserIdentity::of(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid), cred.userName.data()),
              USER_ACT_MS, [&](UserActOut&) {
                const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                    0600);
                if (fd < 0) return errno;
                const ssize_t n = write(fd, line.data(), line.size());
                close(fd);
                return n == static_cast<ssize_t>(line.size()) ? 0 : EIO;
              });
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
  if (underProduct()) {
    if (v.isCheckpointable()) setenv("CHECKPOINT", "yes", 1);
    return;
  }
  // From here nothing allocates: this child may come from a process with threads, one of
  // which may have held the allocator's lock at the fork. The task's environment has
  // CHECKPOINT=yes already when the step is checkpointable.
  static char program[4096 + 16];
  static char* env[8192];
  // The image is restarted from the copy of its program staged here.
  if (staged_executable_.length() > 0 &&
      snprintf(program, sizeof program, "ZQCKPT_PROGRAM=%s", staged_executable_.data()) < static_cast<int>(sizeof program)) {
    size_t e = 0;
    for (char** p = environ; p && *p && e + 2 < sizeof env / sizeof env[0]; ++p)
      if (strncmp(*p, "ZQCKPT_PROGRAM=", 15) != 0) env[e++] = *p;
    env[e++] = program;
    env[e] = nullptr;
    environ = env;
  }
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
  noteRestartFallback();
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
