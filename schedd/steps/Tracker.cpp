// The monitor program and the grid log of a step.
#include "schedd/steps/Tracker.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/query/StepNotice.h"
#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Process.h"
#include "lib/thread/Thread.h"
#include "lib/thread/UserIdentity.h"
#include "schedd/ScheddRecords.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/log/Debug.h"

namespace tracker {

namespace {

const char* const kInvoke = "void ZmDaemon::invokeTracker(ScheddStep*, Step::state_code)";

// What a monitor program writes on its standard error is logged up to this much; the rest is
// read and dropped, so that a chatty program cannot fill the daemon's log.
constexpr size_t kLoggedOutput = 64 * 1024;

// How long the grid log's line may take to be written as the owner.
constexpr int64_t kGridLogMs = 30000;

int startWithLibrary(void (*fn)(void*), void* arg, const char* name) {
  return Thread::start(Thread::default_attrs, fn, arg, 0, name);
}
ThreadStarter g_starter = &startWithLibrary;

// What the monitor thread needs, copied while the caller holds the step.
struct Request {
  ScheddStep* step;
  std::vector<std::string> args;
  std::string user;
  std::string id;
};

std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }


// The child that runs the monitor program as the step's owner.
class TrackerProcess : public Process {
 public:
  explicit TrackerProcess(const std::string& user) : user_(user) {}
  void initialize() override {
    // The owner's identity is taken after this, by the credentials given to the process.
    if (geteuid() != 0 && setuid(0) != 0) {
      dprintf_stderr("Error: cannot set uid to %d. errno = %d\n", 0, errno);
      _exit(-1);
    }
  }
  void init_failure() override {
    dprintf_stderr("Error: cannot set user to %s. errno = %d\n", user_.c_str(), errno);
  }
  void exec_failure() override {
    const int e = errno;
    dprintf_stderr("Error: exec of monitor process failed. errno = %d (%s)\n", e, strerror(e));
  }

 private:
  static void dprintf_stderr(const char* fmt, ...) __attribute__((format(printf, 1, 2))) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) (void)!write(2, buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  }
  std::string user_;
};

void runTracker(const Request& request);

void trackerThread(void* arg) {
  auto* request = static_cast<Request*>(arg);
  runTracker(*request);
  request->step->rel_ref(kInvoke);
  delete request;
}

}  // namespace

void setThreadStarter(ThreadStarter starter) { g_starter = starter ? starter : &startWithLibrary; }

std::vector<std::string> trackerArguments(ScheddStep* r, int state) {
  Step* s = r->step();
  return {text(s->tracker), text(r->id()), text(s->trackerArgs), Step::stateName(state),
          std::to_string(s->completionCode)};
}

void invokeTracker(ScheddStep* r, int state) {
  auto* request = new Request{r, trackerArguments(r, state), ownerOf(r), text(r->id())};
  r->get_ref(kInvoke);
  const int rc = g_starter(&trackerThread, request, "ZmDaemon::trackerThread");
  if (rc < 0 && rc != -99) {
    dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n",
             r->id().data(), rc);
    r->rel_ref(kInvoke);
    delete request;
  }
}

void trackerProcess(ScheddStep* r, int state) {
  runTracker(Request{r, trackerArguments(r, state), ownerOf(r), text(r->id())});
}

