/*
 * Runs the two sides of a step's child process: the child joins the step's cgroup and is prepared
 * before its program starts, and the starter is told when it has ended. A failed join or program
 * start can be reported as text through failureFd before the child leaves with _exit. For the user
 * environment prolog the starter also reads a pipe on the dispatcher, cuts the text into lines and
 * adds valid env lines to the environment. That prolog counts as finished only when it has exited
 * and its pipe has closed, in whichever order the two happen.
 */
#include "starter/StarterProcess.h"

#include <fcntl.h>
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
  setIdentity(UserIdentity::of(uid, gid, user));
  umask_ = umask_value;
}

// Without switch_identity_ this fails with EPERM, so a child never goes on under the starter's own
// identity by oversight. failed_stage_ tells where the change stopped.
int StarterProcess::switchIdentity() {
  if (!switch_identity_) {
    failed_stage_ = UserIdentity::TARGET;
    errno = EPERM;
    return -1;
  }
  return identity_.take(&failed_stage_);
}

// The last match wins. The check for '=' right after the name keeps "PATH" from matching
// "PATHX=/b". The result points into the environment itself and is no copy.
const char* StarterProcess::environmentValue(const char* name) const {
  const size_t n = strlen(name);
  const char* found = nullptr;
  char* const* env = spawn_envp();
  for (size_t i = 0; env && env[i]; ++i)
    if (strncmp(env[i], name, n) == 0 && env[i][n] == '=') found = env[i] + n + 1;
  return found;
}

StarterProcess::~StarterProcess() {
  for (int& fd : failureFd)
    if (fd >= 0) ::close(fd);
}

// Runs in the child before its program is executed, so failures end in _exit and not in a return.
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
      // A group of its own, so that an order or its deadline reaches whatever it waits in.
      setpgid(0, 0);
      // The identity changes only after the cgroup was joined, and the umask is set last. The
      // separate exit code lets the starter tell this failure from a failed exec.
      if (switchIdentity() != 0) _exit(EXIT_NO_IDENTITY);
      umask(umask_);
      return;
    case PROGRAM:
    case TASK:
    case PROLOG:
    case EPILOG:
    case UE_PROLOG:
    case UE_EPILOG:
    case KIND_7:
    case KIND_8:
    case KIND_9:
    case KIND_10:
    case KIND_11:
      if (mgr_) mgr_->initChild(this);
      return;
    default:
      return;
  }
}

// Reached in the child when exec has returned, with errno still telling why. Kinds other than
// these three return without a report.
void StarterProcess::exec_failure() {
  if (kind_ == CHECK_PRIV) _exit(EXIT_NO_EXEC);
  if (kind_ == PROGRAM || kind_ == TASK)
    execFailed(errno, shell_.empty() ? std::string(program_.data() ? program_.data() : "") : shell_);
}

void StarterProcess::execFailed(int error, const std::string& failing) {
  char buf[1536];
  int n = snprintf(buf, sizeof buf, "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s",
                   dprintf_command(), "program", static_cast<long>(error), strerror(error),
                   command_line_.empty() ? failing.c_str() : command_line_.c_str());
  struct stat st;
  // Tells a missing program from one that exists but cannot run: a script whose interpreter is
  // missing also fails with ENOENT, yet its stat succeeds and nothing is added.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && stat(failing.c_str(), &st) != 0) {
    const int e = errno;
    snprintf(buf + n, sizeof buf - static_cast<size_t>(n),
             "\nstat check of command \"%s\" returned errno=%ld [%s]", failing.c_str(),
             static_cast<long>(e), strerror(e));
  }
  const size_t len = strlen(buf);
  ssize_t w = ::write(2, buf, len);
  w = ::write(2, "\n", 1);
  if (failureFd[1] >= 0) w = ::write(failureFd[1], buf, len);
  (void)w;
  // Unlike exit, this does not flush output buffers copied from the starter, which would otherwise
  // be written twice.
  _exit(255);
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

PipedProcess::~PipedProcess() {
  delete read_;
  delete write_;
}

int PipedProcess::initPipe() {
  FileDesc* fds[2] = {nullptr, nullptr};
  const int rc = FileDesc::pipe(fds);
  if (rc != 0) return rc;
  read_ = fds[0];
  write_ = fds[1];
  // Only the read end is non-blocking, so the dispatcher never hangs on it; the prolog's writes
  // still block on a full pipe.
  fcntl(read_->fd(), F_SETFL, fcntl(read_->fd(), F_GETFL) | O_NONBLOCK);
  return 0;
}

// The starter has to drop its own write end once the child runs, or the read end would never see
// the end of the pipe.
void PipedProcess::closeWriteEnd() {
  delete write_;
  write_ = nullptr;
}

void PipedProcess::closeReadEnd() {
  delete read_;
  read_ = nullptr;
}

void PipedProcess::watch() {
  if (read_ && read_->fd() >= 0) read_->register_fd(&PipedProcess::pipeReady, this);
}

void PipedProcess::pipeReady(void* process) { static_cast<PipedProcess*>(process)->readPipe(); }

// Does one read per call and then watches again, so a talkative prolog cannot hold the dispatcher.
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
    closeReadEnd();
    // The base version is called by name: the prolog has already been marked as exited, and its
    // process group already killed.
    if (exited_) StarterProcess::terminated();
    return;
  }
  take(piece, static_cast<size_t>(n));
  if (count_ > 0)
    dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", prologStepId(), count_,
             buffer_);
  watch();
}

// count_ and dropping_ carry over between reads, so a line may arrive in parts. "env A=1\nenv B"
// runs "env A=1" and keeps the 5 characters "env B" for the next read.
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
      // The rest of the overlong line is skipped up to its newline, so its tail is not taken for a
      // command.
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
  // For "env FOO=a b", id points at "FOO" and end at the '='. The whole "FOO=a b" is passed on,
  // blanks in the value included.
  const char* id = skipBlank(skipId(line));
  const char* end = skipId(id);
  // An empty name is no assignment either.
  if (end == id || *end != '=') {
    dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", prologStepId(), line);
    return;
  }
  if (env_) env_->addUserVar(std::string(id), file_);
}

// The pid must be positive, as a kill with 0 would hit the starter's own process group. If the
// pipe is still open, readPipe finishes the process later, so lines left in the pipe are still
// read.
void PrologProcess::terminated() {
  exited_ = true;
  // Whatever it left in its process group would keep the pipe open and the step waiting.
  if (pid() > 0) ::kill(-pid(), SIGKILL);
  if (pipe_closed_) StarterProcess::terminated();
}
