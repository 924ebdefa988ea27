#pragma once
// One thread of a daemon held still where it calls a function, for the tests that must act
// while a message is between two daemons and no network fault can hold it back: gdb attached
// to the daemon in non-stop mode with a breakpoint on the function. The thread that reaches
// the breakpoint stays stopped until release(); every other thread of the daemon runs on (it
// answers its peers and takes its locks as it would), and the daemon may be killed meanwhile.
// gdb takes its commands from a socket: release() detaches it, and the thread carries on from
// the breakpoint as if nothing had happened. A test process that ends closes the socket, and
// gdb detaches then too.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"

namespace e2e {

class HeldAtBreakpoint {
 public:
  // gdb attached to pid, its breakpoint on function (a name gdb resolves in the daemon's
  // symbols); its output in out.
  HeldAtBreakpoint(pid_t pid, const std::string& function, const std::string& out) : out_(out) {
    const std::vector<std::string> args = {
        "gdb", "-nx", "-q",
        // Nothing is fetched from elsewhere for the symbols.
        "-iex", "set debuginfod enabled off", "-iex", "set non-stop on", "-iex", "set pagination off",
        "-iex", "set confirm off", "-iex", "set breakpoint pending off",
        // Should gdb itself fail, it says so and ends: no core of it left behind.
        "-iex", "maint set internal-error quit yes", "-iex", "maint set internal-error corefile no"};
    // A socket, not a pipe: a command to a gdb that has ended fails without a SIGPIPE.
    int in[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
    gdb_ = fork();
    if (gdb_ == 0) {
      FILE* f = freopen(out_.c_str(), "w", stdout);
      if (f == nullptr || dup2(fileno(stdout), 2) < 0 || dup2(in[0], 0) < 0) _exit(126);
      unsetenv("DEBUGINFOD_URLS");
      const size_t slash = out_.rfind('/');
      if (slash != std::string::npos && chdir(out_.substr(0, slash).c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("gdb", argv.data());
      _exit(127);
    }
    close(in[0]);
    commands_ = in[1];
    if (gdb_ < 0) return;
    // The daemon's own signals (a peer gone, a child ended) pass as they would without gdb.
    // Attached in the background, no thread is stopped: each runs on while gdb waits for the
    // next command.
    say("handle all nostop noprint pass\nattach " + std::to_string(pid) + " &\nbreak " + function +
        "\ncontinue -a &\n");
  }
  HeldAtBreakpoint(const HeldAtBreakpoint&) = delete;
  HeldAtBreakpoint& operator=(const HeldAtBreakpoint&) = delete;
  ~HeldAtBreakpoint() { release(); }

  // Whether the breakpoint is set and the daemon runs on, waiting up to seconds.
  bool armed(int seconds) {
    const auto ready = [&] { return has("Breakpoint 1 at ") && has("Continuing."); };
    return zqtest::within(seconds, [&] { return ready() || ended(); }) && ready();
  }
  // Whether gdb could not attach because this machine allows no tracing: the one reason to
  // skip a test that needs it.
  bool refused() const {
    return has("ptrace: Operation not permitted") || has("Could not attach to process");
  }
  // Whether a thread of the daemon has stopped at the breakpoint, waiting up to seconds.
  bool hit(int seconds) {
    return zqtest::within(seconds, [&] { return has("hit Breakpoint 1, ") || ended(); }) &&
           has("hit Breakpoint 1, ");
  }
  // gdb detaches (the held thread goes on) and ends, within 60 s; killed after that.
  void release() { end("detach\nquit\n"); }
  // The daemon killed (SIGKILL) by gdb, which then ends the same way.
  void killDaemon() { end("kill\nquit\n"); }
  std::string output() const { return zqtest::readFile(out_); }

 private:
  void end(const std::string& last) {
    if (commands_ >= 0) {
      say(last);
      close(commands_);
      commands_ = -1;
    }
    if (gdb_ <= 0) return;
    if (!zqtest::within(60, [&] { return ended(); })) {
      kill(gdb_, SIGKILL);
      waitpid(gdb_, nullptr, 0);
    }
    gdb_ = -1;
  }
  void say(const std::string& text) {
    if (commands_ >= 0 && send(commands_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      close(commands_);
      commands_ = -1;
    }
  }
  bool has(const std::string& text) const { return output().find(text) != std::string::npos; }
  bool ended() {
    if (gdb_ <= 0) return true;
    if (waitpid(gdb_, nullptr, WNOHANG) != gdb_) return false;
    gdb_ = -1;
    return true;
  }

  std::string out_;
  pid_t gdb_ = -1;
  int commands_ = -1;
};

}  // namespace e2e
