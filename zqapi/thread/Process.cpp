#include "lib/thread/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Thread.h"
#include "zqapi/log/Debug.h"
#include "zqapi/thread/ThreadInternal.h"

namespace {

const size_t MAX_ARGS = 4096;
const int REPORT_LIMIT = 64 * 1024;

// Whether child pid has ended, without waiting: its wait status in st. An ECHILD means that
// someone else waited for it and took the status: the child is over, and its status is
// unknown (Process::STATUS_UNKNOWN), never a clean exit.
bool ended(pid_t pid, int& st, struct rusage& ru) {
  pid_t r;
  do {
    r = wait4(pid, &st, WNOHANG, &ru);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    dprintfx(D_ALWAYS, "Process %d was reaped elsewhere (%s): its exit status is unknown.\n",
             static_cast<int>(pid), strerror(errno));
    st = Process::STATUS_UNKNOWN;
    ru = {};
  }
  return true;
}

}  // namespace

// Never destroyed: the reaper may still use it while the process exits.
ProcessMgr* ProcessQueuedInterrupt::process_manager = new ProcessMgr;

// Children started here and not yet reaped. Forks happen under its lock, so a child is
// listed before anyone can try to reap it.
struct ProcessRegistry {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Process*> live;
  std::vector<pid_t> orphans;  // children whose Process is gone
  Process* delivering = nullptr;
  std::thread::id deliverer;
  bool deleted_while_delivering = false;

  // Caller holds m. The next ended child started here, or null.
  Process* reap_one() {
    for (auto it = orphans.begin(); it != orphans.end();) {
      int st;
      if (waitpid(*it, &st, WNOHANG) != 0)
        it = orphans.erase(it);
      else
        ++it;
    }
    for (auto it = live.begin(); it != live.end(); ++it) {
      Process* p = *it;
      int st;
      struct rusage ru {};
      if (!ended(p->pid_, st, ru)) continue;
      live.erase(it);
      std::lock_guard<std::mutex> g(p->m_);
      p->status_ = st;
      p->usage_ = ru;
      return p;
    }
    return nullptr;
  }
};

// Used by the reaper, which may still run while the process exits: never destroyed.
static ProcessRegistry& reg() {
  static ProcessRegistry* r = new ProcessRegistry;
  return *r;
}

int zq_linux_getrlimit64(int resource, struct rlimit64* lim) {
  if (resource < 0 || resource >= RLIM_NLIMITS || !lim) {
    errno = EINVAL;
    return -1;
  }
  return getrlimit64(static_cast<__rlimit_resource>(resource), lim);
}

int zq_linux_setrlimit64(int resource, const struct rlimit64* lim) {
  if (resource < 0 || resource >= RLIM_NLIMITS || !lim) {
    errno = EINVAL;
    return -1;
  }
  return setrlimit64(static_cast<__rlimit_resource>(resource), lim);
}

namespace {

// Closes every descriptor from lo up; async-signal-safe.
void close_from(int lo) {
  if (close_range(unsigned(lo), ~0U, 0) == 0) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    char buf[4096];
    bool closed_any = true;
    // Closing while reading the directory may skip entries: read it again until clean.
    while (closed_any) {
      closed_any = false;
      lseek(dir, 0, SEEK_SET);
      long n;
      while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
          auto* d = reinterpret_cast<struct dirent64*>(buf + off);
          off += d->d_reclen;
          int fd = 0;
          const char* s = d->d_name;
          if (*s < '0' || *s > '9') continue;
          for (; *s >= '0' && *s <= '9'; ++s) fd = fd * 10 + (*s - '0');
          if (fd >= lo && fd != dir) {
            ::close(fd);
            closed_any = true;
          }
        }
      }
    }
    ::close(dir);
    return;
  }
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lo; fd < max; ++fd) ::close(fd);
}

}  // namespace

Process::Process() = default;

