// The master task's set-up on this machine: the run directory, made as the job's owner, and
// the step's executable fetched from the job queue daemon into it (59); and the credential
// fetch (81). The staged copy is what runs, never a file the job names on this machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/trans/StarterLinks.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "lib/stream/SpoolFileTransfer.h"

namespace {

const char* sid() { return Starter::step_id.data(); }
const char* cmd() { return dprintf_command(); }

void chomp(string& out) {
  int n = out.length();
  while (n > 0 && out[n - 1] == '\n') --n;
  out = string(out.data(), static_cast<size_t>(n));
}

std::string machineName() {
  Machine* m = Starter::theStarter ? Starter::theStarter->localMachine() : nullptr;
  return m && m->name().data() ? std::string(m->name().data()) : std::string("?");
}

// The job's owner as the effective user for the life of the scope (the process must be root
// or be the owner already); ok() tells whether the switch took place.
class AsOwner {
 public:
  AsOwner(uid_t uid, gid_t gid) : uid_(geteuid()), gid_(getegid()) {
    if (uid_ == uid && gid_ == gid) {
      ok_ = true;
      return;
    }
    if (uid_ != 0 && seteuid(0) != 0) return;
    ok_ = setegid(gid) == 0 && seteuid(uid) == 0;
  }
  ~AsOwner() {
    if (geteuid() == uid_ && getegid() == gid_) return;
    if (seteuid(0) != 0) return;
    if (setegid(gid_) != 0 || seteuid(uid_) != 0) {
    }
  }
  bool ok() const { return ok_; }

 private:
  uid_t uid_;
  gid_t gid_;
  bool ok_ = false;
};

int scheddPort() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535)
                                : 9605;
}

// The last component of a path ("" for none).
string baseName(const string& path) {
  const char* p = path.data() ? path.data() : "";
  const char* slash = strrchr(p, '/');
  return string(slash ? slash + 1 : p);
}

// 1 when both are regular files with the same bytes; read without following links and
// without waiting on anything that is not a file.
bool sameContents(const string& a, const string& b) {
  const int fa = open(a.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int fb = open(b.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  struct stat sa, sb;
  if (same) same = fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) &&
                   S_ISREG(sb.st_mode) && sa.st_size == sb.st_size;
  char x[8192], y[8192];
  while (same) {
    const ssize_t n = read(fa, x, sizeof x);
    if (n <= 0) {
      same = n == 0 && read(fb, y, 1) == 0;
      break;
    }
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = read(fb, y + got, static_cast<size_t>(n - got));
      if (m <= 0) break;
      got += m;
    }
    same = got == n && memcmp(x, y, static_cast<size_t>(n)) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

}  // namespace

// ---- The transactions ----

ScheddOutboundTransaction::ScheddOutboundTransaction(int number, int retry_limit)
    : OutboundTransAction(number, SOCKET_STREAM), retry_limit_(retry_limit) {
  setQualifiers(ROUTE_STARTER, ROUTE_SCHEDD);
}

int ScheddOutboundTransaction::reInit(int) {
  ++retry_count_;
  dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", sid(),
           transaction_name(number()), retry_count_);
  if (retry_count_ <= retry_limit_) return 1;
  if (Starter::theStarter) Starter::theStarter->setOutboundRc(Starter::OUTBOUND_FAILED);
  return 0;
}

void GetExecutableOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  status = 0;
  dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", sid());
  s.encode();
  string id = step_id_;
  if (!s.route(id) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n",
             sid(), errno);
    return;
  }
  s.decode();
  int ack = 0;
  if (!s.route(ack) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", sid(),
             errno);
    return;
  }
  if (ack == 0) {
    dprintfx(D_ALWAYS, "%s Schedd could not locate executable for step, %s.\n", sid(),
             step_id_.data());
    return;
  }
  int fd = -1;
  {
    JobMgr* mgr = Starter::theStarter ? Starter::theStarter->jobMgr() : nullptr;
    Credential* cred = mgr && mgr->job() ? &mgr->job()->credential() : nullptr;
    AsOwner owner(cred ? static_cast<uid_t>(cred->uid) : geteuid(),
                  cred ? static_cast<gid_t>(cred->gid) : getegid());
    // A new file of the owner's, never one that is there already or a link.
    if (owner.ok())
      fd = open(path_.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0775);
    if (fd >= 0 && fchmod(fd, 0775) != 0) {
    }
  }
  if (fd < 0) {
    const int e = errno;
    if (error_) {
      dprintfToBuf(*error_, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                   cmd(), path_.data(), 0x41, e, strerror(e));
      chomp(*error_);
    }
    return;
  }
  dprintfx(D_FULLDEBUG, "%s Opened executable file, %s\n", sid(), path_.data());
  int64_t bytes = 0;
  string why;
  const int rc = SpoolFileTransfer::receive(s, fd, bytes, why);
  close(fd);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", sid(), errno);
    dprintfx(D_ALWAYS, "%s %s.\n", sid(), why.data());
    // A part of the program must never run, nor stand in the way of the next attempt.
    unlink(path_.data());
    return;
  }
  received_ = bytes;
  dprintfx(D_ALWAYS, "%s Received executable file, received %s bytes.\n", sid(),
           string(static_cast<long long>(bytes)).data());
  s.skiprecord();
  status = 1;
}

void GetCredentialsOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  status = 0;
  dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", sid());
  s.encode();
  string id = step_id_;
  if (!s.route(id) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n",
             sid(), errno);
    return;
  }
  s.decode();
  s.setRouteFlag(route_flag_word(ROUTE_SCHEDD, ROUTE_STARTER, 81));
  Element* e = credential_;
  if (!Element::route_decode(s, e) || e != credential_) {
    dprintfx(D_ALWAYS, "%s Error receiving credentials, errno =%d.\n", sid(), errno);
    return;
  }
  s.skiprecord();
  dprintfx(D_ALWAYS, "%s Received credentials.\n", sid());
  status = 1;
}

// ---- The credential fetch ----

int JobMgr::fetchCredentials() {
  Credential& cred = job_->credential();
  if (!(cred.flags & Credential::FETCH_FROM_SCHEDD)) return 0;
  Machine* schedd = Machine::get_machine(job_->scheddHost.data() ? job_->scheddHost.data() : "");
  Credential fetched;
  fetched.get_ref(nullptr);  // held for its life: nothing deletes it
  auto* t = new GetCredentialsOutboundTransaction(step_->id(), &fetched);
  t->get_ref(nullptr);
  if (Starter::theStarter) Starter::theStarter->setOutboundRc(Starter::OUTBOUND_OK);
  const int delivered = ZqSingleNetProcess::deliverToPort(t, schedd, scheddPort());
  t->rel_ref(nullptr);
  const bool failed =
      !delivered ||
      (Starter::theStarter && Starter::theStarter->outboundRc() == Starter::OUTBOUND_FAILED);
  // What comes back renews the owner's credential; it never names another owner.
  const bool same_owner = fetched.uid == cred.uid && fetched.gid == cred.gid &&
                          fetched.userName == cred.userName;
  if (failed || !same_owner) {
    if (!failed)
      dprintfx(D_ALWAYS, "%s The credentials from the Schedd name user %s (uid %d), not %s.\n",
               sid(), fetched.userName.data() ? fetched.userName.data() : "",
               fetched.uid, cred.userName.data() ? cred.userName.data() : "");
    string message;
    dprintfToBuf(message, 0x82, 19, 22, "%s: Cannot get user credentials from Schedd.\n", cmd());
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  cred.groupName = fetched.groupName;
  cred.homeDir = fetched.homeDir;
  cred.groups = fetched.groups;
  cred.flags = fetched.flags;
  return 0;
}

// ---- The master task's set-up ----

int JobMgr::masterSetup() {
  // A job whose executables stayed where they were submitted runs its program as named.
  if (job_->executables.size() < 1 || master_task_ == nullptr) return 0;
  Credential& cred = job_->credential();
  const uid_t uid = static_cast<uid_t>(cred.uid);
  const gid_t gid = static_cast<gid_t>(cred.gid);
  string message;
  auto fail = [&](string& text) {
    chomp(text);
    stepError(text, Status::REJECTED);
    return 1;
  };
  string exec_dir = ZqConfig::local_machine ? ZqConfig::local_machine->get_text("EXECUTE", "")
                                            : string();
  // The step id names a directory here, never a path (the status file checks it likewise).
  const string& id = step_->id();
  string name = baseName(master_task_->executable.length() ? master_task_->executable
                                                           : step_->stepVars().executable);
  if (strchr(id.data() ? id.data() : "/", '/') != nullptr || id == "." || id == ".." ||
      name.length() == 0 || name == "." || name == "..") {
    dprintfToBuf(message, 0x82, 19, 23, "%s: Cannot receive executable from Schedd\n", cmd());
    return fail(message);
  }
  // A checkpointable step stages where its restart finds the program again, or runs it
  // where it is named (nothing to stage); any other step stages below the execute directory.
  const StepVars& v = step_->stepVars();
  const bool checkpointable = v.isCheckpointable();
  if (checkpointable && v.stagingMode != StepVars::STAGE_SUBDIR &&
      v.stagingMode != StepVars::STAGE_DIR)
    return 0;
  // A staging directory the job names is the user's: what is made or looked at there is
  // made or looked at as the user.
  const bool users_dir = checkpointable && v.stagingDir.length() > 0;
  const string base = users_dir ? v.stagingDir : exec_dir;
  const bool may_create = !checkpointable || v.stagingMode == StepVars::STAGE_SUBDIR;
  if (may_create) {
    run_dir_ = base + "/" + id;
    dprintfx(D_ALWAYS, "%s run_dir = %s\n", sid(), run_dir_.data());
  } else {
    run_dir_ = base;
  }
  string staged = run_dir_ + "/" + name;
  // The execute directory is the daemons' own (users may only pass through it): the run
  // directory is made there with the starter's identity and handed to the owner; what the
  // owner finds there already must be its own directory. Failures are reported once the
  // owner's identity is dropped, so that the status file can still be written.
  struct stat st;
  auto cannotCreate = [&](int e) {
    dprintfToBuf(message, 0x82, 1, 4,
                 "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", cmd(),
                 "run", run_dir_.data(), machineName().c_str(), static_cast<int>(uid), e,
                 strerror(e));
    return fail(message);
  };
  auto reuse = [&] {
    dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n",
             sid(), run_dir_.data());
    dprintfx(D_ALWAYS, "\tReusing the directory\n");
  };
  if (users_dir) {
    AsOwner owner(uid, gid);
    if (owner.ok() && lstat(run_dir_.data(), &st) == 0 && S_ISDIR(st.st_mode)) {
      reuse();
    } else if (owner.ok() && may_create && mkdir(run_dir_.data(), 0700) != 0) {
      return cannotCreate(errno);
    }
    // A staging directory itself that is missing fails at the change of directory below.
  } else if (lstat(run_dir_.data(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    reuse();
  } else if (mkdir(run_dir_.data(), 0700) != 0 || lchown(run_dir_.data(), uid, gid) != 0) {
    // Also what is there already but is no directory of the owner's.
    return cannotCreate(errno);
  }
  {
    AsOwner owner(uid, gid);
    if (!owner.ok()) {
      const int e = errno;
      dprintfToBuf(message, 0x82, 19, 46, "%s: Unable to set uid for user on %s.\n", cmd(),
                   machineName().c_str());
      message += strerror(e);
    } else if (lstat(staged.data(), &st) == 0 && !(step_->stepVars().flags & StepVars::DROVANE)) {
      dprintfToBuf(message, 0x82, 19, 54,
                   "%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the "
                   "checkpointable job step %4$s.\n",
                   cmd(), staged.data(), machineName().c_str(), id.data());
    } else if (lstat(staged.data(), &st) == 0 && st.st_uid != uid) {
      // Under the checkpoint product a copy from an earlier run is kept, but only the
      // owner's own.
      dprintfToBuf(message, 0x82, 19, 56,
                   "%1$s: 2512-941 The executable %2$s that already exists on %3$s is owned by "
                   "user with uid = %4$d.  This uid is different than %5$d, the uid of the owner "
                   "of the job step.\n",
                   cmd(), staged.data(), machineName().c_str(), static_cast<int>(st.st_uid),
                   static_cast<int>(uid));
    } else if (chdir(run_dir_.data()) != 0) {
      const int e = errno;
      dprintfToBuf(message, 0x82, 1, 2,
                   "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", cmd(),
                   "run", run_dir_.data(), machineName().c_str(), static_cast<int>(geteuid()), e,
                   strerror(e));
    }
  }
  if (message.length()) return fail(message);
  // The copy from an earlier run is compared with a new one fetched beside it.
  string existing;
  if (lstat(staged.data(), &st) == 0) {
    existing = staged;
    staged += ".tmp";
    AsOwner owner(uid, gid);
    unlink(staged.data());
  }
  Machine* schedd = Machine::get_machine(job_->scheddHost.data() ? job_->scheddHost.data() : "");
  string error;
  auto* t = new GetExecutableOutboundTransaction(id, staged, &error);
  t->get_ref(nullptr);
  if (Starter::theStarter) Starter::theStarter->setOutboundRc(Starter::OUTBOUND_OK);
  const int delivered = ZqSingleNetProcess::deliverToPort(t, schedd, scheddPort());
  t->rel_ref(nullptr);
  if (!delivered ||
      (Starter::theStarter && Starter::theStarter->outboundRc() == Starter::OUTBOUND_FAILED)) {
    if (error.length() == 0)
      dprintfToBuf(error, 0x82, 19, 23, "%s: Cannot receive executable from Schedd\n", cmd());
    if (existing.length()) {
      AsOwner owner(uid, gid);
      unlink(staged.data());
    }
    return fail(error);
  }
  if (existing.length()) {
    bool same;
    {
      AsOwner owner(uid, gid);
      same = owner.ok() && sameContents(existing, staged);
      unlink(staged.data());
    }
    staged = existing;
    if (!same) {
      dprintfToBuf(message, 0x82, 19, 55,
                   "%1$s: 2512-940 The new staged executable %2$s is different from the "
                   "executable that already exists on %3$s for the checkpointable job step "
                   "%4$s.\n",
                   cmd(), staged.data(), machineName().c_str(), id.data());
      return fail(message);
    }
  }
  staged_executable_ = staged;
  return 0;
}
