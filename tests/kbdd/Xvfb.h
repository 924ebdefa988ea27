#pragma once
// Display :0 for the keyboard idle daemon's tests: an Xvfb server, and input made with xdotool.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/helpers/HelperRun.h"
#include "tests/support/DaemonTest.h"

// Last: Xlib's macros must not reach the library's headers.
#include <X11/Xlib.h>

namespace zqtest {

// An X server on display :0 for the test, stopped when the object goes.
class Xvfb {
 public:
  Xvfb() { start(); }
  ~Xvfb() { stop(); }
  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", ":0", "-nolisten", "tcp", "-screen", "0", "320x240x24", nullptr);
      _exit(127);
    }
    // Ready once a client can connect.
    return within(20, [] {
      Display* d = XOpenDisplay(":0");
      if (d) XCloseDisplay(d);
      return d != nullptr;
    });
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Input through the XTEST extension, as a user's mouse would make it.
  static bool input(int x) {
    auto r = zqtest::runProgram("/usr/bin/xdotool", {"mousemove", std::to_string(x), "17"},
                                {"DISPLAY=:0"});
    return r.status == 0;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace zqtest