Process::~Process() {
  std::unique_lock<std::mutex> lk(reg().m);
  if (reg().delivering == this) {
    if (reg().deliverer == std::this_thread::get_id()) {
      // Deleted from inside its own end delivery: the deliverer must not touch it again.
      reg().deleted_while_delivering = true;
    } else {
      reg().cv.wait(lk, [&] { return reg().delivering != this; });
    }
  }
  auto it = std::find(reg().live.begin(), reg().live.end(), this);
  if (it != reg().live.end()) {
    reg().live.erase(it);
    reg().orphans.push_back(pid_);
  }
}

void Process::execIt() {
  if (has_env_)
    execve(path_.c_str(), argv_ptrs_.data(), env_ptrs_.data());
  else
    execv(path_.c_str(), argv_ptrs_.data());
}

int Process::start(SynchronizationEvent* event, int nfds, FileDesc** fds, const char* path,
                   char* const argv[], char* const envp[]) {
  if (!path || !argv || nfds > 1024 || (nfds > 0 && !fds)) {
    errno = EINVAL;
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    if (pid_ > 0 && !exited_) {
      errno = EBUSY;  // one child per object at a time
      return -1;
    }
  }
  event_ = event;
  path_ = path;
  argv_.clear();
  for (size_t i = 0; argv[i]; ++i) {
    if (i >= MAX_ARGS) {
      errno = E2BIG;
      return -1;
    }
    argv_.push_back(argv[i]);
  }
  env_.clear();
  has_env_ = envp != nullptr;
  for (size_t i = 0; envp && envp[i]; ++i) {
    if (i >= MAX_ARGS) {
      errno = E2BIG;
      return -1;
    }
    env_.push_back(envp[i]);
  }
  // The child must not allocate: every array it uses is built here.
  argv_ptrs_.clear();
  for (auto& a : argv_) argv_ptrs_.push_back(a.data());
  argv_ptrs_.push_back(nullptr);
  env_ptrs_.clear();
  for (auto& e : env_) env_ptrs_.push_back(e.data());
  env_ptrs_.push_back(nullptr);
  nfds_ = nfds < 0 ? -1 : nfds;
  fds_.assign(nfds_ < 0 ? 0 : nfds_, -1);
  for (int i = 0; i < nfds_; ++i) fds_[i] = fds[i] ? fds[i]->fd() : -1;
  {
    std::lock_guard<std::mutex> g(m_);
    exited_ = false;
    status_ = 0;
  }
  ProcessMgr* mgr = ProcessQueuedInterrupt::process_manager;
  if (!mgr) {
    dprintfx(D_ALWAYS, "Process: no process manager; %s not started.\n", path);
    errno = EINVAL;
    return -1;
  }
  return mgr->spawn(this) == 0 ? pid_ : -1;
}

int Process::spawnl(SynchronizationEvent* event, int nfds, FileDesc** fds, const char* path,
                    const char* arg0, ...) {
  std::vector<char*> args;
  va_list ap;
  va_start(ap, arg0);
  for (const char* a = arg0; a; a = va_arg(ap, const char*)) {
    if (args.size() >= MAX_ARGS) {
      va_end(ap);
      errno = E2BIG;
      return -1;
    }
    args.push_back(const_cast<char*>(a));
  }
  va_end(ap);
  args.push_back(nullptr);
  return start(event, nfds, fds, path, args.data(), nullptr);
}

int Process::spawnv(SynchronizationEvent* event, int nfds, FileDesc** fds, const char* path,
                    char* const argv[]) {
  return start(event, nfds, fds, path, argv, nullptr);
}

int Process::spawnve(SynchronizationEvent* event, int nfds, FileDesc** fds, const char* path,
                     char* const argv[], char* const envp[]) {
  return start(event, nfds, fds, path, argv, envp ? envp : environ);
}

