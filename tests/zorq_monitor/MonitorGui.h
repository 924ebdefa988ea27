#pragma once
// A private X server and one run of the graphical interface under it, driven through its
// test hook. Each fixture starts its own Xvfb on a free display (-displayfd) at a fixed screen
// size, a temporary directory with the configuration, a bin directory first on the search
// path, and the program with only its fallback resources. Everything is stopped when the
// object goes.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/HelperRun.h"

namespace zqtest {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Polls pred every 20 ms for at most seconds.
template <class Pred>
bool waitFor(double seconds, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class PrivateXvfb {
 public:
  PrivateXvfb(int width = 1024, int height = 900) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             screen.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string num;
    char c;
    // The server writes its display number once it accepts clients.
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~PrivateXvfb() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct GuiOptions {
  std::string config_extra;  // more lines of the configuration file
  std::string admin_extra;   // more stanzas of the administration file
  bool admin_file = true;
  std::vector<std::string> args;
  std::string program = "zorq_monitor/xzorq";
  std::string admins = "root";
  std::string scheduler = "BACKFILL";
  std::string config_file;  // a configuration of the test's own in place of the one made here
  uid_t uid = 0;            // the user the program runs as (root when 0)
  gid_t gid = 0;
};

class Gui {
 public:
  explicit Gui(const GuiOptions& o = {}) : opts_(o) {
    mkdir((dir_.path() + "/hook").c_str(), 0700);
    chmod((dir_.path() + "/hook").c_str(), 0700);
    mkdir((dir_.path() + "/bin").c_str(), 0755);
    mkdir((dir_.path() + "/app").c_str(), 0755);
    // The search path is the bin directory alone (a Java runtime elsewhere on the machine
    // must not change the menus); the tools' scripts find what they use there.
    for (const char* t : {"mv", "head", "tr", "seq", "sleep", "true", "cat"})
      if (symlink((std::string("/usr/bin/") + t).c_str(), (dir_ / ("bin/" + std::string(t))).c_str()) != 0) {
      }
    std::string cfg = "MACHINE_LIST = localhost\nCENTRAL_MANAGER_LIST = localhost\n"
                      "ZORQ_ADMIN = " + o.admins + "\nSCHEDULER_TYPE = " + o.scheduler +
                      "\nCOMM = " + dir_.path() + "\n";
    if (o.admin_file) cfg += "ADMIN_FILE = " + dir_.path() + "/Zorq_admin\n";
    spit(dir_ / "Zorq_config", cfg + o.config_extra);
    spit(dir_ / "Zorq_admin", "localhost: type = machine\n" + o.admin_extra);
    if (o.uid != 0) {
      // The user reaches its hook directory, and only that is its own.
      chmod(dir_.path().c_str(), 0755);
      if (chown((dir_.path() + "/hook").c_str(), o.uid, o.gid) != 0) {
      }
    }
  }
  ~Gui() { stop(); }

  const TempDir& dir() const { return dir_; }
  std::string hookPath() const { return dir_.path() + "/hook/s"; }

  // A program in the bin directory that the interface finds first.
  void addTool(const std::string& name, const std::string& script) {
    spit(dir_ / ("bin/" + name), script, 0755);
  }

  std::vector<std::string> environment() const {
    const std::string config = opts_.config_file.empty() ? dir_.path() + "/Zorq_config" : opts_.config_file;
    return {"DISPLAY=" + xvfb_.display(), "ZORQ_CONFIG=" + config,
            "ZQ_XZORQ_HOOK=" + hookPath(), "ASAN_OPTIONS=detect_leaks=0",
            "PATH=" + dir_.path() + "/bin", "XAPPLRESDIR=" + dir_.path() + "/app",
            "XUSERFILESEARCHPATH=" + dir_.path() + "/app/%N", "XENVIRONMENT=/dev/null",
            "HOME=" + dir_.path(), "-XFILESEARCHPATH", "-ZQ_CLUSTER_LIST"};
  }

  // Starts the program and waits until its hook answers; false when it ended first.
  bool start() {
    if (xvfb_.display().empty()) return false;
    out_ = dir_ / "out";
    err_ = dir_ / "err";
    ChildEnv env(environment());
    std::vector<std::string> words{opts_.program.substr(opts_.program.rfind('/') + 1)};
    words.insert(words.end(), opts_.args.begin(), opts_.args.end());
    std::vector<char*> argv = childArgv(words);
    const std::string program = builtProgram(opts_.program);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      if (chdir(dir_.path().c_str()) != 0) _exit(126);
      if (opts_.uid != 0 &&
          (setgroups(0, nullptr) != 0 || setgid(opts_.gid) != 0 || setuid(opts_.uid) != 0))
        _exit(125);
      execve(program.c_str(), argv.data(), env.envp());
      _exit(127);
    }
    setpgid(pid_, pid_);
    return waitFor(30, [&] {
      if (exited()) return true;
      return request("completions").size() > 0;
    }) && !exited();
  }

  // True once the program ended (its status kept).
  bool exited() {
    if (pid_ <= 0) return true;
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Waits at most seconds for the end; the exit status, or -2 when it still runs.
  int waitExit(double seconds) {
    if (!waitFor(seconds, [&] { return exited(); })) return -2;
    return status_;
  }
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  const std::string& display() const { return xvfb_.display(); }

  // One request over the hook; "" when it could not be made.
  std::string request(const std::string& line) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, hookPath().c_str(), sizeof a.sun_path - 1);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string l = line + "\n";
      if (write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size())) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    return reply;
  }
  std::string messages() const { return request("text"); }
  // Waits until the message area holds text.
  bool waitMessage(const std::string& text, double seconds = 10) const {
    return waitFor(seconds, [&] { return messages().find(text) != std::string::npos; });
  }

 private:
  GuiOptions opts_;
  TempDir dir_;
  PrivateXvfb xvfb_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

// Compares text with the golden file name (beside this test); ZQ_UPDATE_GOLDEN=1 rewrites it.
inline std::string goldenPath(const std::string& name) {
  return std::string(ZQ_MONITOR_GOLDEN_DIR) + "/" + name;
}
inline bool matchesGolden(const std::string& name, const std::string& text) {
  const char* update = getenv("ZQ_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") spit(goldenPath(name), text);
  return slurp(goldenPath(name)) == text;
}

}  // namespace zqtest
