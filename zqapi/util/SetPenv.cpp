/*
 * Builds a fresh environment from env and replaces the process with argv[0], which execve takes as
 * a path without a PATH search.
 */
#include "zqapi/util/SetPenv.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

int zqsetpenv(const char* user, int, char* const* env, char* const* argv) {
  if (user == nullptr || argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> entries;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    if (strcmp(*e, ZQ_USER_ENVIRONMENT) == 0) {
      passwd entry, *found = nullptr;
      std::vector<char> buf(16384);
      if (getpwnam_r(user, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        errno = ENOENT;
        return -1;
      }
      // The texts of entry live in buf, so they are copied into entries before buf goes out of
      // scope.
      entries.push_back(std::string("HOME=") + (entry.pw_dir ? entry.pw_dir : "/"));
      entries.push_back(std::string("USER=") + entry.pw_name);
      entries.push_back(std::string("LOGNAME=") + entry.pw_name);
      entries.push_back(std::string("SHELL=") +
                        (entry.pw_shell && *entry.pw_shell ? entry.pw_shell : "/bin/sh"));
      entries.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    } else if (strchr(*e, '=') != nullptr) {
      // Entries keep their order and duplicates stay; one without '=' is dropped silently.
      entries.push_back(*e);
    }
  }
  std::vector<char*> envp;
  // Pointers are taken only once entries is complete, because growing the vector can move the
  // strings' characters.
  for (std::string& s : entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  execve(argv[0], argv, envp.data());
  return -1;
}