int Process::open(SynchronizationEvent* event, FileDesc* fds[3], const char* path,
                  char* const argv[]) {
  FileDesc* in[2] = {nullptr, nullptr};
  FileDesc* out[2] = {nullptr, nullptr};
  FileDesc* err[2] = {nullptr, nullptr};
  for (int i = 0; i < 3; ++i) fds[i] = nullptr;
  int rc = FileDesc::pipe(in);
  if (rc == 0) rc = FileDesc::pipe(out);
  if (rc == 0) rc = FileDesc::pipe(err);
  int saved = -rc;
  if (rc == 0) {
    FileDesc* child[3] = {in[0], out[1], err[1]};
    if (start(event, 3, child, path, argv, nullptr) < 0) {
      rc = -1;
      saved = errno;
    }
  }
  // The child's ends belong to the child now (or to nobody after a failure).
  delete in[0];
  delete out[1];
  delete err[1];
  if (rc != 0) {
    delete in[1];
    delete out[0];
    delete err[0];
    errno = saved;
    return -1;
  }
  fds[0] = in[1];
  fds[1] = out[0];
  fds[2] = err[0];
  return 0;
}

void Process::set_credentials(uid_t uid, gid_t gid, const char* user) {
  set_creds_ = true;
  identity_ = UserIdentity::of(uid, gid, user);
}

void Process::set_limit(int resource, rlim64_t soft, rlim64_t hard) {
  struct rlimit64 l;
  l.rlim_cur = soft;
  l.rlim_max = hard;
  limits_.push_back({resource, l});
}

void Process::set_up_fds() {
  if (nfds_ < 0) {
    if (keep_fd_ >= 3) {
      // Everything from 3 on but the one kept (close-on-exec: the program never sees it).
      for (int fd = 3; fd < keep_fd_; ++fd) ::close(fd);
      close_from(keep_fd_ + 1);
      return;
    }
    close_from(3);
    return;
  }
  int n = nfds_;
  int base = std::max(n, 3);
  // Move every source above the targets first, so no dup2 overwrites a later source.
  int moved[1024];
  for (int i = 0; i < n; ++i) {
    moved[i] = fds_[i] >= 0 ? fcntl(fds_[i], F_DUPFD_CLOEXEC, base) : -1;
    if (fds_[i] >= 0 && moved[i] < 0) _exit(126);  // never run with a descriptor missing
  }
  for (int i = 0; i < base; ++i) {
    if (i < n && moved[i] >= 0) {
      dup2(moved[i], i);
      continue;
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != i) {
      dup2(null, i);
      ::close(null);
    }
  }
  close_from(base);
}

void Process::run_child() {
  child_reset_signals();
  if (own_group_) setpgid(0, 0);
  initialize();
  set_up_fds();
  for (const Limit& l : limits_) {
    if (zq_linux_setrlimit64(l.resource, &l.lim) != 0) {
      init_failure();
      _exit(126);
    }
  }
  if (set_creds_ && identity_.take() != 0) {
    init_failure();
    _exit(126);
  }
  execIt();
  exec_failure();
  _exit(127);
}

int Process::kill(int sig) {
  std::lock_guard<std::mutex> g(reg().m);
  // Only a child still listed is unreaped, so its id cannot belong to another process yet.
  if (std::find(reg().live.begin(), reg().live.end(), this) == reg().live.end()) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(pid_, sig);
}

int Process::wait_for_child() {
  std::unique_lock<std::mutex> lk(m_);
  if (pid_ <= 0) return -1;
  cv_.wait(lk, [&] { return exited_; });
  return status_;
}

bool Process::reapSelf() {
  {
    std::lock_guard<std::mutex> g(reg().m);
    auto it = std::find(reg().live.begin(), reg().live.end(), this);
    if (it == reg().live.end()) return false;  // the reaper has it, or it was never started
    int st;
    struct rusage ru {};
    if (!ended(pid_, st, ru)) return false;
    reg().live.erase(it);
    std::lock_guard<std::mutex> pg(m_);
    status_ = st;
    usage_ = ru;
  }
  if (ProcessMgr* mgr = ProcessQueuedInterrupt::process_manager) mgr->post(this);
  std::lock_guard<std::mutex> pg(m_);
  exited_ = true;
  cv_.notify_all();
  return true;
}

