// A stand-in for a daemon the master runs, for the master's tests. Its argument 0 names the
// kind; the environment variable ZQ_STANDIN_<name> selects what it does ("exit:N" ends at
// once with N, "hold" ends after SIGTERM only once
// <name>.release.<pid> exists, anything else runs
// until SIGTERM), and ZQ_STANDIN_DIR names a directory where
// it appends "start <pid>", "hup <pid>" and "term <pid>" lines to <name>.events. With the
// single argument -v it prints a version line and ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t hups = 0, terms = 0;

void note(const std::string& name, const char* what) {
  const char* dir = getenv("ZQ_STANDIN_DIR");
  if (dir == nullptr) return;
  std::string path = std::string(dir) + "/" + name + ".events";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string line = std::string(what) + " " + std::to_string(getpid()) + "\n";
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argc > 0 ? argv[0] : "standin";
  if (name.rfind('/') != std::string::npos) name = name.substr(name.rfind('/') + 1);
  if (argc == 2 && strcmp(argv[1], "-v") == 0) {
    printf("%s standin version\n", name.c_str());
    return 0;
  }
  // The signals are taken only inside sigsuspend, so none is lost between check and wait.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &old);
  signal(SIGHUP, [](int) { hups = hups + 1; });
  signal(SIGTERM, [](int) { terms = terms + 1; });
  note(name, "start");
  const char* mode = getenv(("ZQ_STANDIN_" + name).c_str());
  if (mode && strncmp(mode, "exit:", 5) == 0) return atoi(mode + 5);
  sigset_t wait = old;
  sigdelset(&wait, SIGHUP);
  sigdelset(&wait, SIGTERM);
  int seen = 0;
  while (!terms) {
    sigsuspend(&wait);
    while (seen < hups) {
      ++seen;
      note(name, "hup");
    }
  }
  note(name, "term");
  // "hold": the end waits until the test creates <name>.release.<pid> in ZQ_STANDIN_DIR.
  if (mode && strcmp(mode, "hold") == 0 && getenv("ZQ_STANDIN_DIR")) {
    const std::string release = std::string(getenv("ZQ_STANDIN_DIR")) + "/" + name + ".release." +
                                std::to_string(getpid());
    while (access(release.c_str(), F_OK) != 0) usleep(20000);
  }
  return 0;
}
