#include "schedd/cluster/ZqqsProcess.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Process.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace zqqs {

using remotesubmit::catalogued;

namespace {

// The tool as the user: the user's ids, groups and a small environment of the user's own,
// with the configuration this daemon reads.
class ZqqProcess : public Process {
 public:
  ZqqProcess(const passwd& pw) {
    set_credentials(pw.pw_uid, pw.pw_gid, pw.pw_name);
    set_own_group();
    env_.push_back(std::string("HOME=") + pw.pw_dir);
    env_.push_back(std::string("USER=") + pw.pw_name);
    env_.push_back(std::string("LOGNAME=") + pw.pw_name);
    env_.push_back("PATH=/usr/bin:/bin");
    if (const char* config = getenv("ZORQ_CONFIG")) env_.push_back(std::string("ZORQ_CONFIG=") + config);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  void execIt() override { execve(spawn_path(), spawn_argv(), envp_.data()); }

 private:
  std::vector<std::string> env_;
  std::vector<char*> envp_;
};

bool digits(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

string commandLine(const string& path, const SimpleVector<string>& steps, const SimpleVector<string>& jobs) {
  string text = path + " -s ";
  for (int i = 0; i < steps.size(); ++i) text += steps[i] + " ";
  for (int i = 0; i < jobs.size(); ++i) text += jobs[i] + " ";
  return text;
}

}  // namespace

int isStepOrJobId(const string& text) {
  const std::string s(text.data(), static_cast<size_t>(text.length()));
  if (s.empty() || s.size() > 300 || !isalnum(static_cast<unsigned char>(s[0]))) return 0;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return 0;
  // host.job or host.job.step: the last one or two parts are numbers, a host part remains.
  const size_t last = s.rfind('.');
  if (last == std::string::npos || last == 0 || !digits(s.substr(last + 1))) return 0;
  return 1;
}

int zqqsProcess(const SimpleVector<string>& steps, const SimpleVector<string>& jobs, const string& user,
                const string& cluster, string& output, const string& binDir, int seconds) {
  static const char* const fn = "zqqsProcess";
  string bin = binDir;
  if (bin.length() == 0 && ZqConfig::local_machine) bin = ZqConfig::local_machine->get_text("BIN");
  const string path = bin + "/zqq";
  const string line = commandLine(path, steps, jobs);
  dprintfx(D_MUSTER, "(VERIDO) zqqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n",
           cluster.data(), line.data());
  for (const SimpleVector<string>* list : {&steps, &jobs})
    for (int i = 0; i < list->size(); ++i)
      if (!isStepOrJobId((*list)[i])) {
        const string text = catalogued(56, 8,
                                       "%1$s2539-833 The ArgList creation returned the error %2$d while creating "
                                       "the argument list to process the remote zqq command: %3$s. The zqq -s "
                                       "command failed for the remote node in cluster %4$s.\n",
                                       "zqq: ", static_cast<int>(NOT_AN_ID), line.data(), cluster.data());
        dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, text.data());
        output += text;
        return NOT_AN_ID;
      }
  for (int mode : {F_OK, R_OK, X_OK})
    if (access(path.data(), mode) != 0) {
      const int err = errno;
      char buf[128] = "";
      const char* why = strerror_r(err, buf, sizeof buf);
      const string text = catalogued(56, 9,
                                     "%1$s2539-834 The Schedd cannot access the Zorqen zqq binary %2$s. The zqq "
                                     "-s command failed for the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
                                     "", path.data(), cluster.data(), err, why);
      dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, text.data());
      output += text;
      return -1;
    }
  const string failed = catalogued(56, 10,
                                   "%1$s2539-835 %2$s was requested on cluster %3$s, but an error occurred "
                                   "invoking the zqq binary.\n",
                                   "", line.data(), cluster.data());
  // Never as root: the request speaks for a user of this cluster.
  passwd pw, *found = nullptr;
  std::vector<char> pwbuf(16384);
  if (getpwnam_r(user.data(), &pw, pwbuf.data(), pwbuf.size(), &found) != 0 || found == nullptr ||
      pw.pw_uid == 0) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s is no user to run zqq as. %s", fn, user.data(), failed.data());
    output += failed;
    return 1;
  }
  std::vector<std::string> args{path.data(), "-s"};
  for (const SimpleVector<string>* list : {&steps, &jobs})
    for (int i = 0; i < list->size(); ++i) args.emplace_back((*list)[i].data());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ZqqProcess p(pw);
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  dprintfx(D_MUSTER, "(VERIDO) zqqsProcess: Invoking zqq as a child process: %s\n", line.data());
  if (p.open(nullptr, fds, path.data(), argv.data()) != 0) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, failed.data());
    output += failed;
    return 1;
  }
  delete fds[0];
  fds[0] = nullptr;
  const int64_t deadline = Clock::current()->now_ms() + int64_t(seconds > 0 ? seconds : SECONDS) * 1000;
  // Both pipes are read as they fill: a child that fills one while the other is read would
  // hang both ends.
  std::string got;
  int open = 2;
  bool cut = false;
  while (open > 0 && !cut) {
    const int64_t left = deadline - Clock::current()->now_ms();
    if (left <= 0) {
      cut = true;
      break;
    }
    pollfd pf[2];
    int n = 0;
    FileDesc* which[2];
    for (int i = 1; i <= 2; ++i)
      if (fds[i]) {
        pf[n] = pollfd{fds[i]->fd(), POLLIN, 0};
        which[n++] = fds[i];
      }
    const int ready = poll(pf, n, static_cast<int>(left > 1000 ? 1000 : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < n && !cut; ++i) {
      if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t r = ::read(which[i]->fd(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        for (int k = 1; k <= 2; ++k)
          if (fds[k] == which[i]) {
            delete fds[k];
            fds[k] = nullptr;
          }
        --open;
        continue;
      }
      const size_t room = size_t(MAX_OUTPUT) - got.size();
      got.append(buf, std::min(room, size_t(r)));
      if (got.size() >= size_t(MAX_OUTPUT)) cut = true;
    }
  }
  for (int k = 1; k <= 2; ++k) delete fds[k];
  bool timedOut = false;
  // Cut short: the tool and whatever it started end now.
  const int status = p.wait_for_child(cut ? 0 : std::max<int64_t>(deadline - Clock::current()->now_ms(), 0),
                                      &timedOut);
  if (cut || timedOut)
    dprintfx(D_ALWAYS, "(VERIDO) %s: \"%s\" was ended after %zu bytes of output.\n", fn, line.data(), got.size());
  output += string(got.c_str());
  dprintfx(D_MUSTER, "(VERIDO) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.data(),
           WIFSIGNALED(status) ? WTERMSIG(status) : 0, WIFSIGNALED(status) && WCOREDUMP(status) ? 1 : 0,
           WIFEXITED(status) ? WEXITSTATUS(status) : 0);
  return 0;
}

}  // namespace zqqs
