#include "platform/munge/MungeDaemon.h"

#include <fcntl.h>
#include <munge.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// munged is an outside process: readiness and exit are polled on the real clock.
void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

bool answers(const std::string& socket) {
  munge_ctx_t ctx = munge_ctx_create();
  if (ctx == nullptr) return false;
  bool ok = false;
  if (munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket.c_str()) == EMUNGE_SUCCESS) {
    char* cred = nullptr;
    ok = munge_encode(&cred, ctx, nullptr, 0) == EMUNGE_SUCCESS;
    free(cred);
  }
  munge_ctx_destroy(ctx);
  return ok;
}

}  // namespace

int MungeDaemon::makeKey(const std::string& path) {
  unsigned char key[128];
  size_t got = 0;
  while (got < sizeof key) {
    ssize_t n = getrandom(key + got, sizeof key - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
  ::close(fd);
  return ok ? 0 : -1;
}

MungeDaemon::MungeDaemon(const std::string& dir, const std::string& key_file)
    : dir_(dir), socket_(dir + "/munge.socket"), key_(key_file.empty() ? dir + "/munge.key" : key_file) {
  if (key_file.empty() && makeKey(key_) != 0) {
    error_ = "cannot write the key " + key_ + ": " + strerror(errno);
    return;
  }
  // Every transaction costs four credentials: more threads than munged's default keep the
  // proofs of a busy cluster from waiting on one another.
  std::vector<std::string> args = {"munged",
                                   "--foreground",
                                   "--force",
                                   "--num-threads=8",
                                   "--socket=" + socket_,
                                   "--key-file=" + key_,
                                   "--log-file=" + dir + "/munged.log",
                                   "--pid-file=" + dir + "/munged.pid",
                                   "--seed-file=" + dir + "/munged.seed"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = dir + "/munged.out";

  pid_ = fork();
  if (pid_ < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    return;
  }
  if (pid_ == 0) {
    // munged ends with the test that started it, even one that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv("/usr/sbin/munged", argv.data());
    execvp("munged", argv.data());
    _exit(127);
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (SteadyClock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "munged ended at start (see " + out + ")";
      return;
    }
    if (answers(socket_)) {
      ready_ = true;
      return;
    }
    pause_briefly();
  }
  error_ = "munged did not answer within 10 s (see " + out + ")";
  stop();
}

MungeDaemon::~MungeDaemon() { stop(); }

void MungeDaemon::stop() {
  ready_ = false;
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  int status;
  while (SteadyClock::now() < deadline) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    pause_briefly();
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}
