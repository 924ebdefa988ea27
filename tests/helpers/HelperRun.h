#pragma once
// Runs a built helper program of this tree and collects its exit status and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ChildEnv.h"

namespace zqtest {

// Whether anything (a link too) stands at p; the owner of what stands there (-1: nothing).
inline bool pathExists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
inline uid_t pathOwner(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The path of a built program, relative to the build tree ("helpers/zqcheckpriv").
inline std::string builtProgram(const std::string& relative) {
  const char* dir = getenv("ZQ_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

struct RunResult {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out, err;
};

// Runs program with args (argv[0] is argv0, else the program path), each "NAME=value" of env
// added to the environment and each "-NAME" removed from it; stdin is /dev/null. A program
// whose output stays silent and open for quiet_s seconds is killed with what it started
// (status -1).
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {},
                            const std::string& argv0 = "", int quiet_s = 60) {
  RunResult r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  ChildEnv childEnv(env);
  std::vector<std::string> words{argv0.empty() ? program : argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = childArgv(words);
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own, so that a run that hangs is ended whole.
    setpgid(0, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execve(program.c_str(), argv.data(), childEnv.envp());
    _exit(127);
  }
  setpgid(pid, pid);
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0 && poll(fds, 2, quiet_s * 1000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (open_fds > 0) kill(-pid, SIGKILL);
  int ws = 0;
  if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

// A temporary directory removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zqhelpers.XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zqtest
