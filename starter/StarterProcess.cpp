#include "starter/StarterProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/thread/FileDesc.h"
#include "starter/Environment.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "zqapi/log/Debug.h"
#include "zqapi/thread/ThreadInternal.h"

void StarterProcess::setIdentity(uid_t uid, gid_t gid, const char* user, mode_t umask_value) {
  switch_identity_ = true;
  uid_ = uid;
  gid_ = gid;
  umask_ = umask_value;
  groups_.assign(1, gid);
  if (user == nullptr) return;
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    groups_.resize(static_cast<size_t>(n));
    int want = n;
    if (getgrouplist(user, gid, groups_.data(), &want) >= 0) {
      groups_.resize(static_cast<size_t>(want));
      return;
    }
    n = want > n ? want : n * 2;
  }
  groups_.assign(1, gid);
}

int StarterProcess::switchIdentity() {
  if (!switch_identity_ || uid_ == 0) {
    errno = EPERM;
    return -1;
  }
  // Groups first, then the group ids, then the user ids (real, effective and saved); a
  // process that could still become root afterwards has not been switched.
  if (setgroups(groups_.size(), groups_.data()) != 0 || setresgid(gid_, gid_, gid_) != 0 ||
      setresuid(uid_, uid_, uid_) != 0)
    return -1;
  if (setuid(0) == 0 || seteuid(0) == 0) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

StarterProcess::~StarterProcess() {
  for (int& fd : failureFd)
    if (fd >= 0) ::close(fd);
}

void StarterProcess::initialize() {
  // Nothing of the step runs outside its cgroup.
  if (mgr_ && mgr_->joinContainment() != 0) {
    const int e = errno;
    if (failureFd[1] >= 0) {
      char buf[256];
      const int n = snprintf(buf, sizeof buf, "%s: Cannot join the cgroup of the job step. errno=%d [%s]",
                             dprintf_command(), e, strerror(e));
      if (n > 0 && ::write(failureFd[1], buf, static_cast<size_t>(n)) < 0) {
      }
    }
    _exit(kind_ == CHECK_PRIV ? EXIT_NO_IDENTITY : 255);
  }
  switch (kind_) {
    case CHECK_PRIV:
      if (!switch_identity_) return;
      if (switchIdentity() != 0) _exit(EXIT_NO_IDENTITY);
      umask(umask_);
      return;
    case PROGRAM:
    case TASK:
    case PROLOG:
    case EPILOG:
    case UE_PROLOG:
    case UE_EPILOG:
      if (mgr_) mgr_->initChild(this);
      return;
    default:
      return;
  }
}

void StarterProcess::exec_failure() {
  if (kind_ == CHECK_PRIV) _exit(EXIT_NO_EXEC);
}

void StarterProcess::terminated() {
  if (mgr_) mgr_->processExited(this);
}

// ---- The user environment prolog ----

namespace {

const char* prologStepId() { return Starter::step_id.data() ? Starter::step_id.data() : ""; }

const char* skipBlank(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

const char* skipId(const char* p) {
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
  return p;
}

}  // namespace

PrologProcess::~PrologProcess() {
  delete read_;
  delete write_;
}

int PrologProcess::initPipe() {
  FileDesc* fds[2] = {nullptr, nullptr};
  const int rc = FileDesc::pipe(fds);
  if (rc != 0) return rc;
  read_ = fds[0];
  write_ = fds[1];
  fcntl(read_->fd(), F_SETFL, fcntl(read_->fd(), F_GETFL) | O_NONBLOCK);
  return 0;
}

void PrologProcess::closeWriteEnd() {
  delete write_;
  write_ = nullptr;
}

void PrologProcess::watch() {
  if (read_ && read_->fd() >= 0) read_->register_fd(&PrologProcess::pipeReady, this);
}

void PrologProcess::pipeReady(void* process) { static_cast<PrologProcess*>(process)->readPipe(); }

void PrologProcess::readPipe() {
  if (read_ == nullptr) return;
  char piece[BUFFER];
  const ssize_t n = ::read(read_->fd(), piece, sizeof piece - 1);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    watch();
    return;
  }
  if (n <= 0) {
    if (n < 0) {
      const int e = errno;
      dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", prologStepId(), e, strerror(e));
    }
    pipe_closed_ = true;
    delete read_;
    read_ = nullptr;
    if (exited_) StarterProcess::terminated();
    return;
  }
  take(piece, static_cast<size_t>(n));
  if (count_ > 0)
    dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", prologStepId(), count_,
             buffer_);
  watch();
}

void PrologProcess::take(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') {
      buffer_[count_] = '\0';
      if (!dropping_) command(buffer_);
      dropping_ = false;
      count_ = 0;
      continue;
    }
    if (dropping_) continue;
    if (count_ == BUFFER - 1) {
      buffer_[count_] = '\0';
      dprintfx(D_ALWAYS, "%s Command from user environment prolog longer than %d bytes dropped: %.64s\n",
               prologStepId(), BUFFER - 1, buffer_);
      dropping_ = true;
      count_ = 0;
      continue;
    }
    buffer_[count_++] = c;
  }
  buffer_[count_] = '\0';
}

void PrologProcess::command(const char* line) {
  dprintfx(D_FULLDEBUG, "%s Command from user environment prolog : %s\n", prologStepId(), line);
  if (strncmp(line, "env", 3) != 0) {
    dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", prologStepId(), line);
    return;
  }
  const char* id = skipBlank(skipId(line));
  const char* end = skipId(id);
  // An empty name is no assignment either.
  if (end == id || *end != '=') {
    dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", prologStepId(), line);
    return;
  }
  if (env_) env_->addUserVar(std::string(id), file_);
}

void PrologProcess::terminated() {
  exited_ = true;
  // Whatever it left in its process group would keep the pipe open and the step waiting.
  if (pid() > 0) ::kill(-pid(), SIGKILL);
  if (pipe_closed_) StarterProcess::terminated();
}