namespace {

// A monitor program that cannot run never sends what its argument's listener waits for: the
// listener (zqsubmit -s) is told why instead, when the argument names one.
void monitorCannotRun(const Request& request, const std::string& why) {
  const std::vector<std::string>& args = request.args;
  if (args.size() < 3) return;
  const std::string text = "The monitor program " + (args[0].empty() ? std::string("(none)") : args[0]) +
                           " of step " + request.id + " cannot run: " + why;
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  string fail;
  if (step_notice_send_failure(args[2].c_str(), request.id.c_str(), text.c_str(), fail) != 0)
    dprintfx(D_FULLDEBUG, "invokeTracker: nobody was told that the monitor of %s cannot run: %s.\n",
             request.id.c_str(), fail.data());
}

void runTracker(const Request& request) {
  std::vector<std::string> args = request.args;
  const char* id = request.id.c_str();
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // An owner who cannot be looked up gets no program: it would run with the daemon's ids.
  if (args.empty() || args[0].empty() || zq_getUserID(request.user.c_str(), uid, gid) != 0) {
    dprintfx(D_ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n",
             dprintf_command(), id);
    monitorCannotRun(request, args.empty() || args[0].empty()
                                  ? "no program is named"
                                  : "its owner " + request.user + " is not known here");
    return;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  TrackerProcess process(request.user);
  // A job of root's runs its program as root, as it is; any other owner's as that owner
  // wholly (the identity switch refuses root as a target).
  if (uid != 0) process.set_credentials(uid, gid, request.user.c_str());
  // A group of its own: past its deadline, whatever it started ends with it.
  process.set_own_group();
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  if (process.open(nullptr, fds, args[0].c_str(), argv.data()) != 0) {
    dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", dprintf_command(), id);
    monitorCannotRun(request, "it cannot be started");
    return;
  }
  dprintfx(D_SCHEDD,
           "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
           args[0].c_str(), id, args[3].c_str(), args[4].c_str());
  delete fds[0];
  delete fds[1];
  char piece[133];
  size_t logged = 0;
  bool first = true;
  std::string said;  // the start of what it wrote, for a program that could not run
  // The whole run has one deadline: a program that never ends holds neither this thread nor
  // the step for ever.
  const int64_t deadline = Clock::deadline_in(MONITOR_PROGRAM_MS);
  bool late = false;
  for (;;) {
    const int64_t left = deadline - Clock::current()->now_ms();
    if (left <= 0) {
      late = true;
      break;
    }
    fds[2]->set_timeout(static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000);
    const ssize_t n = fds[2]->read(piece, 132);
    if (n < 0 && errno == ETIMEDOUT) {
      late = true;
      break;
    }
    if (n <= 0) break;
    if (said.size() < 512) said.append(piece, static_cast<size_t>(n));
    if (logged >= kLoggedOutput) continue;
    piece[n] = '\0';
    if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
    first = false;
    dprintfx(D_ALWAYS, "\t%s", piece);
    logged += static_cast<size_t>(n);
  }
  delete fds[2];
  const int64_t left = late ? 0 : std::max<int64_t>(deadline - Clock::current()->now_ms(), 0);
  bool killed = false;
  const int status = process.wait_for_child(left, &killed);
  if (late || killed)
    dprintfx(D_ALWAYS, "The monitor program %s for %s did not end within %lld seconds; it was killed.\n",
             args[0].c_str(), id, static_cast<long long>(MONITOR_PROGRAM_MS / 1000));
  // 127: the program could not be executed; 126: the child could not become its owner.
  if (!killed && status != -1 && WIFEXITED(status) &&
      (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 126)) {
    const size_t nl = said.find('\n');
    if (nl != std::string::npos) said.resize(nl);
    monitorCannotRun(request, said.empty() ? "it could not be executed" : said);
  }
}

}  // namespace

int gridState(int state) {
  switch (state) {
    case 0: case 1: case 5: case 7: case 9: case 11: case 17: case 18: case 19: return 1;
    case 2: case 3: case 4: case 21: return 2;
    case 8: return 8;
    case 20: case 22: return 16;
    default: return 4;
  }
}

std::string gridLine(long long now, const char* stepId, int state, int completionCode) {
  char line[512];
  snprintf(line, sizeof line, "001;%lld;%s;%d;%d\n", now, stepId ? stepId : "", gridState(state),
           (completionCode >> 8) & 0xff);
  return line;
}

int appendAsUser(const std::string& path, const std::string& line, const UserIdentity& who) {
  const char* file = path.c_str();
  const char* text = line.data();
  const size_t size = line.size();
  const auto append = [file, text, size](UserActOut&) {
    // A FIFO or a device at the path must not hold the writer: it is opened without waiting.
    const int fd = FileDesc::open_nowait(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0) return errno;
    int rc = 0;
    if (write(fd, text, size) != static_cast<ssize_t>(size)) rc = errno ? errno : EIO;
    close(fd);
    return rc;
  };
  // A job of root's writes its line as root, as it is.
  if (who.uid() == 0) {
    UserActOut out;
    return append(out);
  }
  const UserActResult r = run_as_user(who, kGridLogMs, append);
  if (r.timedOut) return ETIMEDOUT;
  if (r.failed != UserIdentity::NONE) return r.error ? r.error : EPERM;
  return r.error;
}

void writeGlobusLogFile(ScheddStep* r, int state) {
  Step* s = r->step();
  const std::vector<std::string> env = s->stepVars().environmentEntries();
  if (env.size() < 2 || env[0] != "GLOBUS_NOTIFY_USER=YES") return;
  const size_t eq = env[1].find('=');
  if (eq == std::string::npos) return;
  const std::string path = env[1].substr(eq + 1);
  // The path is the user's: the line is written with the owner's identity, never root's.
  const std::string user = ownerOf(r);
  uid_t uid;
  gid_t gid;
  int rc = EPERM;
  if (!path.empty() && zq_getUserID(user.c_str(), uid, gid) == 0)
    rc = appendAsUser(path, gridLine(static_cast<long long>(Clock::current()->wall_s()), r->id().data(), state,
                                     s->completionCode),
                      UserIdentity::of(uid, gid, user.c_str()));
  if (rc != 0)
    dprintfx(D_ALWAYS, "Cannot open globus Zorqen log file for %s.\n", r->id().data());
}

std::string ownerOf(ScheddStep* r) {
  Step* s = r->step();
  std::string user = s->job ? text(s->job->credential().userName) : std::string();
  return user.empty() ? text(s->owner) : user;
}

}  // namespace tracker
