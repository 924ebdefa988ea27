/*
 * Hands the jobs in a spool directory over to the daemon on another host, and holds the sending
 * end for that daemon's reports. zq_move_spool loads the jobs from the queue store, opens a report
 * port and then offers the jobs one by one, each in its own exchange. Ids of jobs that will be
 * reported on are collected, and after the last offer one common wait covers them all. The
 * listener's thread files reports by job id under a mutex, and the outcomes reach the caller
 * through the callback.
 */
#include "lib/query/ZqMoveSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ToolExchange.h"
#include "lib/query/ToolListener.h"
#include "lib/query/ZqAdmin.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/net/Socket.h"
#include "zqapi/query/Exchange.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

constexpr int CONNECT_S = 20, ANSWER_S = 120;
// The report listener, the hand-over exchange and the sender of reports all pass this number, so
// both ends must change together.
constexpr int RETURN_NUMBER = 156;

// The text is passed as an argument to "%s", so a percent sign in a path or host name is not taken
// for a format.
ZqError* plain(const std::string& text) {
  return new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr, "%s", text.c_str());
}

// A report of one job, as the daemon sent it.
struct Report {
  int kind = 0;
  int rc = 0;
  std::string message;
  // Nonzero means the job moved. This field, not rc, decides the failed flag given to the
  // callback.
  int transferred = 0;
};

// Takes the daemon's reports on an ephemeral port while the move runs.
class ReportListener {
 public:
  ReportListener(Machine* target, Machine* self) : target_(target), self_(self) {}

  bool start(std::string& why) {
    // Only the daemon the jobs were handed to reports on them.
    return listener_.start(RETURN_NUMBER, self_, target_,
                           [this](ZqStream& s, const ProvenIdentity&) { receive(s); }, why);
  }
  int port() const { return listener_.port(); }
  void stop() { listener_.stop(); }
  // Waits until a report for each of ids came or the deadline passed.
  void wait(const std::vector<std::string>& ids, std::chrono::steady_clock::time_point until) {
    // The condition holds at once for an empty ids, so nothing is waited for when no job was
    // taken. Reports that came in before the call count too.
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_until(l, until, [&] {
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return reports_.count(id) > 0; });
    });
  }
  // Copies the report out under the lock and leaves it in the map; out is untouched when there is
  // none.
  bool take(const std::string& id, Report& out) {
    std::lock_guard<std::mutex> l(m_);
    auto it = reports_.find(id);
    if (it == reports_.end()) return false;
    out = it->second;
    return true;
  }

 private:
  // Reads the fields in the order zq_send_move_spool_return_data writes them: job, kind, rc,
  // message, transferred. A record that breaks off is dropped without an answer, so the sender
  // counts it as not delivered.
  void receive(ZqStream& s) {
    s.decode();
    string job, message;
    Report r;
    if (!s.route(job) || !s.route(r.kind) || !s.route(r.rc) || !s.route(message) ||
        !s.route(r.transferred))
      return;
    r.message = message.data();
    s.encode();
    // The sender waits for exactly this 1. The report is filed below even if the answer cannot be
    // written.
    int one = 1;
    if (s.route(one)) s.endofrecord(1);
    std::lock_guard<std::mutex> l(m_);
    // emplace keeps the first report on a job; a second one with the same id changes nothing.
    reports_.emplace(job.data(), r);
    cv_.notify_all();
  }

  Machine* target_;
  Machine* self_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Report> reports_;
  // Last, so that it stops before what its thread fills goes.
  ToolListener listener_;
};

// A spool file of the old daemon, read without following links.
bool readSpoolFile(const std::string& path, std::string& bytes, std::string& why) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // The test is made on the open descriptor, so the file that is checked is the file that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + " is not a regular file";
    close(fd);
    return false;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  if (n < 0) why = path + ": " + strerror(errno);
  close(fd);
  // read ends with 0 at the end of the file and -1 on an error. An empty file is thus a success
  // with no bytes, while after a failure bytes may hold a part of the file.
  return n == 0;
}

