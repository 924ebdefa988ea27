// The main of every test program. It first splits into a guardian and the test program: the
// guardian is the subreaper of everything the test program starts, so that a daemon whose
// parent went (a master killed, a test that crashed or was killed at its time-out) is adopted
// by it; when the test program has ended in any way, the guardian ends every process still
// below it and removes the directories, network namespaces, users and groups the test named
// (Cleanup.h).
// What it had to end or remove is reported on standard error and, when ZQ_TEST_LEAKS names a
// file, appended there, so that the suite can fail on it. The guardian ends as the test
// program did (its exit status, or its signal). With ZQ_TEST_DEADLINE_S set (the suite sets it
// a little below ctest's time-out, whose kill would leave no guardian to clean up), a test
// program still running after that many seconds is killed by the guardian, which cleans up
// and fails. Its list of what to remove is named after the run (ZQ_TEST_RUN), so that the
// suite finds it even when the guardian itself was killed.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/BuildTree.h"
#include "tests/support/Cleanup.h"

namespace {

volatile pid_t g_child = -1;
volatile sig_atomic_t g_timed_out = 0;

void forward(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

std::string commandOf(int pid) {
  std::string text = zqtest::readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "(gone)" : text;
}

void reapAdopted() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Runs argv's program and waits for it (bounded); its output goes to /dev/null.
void run(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return;
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    pause_ms(50);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Ends what is still below this process; what had to be ended, one line each.
std::vector<std::string> endDescendants() {
  std::vector<std::string> ended;
  // A moment for processes that are ending on their own (a daemon told to stop just now).
  for (int i = 0; i < 100 && !zqtest::descendantsOf(getpid()).empty(); ++i) {
    reapAdopted();
    pause_ms(50);
  }
  for (int round = 0; round < 200; ++round) {
    reapAdopted();
    const std::vector<int> left = zqtest::descendantsOf(getpid());
    if (left.empty()) break;
    for (int pid : left) {
      if (round == 0) ended.push_back("process " + std::to_string(pid) + ": " + commandOf(pid));
      kill(pid, SIGKILL);
    }
    pause_ms(50);
  }
  reapAdopted();
  return ended;
}

// A user or group name as the tests make them, never an option or a path.
bool plainName(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Removes what the test named and did not remove itself.
std::vector<std::string> removeNamed(const std::string& list) {
  std::vector<std::string> removed;
  std::ifstream in(list);
  for (std::string kind, what; in >> kind && std::getline(in >> std::ws, what);) {
    struct stat st{};
    if (kind == "dir" && what.rfind("/tmp/", 0) == 0 && what.find("/../") == std::string::npos &&
        lstat(what.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      run({"rm", "-rf", "--", what});
      removed.push_back("directory " + what);
    } else if (kind == "netns" && what.find('/') == std::string::npos &&
               lstat(("/run/netns/" + what).c_str(), &st) == 0) {
      run({"ip", "netns", "delete", what});
      removed.push_back("network namespace " + what);
    } else if (kind == "user" && plainName(what) && getpwnam(what.c_str()) != nullptr) {
      run({"userdel", what});
      removed.push_back("user " + what);
    } else if (kind == "group" && plainName(what) && getgrnam(what.c_str()) != nullptr) {
      run({"groupdel", what});
      removed.push_back("group " + what);
    }
  }
  return removed;
}

// Splits into the guardian and the test program; returns in the test program only.
void guard(int argc, char** argv) {
  const char* run = getenv("ZQ_TEST_RUN");
  std::string pattern = std::string("/tmp/zq_guard_") + (run && *run ? std::string(run) + "_" : "") + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  char* list = name.data();
  const int fd = mkstemp(list);
  if (fd < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    if (fd >= 0) {
      close(fd);
      unlink(list);
    }
    return;  // unguarded, as before
  }
  close(fd);
  setenv("ZQ_TEST_GUARDED", "1", 1);
  setenv("ZQ_TEST_CLEANUP", list, 1);
  fflush(nullptr);
  const pid_t guardian = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // The test program does not outlive its guardian.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guardian) _exit(1);
    return;
  }
  if (child < 0) {
    unlink(list);
    return;
  }
  g_child = child;
  struct sigaction sa{};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);

  const char* limit = getenv("ZQ_TEST_DEADLINE_S");
  const long deadline_s = limit ? atol(limit) : 0;
  if (deadline_s > 0) alarm(static_cast<unsigned>(deadline_s));
  struct sigaction timeout{};
  timeout.sa_handler = [](int) {
    g_timed_out = 1;
    if (g_child > 0) kill(g_child, SIGKILL);
  };
  sigemptyset(&timeout.sa_mask);
  sigaction(SIGALRM, &timeout, nullptr);
  int status = 0;
  for (;;) {
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid == child) break;
    if (pid < 0 && errno != EINTR) {
      status = 1 << 8;
      break;
    }
  }
  alarm(0);
  const bool timedOut = g_timed_out != 0;
  std::vector<std::string> left = endDescendants();
  for (const std::string& r : removeNamed(list)) left.push_back(r);
  unlink(list);

  std::string program;
  for (int i = 0; i < argc; ++i) program += std::string(i ? " " : "") + argv[i];
  if (timedOut)
    fprintf(stderr, "%s: still running after %ld seconds: killed\n", program.c_str(), deadline_s);
  else if (WIFSIGNALED(status))
    fprintf(stderr, "%s: ended by signal %d (%s)\n", program.c_str(), WTERMSIG(status),
            strsignal(WTERMSIG(status)));
  if (timedOut) left.push_back("the test program itself, at its deadline");
  if (!left.empty()) {
    std::string text = program + ": left behind, now ended or removed:\n";
    for (const std::string& l : left) text += "  " + l + "\n";
    fputs(text.c_str(), stderr);
    if (const char* leaks = getenv("ZQ_TEST_LEAKS"); leaks && *leaks)
      std::ofstream(leaks, std::ios::app) << text;
  }
  fflush(nullptr);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    _exit(128 + WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // ctest names the build tree whose programs the tests run; a binary run by hand finds it
  // above itself, so that every test (and what it starts) sees the same tree either way.
  if (const char* set = getenv("ZQ_TEST_BINARY_DIR"); set == nullptr || set[0] == '\0') {
    const std::string tree = zqtest::buildTreeAboveBinary();
    if (!tree.empty()) setenv("ZQ_TEST_BINARY_DIR", tree.c_str(), 1);
  }
  if (getenv("ZQ_TEST_GUARDED") == nullptr) guard(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
