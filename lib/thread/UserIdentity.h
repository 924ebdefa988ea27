#pragma once
// The one way a process of ours takes a user's identity to act on the user's behalf (the job,
// staging, clean-up, prologs and epilogs, helpers run as the user), and the one way a daemon
// does a small act as a user: in a child that takes the identity fully, never by changing its
// own effective ids (those are the whole process's, every thread's).
//
// A switch sets exactly the user's supplementary groups, then the real, effective and saved
// group id, then the real, effective and saved user id, reads each back, and then checks that
// root cannot be taken back (no uid or gid 0 can be set, no capability is left). A switch that
// fails at any stage leaves a process that must not act: its callers end it, or end the act,
// with an error. Nothing goes on as root.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

class UserIdentity {
 public:
  // Where a switch failed.
  enum Stage {
    NONE = 0,     // it did not fail
    TARGET = 1,   // no identity given, or one of root's (uid or gid 0)
    ROOT = 2,     // the process could not become root first (it needs real or saved uid 0)
    GROUPS = 3,   // the supplementary groups
    GROUP_ID = 4, // real, effective and saved group id
    USER_ID = 5,  // real, effective and saved user id
    REGAIN = 6,   // root (an id 0 or a capability) could still be taken back
  };

  UserIdentity() = default;
  // Exactly these supplementary groups (gid alone when the list is empty).
  UserIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups);
  // uid and gid with user's supplementary groups from the group database (gid alone when user
  // is null or unknown). Looks them up: call it before a fork, never in the child.
  static UserIdentity of(uid_t uid, gid_t gid, const char* user);

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::vector<gid_t>& groups() const { return groups_; }
  bool valid() const { return uid_ != static_cast<uid_t>(-1) && gid_ != static_cast<gid_t>(-1); }

  // Takes the identity for the whole calling process. Only async-signal-safe calls and no
  // allocation: made for a child between fork and exec (or a single-threaded program).
  // 0; or -1 with errno set and *failed (when given) naming the stage.
  int take(Stage* failed = nullptr) const;
  static const char* stageName(Stage stage);

 private:
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
  std::vector<gid_t> groups_;
  // Room to read the groups back in the child, made in the parent.
  mutable std::vector<gid_t> scratch_;
};

// What an act done as a user hands back besides its error number.
struct UserActOut {
  int fd = -1;    // one open descriptor, passed to the caller (who owns it then)
  int value = 0;       // any small result of the act's own
  int64_t number = 0;  // and a number (an id, a size)
};

// What an act done as a user came to.
struct UserActResult {
  int error = 0;                                    // the act's error number; 0 when it worked
  UserIdentity::Stage failed = UserIdentity::NONE;  // the switch failed here (error is its errno)
  bool timedOut = false;                            // the act took too long and was killed
  int fd = -1;                                      // the descriptor the act handed back, or -1
  int value = 0;                                    // the act's own results
  int64_t number = 0;
  bool ok() const { return error == 0 && failed == UserIdentity::NONE && !timedOut; }
};

// Runs act in a child of its own process group that has taken who (UserIdentity::take); when
// the switch fails the act does not run. act returns 0 or an error number and may fill out.
// The caller waits at most timeout_ms on the library's clock; past it the child's group is
// killed and the result says timedOut. The act runs in a forked child of a process that may
// have threads: it must make only async-signal-safe calls and allocate nothing.
UserActResult run_as_user(const UserIdentity& who, int64_t timeout_ms,
                          const std::function<int(UserActOut& out)>& act);
