#pragma once
// Display :0 for the keyboard idle daemon's tests, private to the test program: an Xvfb server,
// and input made with xdotool.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include "tests/helpers/HelperRun.h"
#include "tests/support/DaemonTest.h"

// Last: Xlib's macros must not reach the library's headers.
#include <X11/Xlib.h>

namespace zqtest {

// Display :0, its socket and its lock file are names every program on the machine shares:
// another test run's server would be taken for this one's (its input seen here, its end
// this display's end). So the test program, before main, takes a network namespace of its
// own (the server's abstract socket), with loopback up, and a private socket directory
// /tmp/.X11-unix; the server runs without its lock file in /tmp. The rest of /tmp stays the
// machine's: the build tree and the tests' directories may be there. The server, the daemons
// and xdotool, its children, share them. Without the rights to do so it runs as before.
inline bool makeDisplayPrivate() {
  if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  mkdir("/tmp/.X11-unix", 01777);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq r{};
  strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &r) == 0);
  close(fd);
  return up;
}
inline const bool kPrivateDisplay = makeDisplayPrivate();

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
      if (kPrivateDisplay)
        execlp("Xvfb", "Xvfb", ":0", "-nolock", "-nolisten", "tcp", "-screen", "0", "320x240x24",
               nullptr);
      else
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
