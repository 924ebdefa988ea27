#pragma once
// What the whole-cluster tests over hosts in network namespaces share: each host's
// directories, the test users, the lines of the hosts' logs shown when a test fails, and the
// bounded stop of the hosts' masters.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonTest.h"

namespace e2e {

// The directories of one host under m: comm (open to the starters' users), log, spool,
// execute.
inline void makeHostDirs(const std::string& m) {
  ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
  for (const char* sub : {"/comm", "/log", "/spool", "/execute"}) ASSERT_EQ(mkdir((m + sub).c_str(), 0755), 0);
  ASSERT_EQ(chmod((m + "/comm").c_str(), 0777), 0);
  ASSERT_EQ(chmod((m + "/execute").c_str(), 0711), 0);
}

// A user of this machine for the test, made afresh (a leftover of an earlier run goes first).
inline void makeTestUser(const std::string& name) {
  zqtest::userDb("userdel", name);
  ASSERT_EQ(zqtest::userDb("useradd -M -N -s /bin/false", name), 0);
}

// The ids of user and a home directory of its own at dir/home, which the hosts' jobs share.
inline void makeHome(const std::string& user, const std::string& dir, uid_t& uid, gid_t& gid,
                     std::string& home) {
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  home = dir + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
}

// The lines of text that hold one of words, the last 6000 characters of them.
inline std::string linesHolding(const std::string& text, const std::vector<std::string>& words) {
  std::string out, line;
  std::istringstream in(text);
  while (std::getline(in, line))
    for (const std::string& w : words)
      if (line.find(w) != std::string::npos) {
        out += line + "\n";
        break;
      }
  return out.size() > 6000 ? "..." + out.substr(out.size() - 6000) : out;
}

// SIGTERM to each master, which stops its daemons; one that has not ended after 90 s is a
// failure and is killed.
inline void stopMasters(pid_t* masters, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    pid_t& p = masters[i];
    if (p <= 0) continue;
    kill(p, SIGTERM);
    if (!zqtest::within(90, [&] { return waitpid(p, nullptr, WNOHANG) == p; })) {
      ADD_FAILURE() << "a master did not end after SIGTERM";
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    p = -1;
  }
}

}  // namespace e2e
