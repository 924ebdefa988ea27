#include "lib/thread/UserIdentity.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/thread/Clock.h"
#include "zqapi/thread/ThreadInternal.h"

namespace {

// More groups than the kernel ever takes are no list of ours.
constexpr size_t kMaxGroups = 65536;

bool contains(const gid_t* list, size_t n, gid_t g) {
  for (size_t i = 0; i < n; ++i)
    if (list[i] == g) return true;
  return false;
}

int fail(UserIdentity::Stage stage, UserIdentity::Stage* failed, int error) {
  if (failed) *failed = stage;
  errno = error ? error : EPERM;
  return -1;
}

// True when the process holds any capability at all (a kept capability gives root back).
bool holdsCapabilities() {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return true;  // unknown is not safe
  for (const auto& d : data)
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return true;
  return false;
}

}  // namespace

UserIdentity::UserIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups)
    : uid_(uid), gid_(gid), groups_(std::move(groups)) {
  if (groups_.empty()) groups_.push_back(gid);
  scratch_.resize(groups_.size() + 1);
}

UserIdentity UserIdentity::of(uid_t uid, gid_t gid, const char* user) {
  std::vector<gid_t> groups(1, gid);
  if (user != nullptr && *user != '\0') {
    int n = 32;
    for (int tries = 0; tries < 8; ++tries) {
      groups.resize(static_cast<size_t>(n));
      int want = n;
      if (getgrouplist(user, gid, groups.data(), &want) >= 0) {
        groups.resize(static_cast<size_t>(want));
        break;
      }
      n = std::min(std::max(want, n * 2), static_cast<int>(kMaxGroups));
      groups.assign(1, gid);
    }
  }
  return UserIdentity(uid, gid, std::move(groups));
}

const char* UserIdentity::stageName(Stage stage) {
  switch (stage) {
    case NONE: return "none";
    case TARGET: return "target identity";
    case ROOT: return "root";
    case GROUPS: return "supplementary groups";
    case GROUP_ID: return "group id";
    case USER_ID: return "user id";
    case REGAIN: return "root could be taken back";
  }
  return "?";
}

int UserIdentity::take(Stage* failed) const {
  if (failed) *failed = NONE;
  if (!valid() || uid_ == 0 || gid_ == 0 || groups_.size() > kMaxGroups ||
      scratch_.size() < groups_.size() + 1)
    return fail(TARGET, failed, EPERM);
  // The ids below can only be set with root's privilege; a process whose real or saved uid
  // is root takes it back first.
  if (geteuid() != 0 && seteuid(0) != 0) return fail(ROOT, failed, errno);

  if (setgroups(groups_.size(), groups_.data()) != 0) return fail(GROUPS, failed, errno);
  const int n = getgroups(static_cast<int>(scratch_.size()), scratch_.data());
  if (n < 0 || static_cast<size_t>(n) != groups_.size()) return fail(GROUPS, failed, EPERM);
  for (int i = 0; i < n; ++i)
    if (!contains(groups_.data(), groups_.size(), scratch_[static_cast<size_t>(i)]) ||
        !contains(scratch_.data(), static_cast<size_t>(n), groups_[static_cast<size_t>(i)]))
      return fail(GROUPS, failed, EPERM);

  if (setresgid(gid_, gid_, gid_) != 0) return fail(GROUP_ID, failed, errno);
  gid_t rg, eg, sg;
  if (getresgid(&rg, &eg, &sg) != 0 || rg != gid_ || eg != gid_ || sg != gid_)
    return fail(GROUP_ID, failed, EPERM);

  if (setresuid(uid_, uid_, uid_) != 0) return fail(USER_ID, failed, errno);
  uid_t ru, eu, su;
  if (getresuid(&ru, &eu, &su) != 0 || ru != uid_ || eu != uid_ || su != uid_)
    return fail(USER_ID, failed, EPERM);

  // Each of these must be refused now; one that is not has made this process root again,
  // and it must not act.
  if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0 || setegid(0) == 0 ||
      holdsCapabilities())
    return fail(REGAIN, failed, EPERM);
  return 0;
}

namespace {

struct Report {
  int error;
  int stage;
  int value;
  int64_t number;
};

// Sends the report (and fd, when there is one) over the socket; async-signal-safe.
void sendReport(int sock, const Report& r, int fd) {
  struct iovec iov = {const_cast<Report*>(&r), sizeof r};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Reads the child's report; false when none came whole.
bool readReport(int sock, Report& r, int& fd) {
  struct iovec iov = {&r, sizeof r};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
      memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return n == static_cast<ssize_t>(sizeof r);
}

void reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A killed child that does not end (stuck in the kernel) is not waited for beyond a bound:
// it is left behind rather than holding the caller.
constexpr int64_t kKilledChildWaitMs = 5000;

void reapKilled(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    const int ended = Clock::current()->poll(&p, 1, Clock::deadline_in(kKilledChildWaitMs));
    close(pidfd);
    if (ended <= 0) return;
  }
  reap(pid);
}

}  // namespace

UserActResult run_as_user(const UserIdentity& who, int64_t timeout_ms,
                          const std::function<int(UserActOut& out)>& act) {
  UserActResult result;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    result.error = errno;
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.error = errno;
    close(sv[0]);
    close(sv[1]);
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent may have other threads.
    close(sv[0]);
    child_reset_signals();
    setpgid(0, 0);
    Report r = {0, UserIdentity::NONE, 0, 0};
    UserIdentity::Stage stage = UserIdentity::NONE;
    UserActOut out;
    if (who.take(&stage) != 0) {
      r.error = errno ? errno : EPERM;
      r.stage = stage;
    } else {
      r.error = act(out);
      r.value = out.value;
      r.number = out.number;
    }
    sendReport(sv[1], r, r.stage == UserIdentity::NONE ? out.fd : -1);
    _exit(0);
  }
  close(sv[1]);
  // The group is the child's own from its start on, also when it has not got that far yet.
  setpgid(pid, pid);
  struct pollfd p = {sv[0], POLLIN, 0};
  const int ready = Clock::current()->poll(&p, 1, Clock::deadline_in(timeout_ms));
  Report r = {EIO, UserIdentity::NONE, 0, 0};
  int fd = -1;
  if (ready <= 0) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    result.timedOut = true;
    result.error = ready < 0 ? errno : ETIMEDOUT;
  } else if (!readReport(sv[0], r, fd)) {
    if (fd >= 0) close(fd);
    result.error = EIO;
  } else {
    result.error = r.error;
    result.failed = static_cast<UserIdentity::Stage>(r.stage);
    result.value = r.value;
    result.number = r.number;
    result.fd = fd;
  }
  close(sv[0]);
  if (result.timedOut)
    reapKilled(pid);
  else
    reap(pid);
  return result;
}
