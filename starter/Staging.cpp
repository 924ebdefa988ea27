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
#include "lib/thread/UserIdentity.h"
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

// The job's owner, groups and all, for acts done on the owner's behalf: each runs in a child
// that is wholly the owner (run_as_user), never with this process's ids changed.
UserIdentity ownerIdentity(const Credential& cred) {
  return UserIdentity::of(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid),
                          cred.userName.data());
}

UserActResult asOwner(const Credential& cred, const std::function<int(UserActOut&)>& act) {
  return run_as_user(ownerIdentity(cred), JobMgr::USER_ACT_MS, act);
}

// The error number of a result whose act did not run, or ran out of time.
int switchError(const UserActResult& r) { return r.timedOut ? ETIMEDOUT : r.error ? r.error : EPERM; }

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
// without waiting on anything that is not a file. Allocates nothing: it runs in a child.
bool sameContents(const char* a, const char* b) {
  const int fa = open(a, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int fb = open(b, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

// Removes path as the owner; what cannot be removed stays (logged).
void unlinkAsOwner(const Credential& cred, const string& path) {
  const char* file = path.data();
  const UserActResult r = asOwner(cred, [file](UserActOut&) {
    return unlink(file) == 0 || errno == ENOENT ? 0 : errno;
  });
  if (!r.ok()) {
    const int e = r.failed != UserIdentity::NONE || r.timedOut ? switchError(r) : r.error;
    dprintfx(D_ALWAYS, "%s Cannot remove %s as the job's owner. errno=%d [%s]\n", sid(), file, e,
             strerror(e));
  }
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
  int e = EPERM;
  JobMgr* mgr = Starter::theStarter ? Starter::theStarter->jobMgr() : nullptr;
  Credential* cred = mgr && mgr->job() ? &mgr->job()->credential() : nullptr;
  if (cred) {
    // A new file of the owner's, made by the owner, never one that is there already or a
    // link; its descriptor comes back here for the bytes.
    const char* file = path_.data();
    const UserActResult r = asOwner(*cred, [file](UserActOut& out) {
      const int got = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0775);
      if (got < 0) return errno;
      if (fchmod(got, 0775) != 0) {
        // The mode given at the open less the umask stands.
      }
      out.fd = got;
      return 0;
    });
    fd = r.ok() ? r.fd : -1;
    e = r.failed != UserIdentity::NONE || r.timedOut ? switchError(r) : r.error;
    if (!r.ok() && r.fd >= 0) close(r.fd);
  }
  if (fd < 0) {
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
  // Not synced: a crash ends the step with the machine, and its recovery never runs the
  // program again; the page cache serves its exec.
  const int rc = SpoolFileTransfer::receive(s, fd, bytes, why, SpoolFileTransfer::MAX_FILE_BYTES,
                                            nullptr, 0, false);
  close(fd);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", sid(), errno);
    dprintfx(D_ALWAYS, "%s %s.\n", sid(), why.data());
    // A part of the program must never run, nor stand in the way of the next attempt. It lies
    // in the owner's directory: removed as the owner.
    if (cred) unlinkAsOwner(*cred, path_);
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

int JobMgr::renewCredential() {
  Credential& cred = job_->credential();
  Machine* schedd = Machine::get_machine(job_->scheddHost.data() ? job_->scheddHost.data() : "");
  Credential fetched;
  fetched.get_ref(nullptr);  // held for its life: nothing deletes it
  auto* t = new GetCredentialsOutboundTransaction(step_->id(), &fetched);
  t->get_ref(nullptr);
  if (Starter::theStarter) Starter::theStarter->setOutboundRc(Starter::OUTBOUND_OK);
  if (Starter::theStarter) t->setPeerCluster(Starter::theStarter->scheddCluster());
  const int delivered = ZqSingleNetProcess::deliverToPort(t, schedd, scheddPort());
  t->rel_ref(nullptr);
  if (!delivered || (Starter::theStarter && Starter::theStarter->outboundRc() == Starter::OUTBOUND_FAILED))
    return 1;
  // What comes back renews the owner's credential; it never names another owner.
  if (fetched.uid != cred.uid || fetched.gid != cred.gid || !(fetched.userName == cred.userName)) {
    dprintfx(D_ALWAYS, "%s The credentials from the Schedd name user %s (uid %d), not %s.\n", sid(),
             fetched.userName.data() ? fetched.userName.data() : "", fetched.uid,
             cred.userName.data() ? cred.userName.data() : "");
    return 2;
  }
  cred.groupName = fetched.groupName;
  cred.homeDir = fetched.homeDir;
  cred.groups = fetched.groups;
  cred.flags = fetched.flags;
  return 0;
}

int JobMgr::fetchCredentials() {
  if (!(job_->credential().flags & Credential::FETCH_FROM_SCHEDD)) return 0;
  if (renewCredential() == 0) return 0;
  string message;
  dprintfToBuf(message, 0x82, 19, 22, "%s: Cannot get user credentials from Schedd.\n", cmd());
  chomp(message);
  stepError(message, Status::REJECTED);
  return 1;
}

// ---- The master task's set-up ----

int JobMgr::masterSetup() {
  if (productSetup() != 0) return 1;
  // A job whose executables stayed where they were submitted runs its program as named.
  if (job_->executables.size() < 1 || master_task_ == nullptr) return 0;
  const Credential& cred = job_->credential();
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
  string name = baseName(master_task_->program.view().executable.length() ? master_task_->program.view().executable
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
  const bool users_dir = checkpointable && v.rare.view().stagingDir.length() > 0;
  const string base = users_dir ? v.rare.view().stagingDir : exec_dir;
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
  // owner finds there already must be its own directory.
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
  auto cannotActAsOwner = [&](const UserActResult& r) {
    const int e = switchError(r);
    dprintfToBuf(message, 0x82, 19, 46, "%s: Unable to set uid for user on %s.\n", cmd(),
                 machineName().c_str());
    message += strerror(e);
    return fail(message);
  };
  const char* dir = run_dir_.data();
  if (users_dir) {
    // Looked at and made by the owner: a directory the owner may not write stays unwritten.
    enum { MADE = 0, REUSED = 1 };
    const UserActResult r = asOwner(cred, [dir, may_create](UserActOut& out) {
      struct stat sd;
      if (lstat(dir, &sd) == 0 && S_ISDIR(sd.st_mode)) {
        out.value = REUSED;
        return 0;
      }
      // A staging directory itself that is missing fails at the change of directory below.
      if (may_create && mkdir(dir, 0700) != 0) return errno;
      return 0;
    });
    if (r.failed != UserIdentity::NONE || r.timedOut) return cannotActAsOwner(r);
    if (r.error != 0) return cannotCreate(r.error);
    if (r.value == REUSED) reuse();
  } else if (lstat(run_dir_.data(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    reuse();
  } else if (mkdir(run_dir_.data(), 0700) != 0 || lchown(run_dir_.data(), uid, gid) != 0) {
    // Also what is there already but is no directory of the owner's.
    return cannotCreate(errno);
  }
  // The owner looks for a copy from an earlier run and enters the run directory; the starter
  // follows into the directory the owner entered.
  enum { ABSENT = 0, PRESENT = 1 };
  const char* file = staged.data();
  const UserActResult found = asOwner(cred, [dir, file](UserActOut& out) {
    struct stat sf;
    if (lstat(file, &sf) == 0) {
      out.value = PRESENT;
      out.number = static_cast<int64_t>(sf.st_uid);
    }
    if (chdir(dir) != 0) return errno;
    const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) return errno;
    out.fd = here;
    return 0;
  });
  if (found.failed != UserIdentity::NONE || found.timedOut) {
    if (found.fd >= 0) close(found.fd);
    return cannotActAsOwner(found);
  }
  const bool present = found.value == PRESENT;
  int chdir_error = found.error;
  if (found.fd >= 0) {
    if (chdir_error == 0 && fchdir(found.fd) != 0) chdir_error = errno;
    close(found.fd);
  }
  if (present && !(step_->stepVars().flags & StepVars::DROVANE)) {
    dprintfToBuf(message, 0x82, 19, 54,
                 "%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the "
                 "checkpointable job step %4$s.\n",
                 cmd(), staged.data(), machineName().c_str(), id.data());
  } else if (present && found.number != static_cast<int64_t>(uid)) {
    // Under the checkpoint product a copy from an earlier run is kept, but only the
    // owner's own.
    dprintfToBuf(message, 0x82, 19, 56,
                 "%1$s: 2512-941 The executable %2$s that already exists on %3$s is owned by "
                 "user with uid = %4$d.  This uid is different than %5$d, the uid of the owner "
                 "of the job step.\n",
                 cmd(), staged.data(), machineName().c_str(), static_cast<int>(found.number),
                 static_cast<int>(uid));
  } else if (chdir_error != 0) {
    dprintfToBuf(message, 0x82, 1, 2,
                 "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", cmd(),
                 "run", run_dir_.data(), machineName().c_str(), static_cast<int>(uid),
                 chdir_error, strerror(chdir_error));
  }
  if (message.length()) return fail(message);
  // The copy from an earlier run is compared with a new one fetched beside it.
  string existing;
  if (present) {
    existing = staged;
    staged += ".tmp";
    unlinkAsOwner(cred, staged);
  }
  Machine* schedd = Machine::get_machine(job_->scheddHost.data() ? job_->scheddHost.data() : "");
  string error;
  auto* t = new GetExecutableOutboundTransaction(id, staged, &error);
  t->get_ref(nullptr);
  if (Starter::theStarter) Starter::theStarter->setOutboundRc(Starter::OUTBOUND_OK);
  if (Starter::theStarter) t->setPeerCluster(Starter::theStarter->scheddCluster());
  const int delivered = ZqSingleNetProcess::deliverToPort(t, schedd, scheddPort());
  t->rel_ref(nullptr);
  if (!delivered ||
      (Starter::theStarter && Starter::theStarter->outboundRc() == Starter::OUTBOUND_FAILED)) {
    if (error.length() == 0)
      dprintfToBuf(error, 0x82, 19, 23, "%s: Cannot receive executable from Schedd\n", cmd());
    if (existing.length()) unlinkAsOwner(cred, staged);
    return fail(error);
  }
  if (existing.length()) {
    const char* old_copy = existing.data();
    const char* new_copy = staged.data();
    const UserActResult r = asOwner(cred, [old_copy, new_copy](UserActOut& out) {
      out.value = sameContents(old_copy, new_copy) ? 1 : 0;
      return 0;
    });
    unlinkAsOwner(cred, staged);
    staged = existing;
    if (!r.ok() || r.value != 1) {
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
