#include "starter/StarterProcess.h"

#include <grp.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "starter/JobMgr.h"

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
