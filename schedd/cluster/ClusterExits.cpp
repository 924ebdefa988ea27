/*
 * Runs an external mapping program that answers with one line, and sets the local user of a job
 * that came from another cluster. userMapperProcess supplies the configured path, account and time
 * limit to mapUser, which checks access, starts the program through run and turns the ExitRun it
 * fills into 0 or -1 with a message. mapUserCredential takes a mapping result and writes the
 * chosen name into the job's credential, then checks that name against the local user database. It
 * reports success as an empty string and failure as the text to show.
 */
#include "schedd/cluster/ClusterExits.h"

#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "schedd/cluster/UserProxyProcess.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

namespace clusterexits {

using remotesubmit::catalogued;

namespace {

// An empty configured value falls back to "zorq" just as a missing configuration does.
string adminUser() {
  string name;
  if (ZqConfig::this_cluster) name = ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq");
  return name.length() > 0 ? name : string("zorq");
}

// Checks the exit's path as the daemon's own access test does: there, readable, executable.
int accessible(const string& path, int& err) {
  // Stops at the first failing test and keeps its errno; err is left alone on success. access
  // checks with the real user id of the daemon, not with the account the exit will run as.
  for (int mode : {F_OK, R_OK, X_OK})
    if (access(path.data(), mode) != 0) {
      err = errno;
      return 0;
    }
  return 1;
}

// The exit's process: the administrative user's identity when that user is not root (the
// identity switch refuses to end at root), the argument vector as it is.
class ExitProcess : public Process {
 public:
  // An account that cannot be looked up leaves known_ false, and run then refuses with ENOENT
  // before anything is started.
  explicit ExitProcess(const string& user) {
    passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.data(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
      known_ = true;
      if (pw.pw_uid != 0) set_credentials(pw.pw_uid, pw.pw_gid, user.data());
    }
  }
  bool known() const { return known_; }
  // execv takes the path literally, without a PATH search, and returns only when it fails.
  void execIt() override { execv(spawn_path(), spawn_argv()); }

 private:
  bool known_ = false;
};

}  // namespace

int exitSeconds() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("CLUSTER_EXIT_TIMEOUT", 30, 1, 3600)
                                : 30;
}

// True means only that the exit was started: it may still have timed out, died by a signal or said
// nothing, so the caller has to look at r. False leaves the reason in r.error. A single deadline
// covers reading the answer, draining the output, collecting the error text and waiting for the
// end.
bool run(const string& path, const std::vector<string>& args, const char* label,
         const string& runAs, int seconds, ExitRun& r) {
  ExitProcess p(runAs);
  if (!p.known()) {
    r.error = ENOENT;
    return false;
  }
  p.set_own_group();
  // The pointers refer into args, so its strings must stay unchanged until open has returned;
  // args[0] becomes the program's argv[0].
  std::vector<char*> argv;
  for (const string& a : args) argv.push_back(const_cast<char*>(a.data()));
  argv.push_back(nullptr);
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  if (p.open(nullptr, fds, path.data(), argv.data()) != 0) {
    r.error = errno;
    return false;
  }
  r.started = 1;
  // Nothing is written to the exit.
  delete fds[0];
  fds[0] = nullptr;
  const int64_t deadline = Clock::current()->now_ms() + int64_t(seconds) * 1000;
  auto left = [&] {
    const int64_t ms = deadline - Clock::current()->now_ms();
    return ms > 0 ? ms : 0;
  };
  std::string out;
  bool ended = false;
  // Ends at the first line end, at end of output, at MAX_ANSWER bytes or at the deadline,
  // whichever comes first.
  while (!ended && out.size() < size_t(MAX_ANSWER)) {
    pollfd pf{fds[1]->fd(), POLLIN, 0};
    const int64_t ms = left();
    if (ms == 0) break;
    // Waits in slices of at most one second, which also keeps the cast to int in range; with 250
    // ms left it waits 250. A slice without data goes back to the deadline check.
    const int n = poll(&pf, 1, static_cast<int>(ms > 1000 ? 1000 : ms));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[1024];
    // Limits the read to the room left, so out never grows past MAX_ANSWER.
    const size_t want = std::min(sizeof buf, size_t(MAX_ANSWER) - out.size());
    const ssize_t got = ::read(fds[1]->fd(), buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    out.append(buf, size_t(got));
    if (out.find('\n') != std::string::npos) break;
  }
  // What follows the answer is read and dropped, so that an exit that writes on is not ended
  // by a closed pipe; the time limit bounds it.
  while (!ended && left() > 0) {
    pollfd pf{fds[1]->fd(), POLLIN, 0};
    const int64_t ms = left();
    const int n = poll(&pf, 1, static_cast<int>(ms > 1000 ? 1000 : ms));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fds[1]->fd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ended = true;
  }
  // Decided before the text is cut at the line end, so a lone line end counts as answered with an
  // empty answer. mapUser therefore tests both.
  r.answered = out.empty() ? 0 : 1;
  const size_t nl = out.find('\n');
  // Drops whatever arrived in the same read behind the first line: "usr1\nmore" becomes "usr1".
  if (nl != std::string::npos) out.resize(nl);
  r.answer = out.c_str();
  delete fds[1];
  fds[1] = nullptr;
  string err;
  if (left() > 0) {
    // Rounds up to whole seconds: 1200 ms becomes 2, and 1 ms becomes 1 instead of 0.
    fds[2]->set_timeout(static_cast<int>((left() + 999) / 1000), 0);
    Process::reportStdErr(fds[2], label, 0, err);
  }
  delete fds[2];
  bool timedOut = false;
  const int status = p.wait_for_child(left(), &timedOut);
  r.timedOut = timedOut ? 1 : 0;
  if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    r.core = WCOREDUMP(status) ? 1 : 0;
  }
  // An exit ended by a signal gets code 0 here, so r.signal must be checked before r.status is
  // believed.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  // Exit codes arrive as 0 to 255; those above 128 are read as negative numbers. An exit that
  // returns -1 is seen as 255 and becomes -1 again, while 128 stays 128.
  r.status = code > 128 ? code - 256 : code;
  return true;
}