// lstat also counts a link as existing. readSpoolFile then fails on it, and the job is reported as
// unreadable instead of being sent without that file.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Key 42 with kind "ickpt" and n 0 gives dir + "/job000042.ickpt.0"; kind "jcf" without n gives
// dir + "/job000042.jcf".
std::string spoolFile(const std::string& dir, int key, const char* kind, int n = -1) {
  char buf[64];
  if (n < 0)
    snprintf(buf, sizeof buf, "/job%06d.%s", key, kind);
  else
    snprintf(buf, sizeof buf, "/job%06d.%s.%d", key, kind, n);
  return dir + buf;
}

// How one job's handing over ended on the stream.
enum class Handed { TAKEN, REFUSED_REPORTED, FAILED };

}  // namespace

int zq_move_spool(int version, ZqMoveSpoolRequest** requests, ZqMoveSpoolCallback callback,
                  ZqError** error) {
  if (error) *error = nullptr;
  zq_record_error(nullptr);
  const std::string me = dprintf_command();
  // Passes ownership of the error to a caller that asked for one and deletes it otherwise. It
  // returns -1 so that an exit can be written as one return statement.
  auto fail = [&](ZqError* e) {
    if (error)
      *error = e;
    else
      delete e;
    return -1;
  };
  if (version != ZQ_API_VERSION)
    return fail(plain(me + ": The interface version " + std::to_string(version) +
                      " is not supported.\n"));
  if (requests == nullptr || requests[0] == nullptr || requests[0]->hosts == nullptr ||
      requests[0]->hosts[0] == nullptr || requests[0]->spool == nullptr ||
      requests[0]->spool[0] == '\0')
    return fail(plain(me + ": A host name and a spool directory are needed.\n"));
  ApiProcess* p = ApiProcess::create(0);
  if (p == nullptr || !p->configured())
    return fail(zq_no_config_error(me.c_str()));
  // Just the first request counts, with the first of its hosts; later entries are not looked at.
  const std::string host = requests[0]->hosts[0];
  const std::string dir = requests[0]->spool;
  Machine* target = Machine::find_machine(host.c_str());
  if (target == nullptr)
    return fail(plain(me + ": " + host + " is not a machine of this cluster.\n"));
  Machine* self = Machine::get_machine(localOfficialHostname());
  ZqSettings* c = ZqConfig::this_cluster;
  const int port = c ? c->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535) : 9605;
  const int wait_s = c ? c->get_int("MOVE_SPOOL_WAIT", ZQ_MOVE_SPOOL_WAIT_S, 1, 86400)
                       : ZQ_MOVE_SPOOL_WAIT_S;

  // The store refuses to open while a daemon still holds it: the spool of a running daemon
  // does not move.
  std::vector<Job*> jobs;
  std::vector<int> keys;
  {
    JobQueue* store = nullptr;
    try {
      store = new JobQueue((dir + "/job_queue").c_str(), O_RDWR, 0);
    } catch (ZqError* e) {
      return fail(new ZqError(D_ALWAYS | D_NOHEADER, 1, e, "%s: Cannot open the job queue in %s.\n",
                              me.c_str(), dir.c_str()));
    } catch (...) {
      return fail(plain(me + ": Cannot open the job queue in " + dir + ".\n"));
    }
    const std::vector<int> arriving = store->arrivingKeys();
    // Each job that scan passes in is released once under the label "zq_move_spool": right here if
    // it is skipped, otherwise when the listener fails to start or after the last hand-over.
    store->scan([&](Job* j) {
      const int key = store->keyOf(*j);
      // A job still arriving was never confirmed to its submitter: it does not move.
      if (std::find(arriving.begin(), arriving.end(), key) != arriving.end()) {
        j->rel_ref("zq_move_spool");
        return 0;
      }
      // Both vectors grow together, so keys[i] belongs to jobs[i]. The key is looked up here
      // because keyOf needs the store, which is deleted before the hand-over.
      jobs.push_back(j);
      keys.push_back(key);
      return 0;
    });
    delete store;
  }

  // The listener must run before the first job is offered: its port goes out in the opening
  // record, and a report may arrive while later jobs are still being handed over.
  ReportListener listener(target, self);
  std::string why;
  if (!listener.start(why)) {
    for (Job* j : jobs) j->rel_ref("zq_move_spool");
    return fail(plain(me + ": Cannot listen for the reports of the move: " + why + ".\n"));
  }

  // The callback gets a writable, null-terminated copy of the id. Both the copy and the error live
  // only for the length of the call, since e is deleted right after it, with or without a
  // callback.
  auto tell = [&](const std::string& id, int failed, ZqError* e) {
    if (callback) {
      std::vector<char> text(id.begin(), id.end());
      text.push_back('\0');
      void* obj = e;
      callback(text.data(), failed, &obj);
    }
    delete e;
  };

  int result = 0;
  std::vector<std::string> awaited;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job* j = jobs[i];
    const std::string id = j->name.data();
    // A key from the store that is not positive gives way to the number the job itself carries.
    const int key = keys[i] > 0 ? keys[i] : j->jobQueueKey;
    int last = i + 1 == jobs.size() ? 1 : 0;
    std::vector<std::string> exes;
    std::string jcf, bad;
    bool with_jcf = false;
    // All spool files are read into memory before the exchange starts, so an unreadable one is
    // found before the daemon hears of the job. Interactive jobs send no files.
    if (!j->interactive) {
      for (int n = 0; n < j->executables.size() && bad.empty(); ++n) {
        std::string bytes;
        if (!readSpoolFile(spoolFile(dir, key, "ickpt", n), bytes, bad)) break;
        exes.push_back(std::move(bytes));
      }
      const std::string jcf_path = spoolFile(dir, key, "jcf");
      if (bad.empty() && exists(jcf_path)) with_jcf = readSpoolFile(jcf_path, jcf, bad);
    }
    if (!bad.empty()) {
      tell(id, 1, plain(me + ": The spool files of job " + id + " cannot be read: " + bad + ".\n"));
      continue;
    }
    Handed handed = Handed::FAILED;
    // -9 stands for "no answer read" and separates an unreachable daemon from one that refused.
    int answer = -9;
    const string old_host = j->scheddHost;
    // The two sides take turns: port and old host go out and 1 comes back, then the job goes out
    // and its verdict comes back. For a job that is not interactive the executables follow, an
    // answer, a flag, the jcf if there is one, and a closing answer.
    const bool ran = zq_tool_exchange(
        RETURN_NUMBER, target, port,
        [&](ZqStream& s) {
          s.encode();
          int api_port = listener.port();
          string original = old_host;
          if (!s.route(last) || !s.route(api_port) || !s.route(original) || !s.endofrecord(1))
            return false;
          s.decode();
          if (!s.route(answer) || answer != 1) return false;
          s.encode();
          Element* e = j;
          if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
          s.decode();
          // Without this reset the 1 from the opening record would stay, and a connection lost
          // here would be told as "refused job (1)" instead of "could not be reached".
          answer = -9;
          if (!s.skiprecord() || !s.route(answer)) return false;
          // These three refuse the job but still bring a report, so its id is awaited like that of
          // a taken job. Any other value except 1 leaves handed at FAILED.
          if (answer == 2 || answer == 3 || answer == 4) {
            handed = Handed::REFUSED_REPORTED;
            return true;
          }
          if (answer != 1) return false;
          // From here on the daemon reports every outcome.
          handed = Handed::TAKEN;
          if (j->interactive) {
            s.decode();
            return s.skiprecord() && s.route(answer) && answer == 1;
          }
          for (const std::string& bytes : exes) {
            s.encode();
            if (!SpoolFileTransfer::send(s, "a.out", bytes.data(), int64_t(bytes.size())) ||
                !s.endofrecord(1))
              return false;
          }
          s.decode();
          if (!s.skiprecord() || !s.route(answer) || answer != 1) return false;
          // Tells the daemon whether one more file follows, as a job may have no jcf.
          int flag = with_jcf ? 1 : 0;
          s.encode();
          if (!s.route(flag) || !s.endofrecord(1)) return false;
          if (with_jcf) {
            s.encode();
            if (!SpoolFileTransfer::send(s, "job.cmd", jcf.data(), int64_t(jcf.size())) ||
                !s.endofrecord(1))
              return false;
          }
          s.decode();
          return s.skiprecord() && s.route(answer) && answer == 1;
        },
        CONNECT_S, ANSWER_S);
    // handed decides here, not ran: a stream that breaks after TAKEN makes ran false, yet the job
    // is still awaited and its outcome comes from the report.
    if (handed == Handed::FAILED) {
      // Refused or broken off before the daemon took the job: no report follows, and the
      // move as a whole did not complete.
      result = -1;
      tell(id, 1,
           plain(me + ": The Zorq_schedd on host " + host +
                 (ran || answer != -9 ? " refused job " + id + " (" + std::to_string(answer) + ").\n"
                                      : " could not be reached for job " + id + ".\n")));
      continue;
    }
    awaited.push_back(id);
  }
  // The wait below works with ids alone, so the jobs can go now.
  for (Job* j : jobs) j->rel_ref("zq_move_spool");

  // One deadline serves all awaited jobs together and starts after the last hand-over. With a wait
  // of 60 seconds and ten jobs, the whole wait is at most 60 seconds.
  listener.wait(awaited, std::chrono::steady_clock::now() + std::chrono::seconds(wait_s));
  listener.stop();
  for (const std::string& id : awaited) {
    Report r;
    if (!listener.take(id, r)) {
      result = -1;
      tell(id, 1, plain(me + ": No report on job " + id + " came from the Zorq_schedd on host " +
                        host + ".\n"));
      continue;
    }
    ZqError* e = new ZqError(D_ALWAYS | D_NOHEADER, r.transferred ? 0 : 1, nullptr, "%s",
                             r.message.c_str());
    e->setNumber(r.rc);
    // A failure that the daemon reports is told through the callback and leaves result as it is; a
    // missing report, in contrast, makes the whole call fail.
    tell(id, r.transferred ? 0 : 1, e);
  }
  if (result != 0)
    return fail(plain(me + ": The move of the spool " + dir + " to " + host +
                      " did not complete.\n"));
  return 0;
}