int Process::wait_for_child(int64_t timeout_ms, bool* timed_out) {
  if (timed_out) *timed_out = false;
  const int64_t deadline = Clock::deadline_in(timeout_ms);
  // The caller may be the thread that the child handler's signals are handed to (a
  // single-threaded dispatcher waiting here): the child is also reaped here, in slices.
  for (bool killed = false;;) {
    {
      std::unique_lock<std::mutex> lk(m_);
      if (pid_ <= 0) return -1;
      const int64_t slice = std::min<int64_t>(Clock::deadline_in(REAP_SLICE_MS), killed ? INT64_MAX : deadline);
      if (Clock::current()->wait_until(lk, cv_, slice, [&] { return exited_; })) return status_;
    }
    if (reapSelf()) continue;
    if (!killed && Clock::current()->now_ms() >= deadline) {
      if (timed_out) *timed_out = true;
      if (own_group_) ::kill(-pid_, SIGKILL);
      kill(SIGKILL);
      killed = true;
    }
  }
}

int Process::wait_status() {
  std::lock_guard<std::mutex> g(m_);
  return status_;
}

struct rusage Process::resource_usage() {
  std::lock_guard<std::mutex> g(m_);
  return usage_;
}

int Process::has_exited() {
  std::lock_guard<std::mutex> g(m_);
  return exited_ ? 1 : 0;
}

int Process::reportStdErr(FileDesc* fd, const char* name, int flag, string& text) {
  if (!fd) return -1;
  string got;
  int total = 0;
  char buf[4096];
  int rc = 0;
  while (total < REPORT_LIMIT) {
    ssize_t n = fd->read(buf, std::min<size_t>(sizeof buf, REPORT_LIMIT - total));
    if (n == 0) break;
    if (n < 0) {
      if (errno != ETIMEDOUT) rc = -1;
      break;
    }
    got += string(buf, size_t(n));
    total += int(n);
  }
  text += got;
  if (flag == 0) {
    string rest = got;
    while (!rest.empty()) {
      int nl = rest.find("\n");
      string line = nl < 0 ? rest : rest.substr(0, nl);
      rest = nl < 0 ? string() : rest.substr(nl + 1);
      dprintfx(D_ALWAYS, "%s: %s\n", name ? name : "", line.data());
    }
  }
  return rc < 0 ? rc : total;
}

void Process::handle(int) {
  ProcessMgr* mgr = ProcessQueuedInterrupt::process_manager;
  for (;;) {
    Process* p;
    {
      std::lock_guard<std::mutex> g(reg().m);
      p = reg().reap_one();
      if (!p) return;
      reg().delivering = p;
      reg().deliverer = std::this_thread::get_id();
      reg().deleted_while_delivering = false;
    }
    if (mgr) mgr->post(p);
    {
      std::lock_guard<std::mutex> g(reg().m);
      if (!reg().deleted_while_delivering) {
        std::lock_guard<std::mutex> pg(p->m_);
        p->exited_ = true;
        p->cv_.notify_all();
      }
      reg().delivering = nullptr;
    }
    reg().cv.notify_all();
  }
}

void ProcessMgr::init() {
  if (__atomic_exchange_n(&initialized, 1, __ATOMIC_ACQ_REL) == 0)
    Thread::register_signal_handler(SIGCHLD, Process::handle);
}

int ProcessMgr::spawn(Process* p) {
  lock();
  int rc = fork(p);
  if (rc == 0) p->run_child();
  unlock();
  return rc < 0 ? -1 : 0;
}

int ProcessMgr::fork(Process* p) {
  std::lock_guard<std::mutex> g(reg().m);
  pid_t pid = ::fork();
  if (pid <= 0) return pid < 0 ? -1 : 0;
  p->pid_ = pid;
  reg().live.push_back(p);
  return pid;
}

void ProcessMgr::post(Process* p) {
  p->terminated();
  if (p->event_) p->event_->post_ready();
}