string userMapperPath() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_USER_MAPPER") : string();
}

int userMapperProcess(const string& user, const string& cluster, string& mapped, string& message) {
  return mapUser(userMapperPath(), adminUser(), exitSeconds(), user, cluster, mapped, message);
}

// Returns 0 with mapped set, or -1 with message set and mapped untouched. The checks run in a
// fixed order: a killed exit first, then a missing answer, then a negative status, since the later
// values mean little if an earlier check fails.
int mapUser(const string& path, const string& runAs, int seconds, const string& user,
            const string& cluster, string& mapped, string& message) {
  int err = 0;
  if (!accessible(path, err)) {
    // The result of strerror_r is printed, not buf, because the GNU form may return a string of
    // its own and leave buf empty.
    char buf[128] = "";
    message = catalogued(56, 1, "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                         "", "cluster_user_mapper", path.data(), err, strerror_r(err, buf, sizeof buf));
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "userMapperProcess", message.data());
    return -1;
  }
  dprintfx(D_MUSTER, "(VERIDO) userMapperProcess: Invoking user mapper installation exit: %s \n",
           path.data());
  ExitRun r;
  // Built ahead because both a failed start and a killed exit use it.
  const string failed = catalogued(56, 5,
                                   "%s2539-830 User mapping was requested for user name %s on cluster %s, but an "
                                   "error occurred invoking the user mapper installation exit.\n",
                                   "", user.data(), cluster.data());
  // The first element is argv[0], so the exit sees the user name as its first argument and the
  // cluster as its second.
  if (!run(path, {path, user, cluster, string("1")}, "Cluster User Mapper", runAs, seconds, r)) {
    char buf[128] = "";
    dprintfx(D_ALWAYS, "(VERIDO) %s: Process::open failed to spawn %s, errno=%d [%s].\n",
             "userMapperProcess", path.data(), r.error, strerror_r(r.error, buf, sizeof buf));
    message = failed;
    return -1;
  }
  dprintfx(D_ALWAYS,
           "(VERIDO) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
           path.data(), r.signal, r.core, r.status);
  if (r.timedOut || r.signal != 0) {
    // An exit killed at its limit, or by any signal, has not answered.
    message = failed;
    if (r.timedOut)
      message += string("The user mapper did not end within ") + string(seconds) +
                 " seconds and was killed.\n";
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "userMapperProcess", message.data());
    return -1;
  }
  if (!r.answered || r.answer.length() == 0) {
    message = catalogued(56, 6, "%s2539-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n",
                         "", path.data());
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "userMapperProcess", message.data());
    return -1;
  }
  // Only negative values fail: an exit code of 3 still lets the answer through, whereas 255 was
  // turned into -1 and is refused.
  if (r.status < 0) {
    message = catalogued(56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n", "",
                         path.data(), r.status);
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "userMapperProcess", message.data());
    return -1;
  }
  mapped = r.answer;
  dprintfx(D_MUSTER,
           "(VERIDO) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user "
           "name %s.\n",
           user.data(), cluster.data(), mapped.data());
  return 0;
}

// A code of 0 takes the mapped name and 1 the submitting user's name; with any other code the
// message is returned and the credential is not touched.
string mapUserCredential(Job& job, int rc, const string& mapped, const string& message) {
  static const char* const fn = "string* ZmDaemon::mapUserCredential(ScheddJob*, int, string, string)";
  if (rc != 0 && rc != 1) return message;
  string name;
  if (rc == 1) {
    if (rc == 1)
      dprintfx(D_MUSTER, "(VERIDO) %s: User mapper rc = %d, using submitting credential for job\n",
               fn, rc);
    // Without a submitting credential the name already in the job's credential is kept.
    Credential* submitting = job.submittingCredential();
    name = submitting ? submitting->userName : job.credential().userName;
  } else {
    dprintfx(D_MUSTER, "(VERIDO) %s: mapped user name is %s, message is %s, rc = %d\n", fn,
             mapped.data(), message.data(), rc);
    name = mapped;
  }
  // The name is looked up here: ids from another cluster's user database mean nothing here.
  Credential& cred = job.credential();
  // cred refers to the job's own credential, so the new name stays there even if the checks below
  // refuse it; the caller must act on the returned text.
  cred.userName = name;
  cred.flags = 8192;
  // Cleared before the lookup so that an id from the other cluster cannot be mistaken for a local
  // one in the comparison below.
  cred.uid = -1;
  const string admin = adminUser();
  // An empty name counts as unknown without a lookup.
  const bool known = name.length() > 0 && cred.getCredentials() == 0;
  // A job from another cluster never runs as root or as the daemons' user, whoever it names.
  passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // Compares user ids, not names, so another account name that shares id 0 or the administrative
  // user's id is refused too.
  const bool daemonUser =
      known && (cred.uid == 0 ||
                (getpwnam_r(admin.data(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
                 static_cast<int>(found->pw_uid) == cred.uid));
  if (!known || daemonUser) {
    string text = catalogued(56, 4, "%s2539-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n",
                             "", name.data(), job.name.data(), this_cluster_keys().cluster.data());
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, text.data());
    return text;
  }
  return string();
}

}  // namespace clusterexits