// Delivers one report to the waiting tool and returns 1 only if the tool answered 1. All other
// ends return 0, with a log line except for unusable arguments.
int zq_send_move_spool_return_data(const char* job, int kind, int rc, const char* message,
                                   int port, const char* host, uid_t requester, int transferred) {
  if (job == nullptr || host == nullptr || port <= 0 || port > 65535) return 0;
  string why;
  bool reached = false;
  std::unique_ptr<ZqStream> to = connect_to_waiting_tool(host, port, RETURN_NUMBER, requester, reached, why);
  if (to == nullptr) {
    // reached separates a connection that was never made from a tool that was found but not
    // accepted.
    if (!reached)
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot reach zqmovespool on %s port %d: %s.\n",
               job, host, port, why.data());
    else
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: zqmovespool on %s port %d is refused: %s.\n", job,
               host, port, why.data());
    return 0;
  }
  ZqStream& s = *to;
  // route takes variables, since the same call fills them when decoding, so the parameters are
  // copied first.
  string id = job, text = message ? message : "";
  int k = kind, code = rc, done = transferred;
  int answer = 0;
  if (!s.route(id) || !s.route(k) || !s.route(code) || !s.route(text) || !s.route(done) ||
      !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot send the report to zqmovespool on %s.\n", job,
             host);
    return 0;
  }
  s.decode();
  if (!s.route(answer) || answer != 1) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: zqmovespool on %s did not take the report.\n", job,
             host);
    return 0;
  }
  return 1;
}
