#include "lib/query/ZqSubmit.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/JobManagement.h"
#include "lib/query/SubmitReturn.h"
#include "lib/query/ToolExchange.h"
#include "lib/query/ZqQuery.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/TransAction.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/model/JobCommandFile.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

constexpr int CONNECT_S = 20, ANSWER_S = 60;
// A request that never began (the daemon was too busy to take the connection, or closed it
// before both ends were proven) is sent again after a pause that doubles from the first,
// at most RETRIES times: some 6 s in all.
constexpr int RETRIES = 7;
constexpr int64_t FIRST_PAUSE_MS = 50;

// The job queue daemon's local socket, when this machine's communication directory has one:
// there the kernel proves both ends, and no MUNGE credential is made or checked.
std::string localSocket() {
  if (ZqConfig::local_machine == nullptr) return std::string();
  std::string path = std::string(ZqConfig::local_machine->get_text("COMM").data()) +
                     "/schedd_stream_sun";
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? path : std::string();
}

// Runs body as transaction number with the local job queue daemon: on its local socket, else
// (no socket, or nobody answers there) on its stream port. true when it held; started says
// whether body began on any attempt (then it is not sent again).
bool exchangeOnce(int number, const std::function<bool(ZqStream&)>& body, bool& started) {
  ZqSettings* c = ZqConfig::this_cluster;
  const int port = c ? c->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535) : 9605;
  Machine* self = Machine::get_machine(localOfficialHostname());
  const std::string local = localSocket();
  if (!local.empty()) {
    const bool ok = zq_tool_exchange(number, self, port, local.c_str(), body, CONNECT_S,
                                     ANSWER_S, started);
    if (ok || started) return ok;
  }
  return zq_tool_exchange(number, self, port, nullptr, body, CONNECT_S, ANSWER_S, started);
}

void pauseFor(int64_t ms) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  Clock::current()->wait_until(lk, cv, Clock::deadline_in(ms), [] { return false; });
}

// The pauses between attempts: FIRST_PAUSE_MS, doubling, RETRIES of them.
class Backoff {
 public:
  // false once the attempts are used up; else waits the next pause.
  bool pause() {
    if (taken_ == RETRIES) return false;
    ++taken_;
    pauseFor(next_);
    next_ *= 2;
    return true;
  }

 private:
  int taken_ = 0;
  int64_t next_ = FIRST_PAUSE_MS;
};

// exchangeOnce, again after a pause while it failed before body began (or, with any set,
// whenever it failed: for a request that may come twice).
bool exchange(int number, const std::function<bool(ZqStream&)>& body, Backoff& backoff,
              bool any = false) {
  for (;;) {
    bool started = false;
    if (exchangeOnce(number, body, started)) return true;
    if ((started && !any) || !backoff.pause()) return false;
  }
}

bool readFile(const std::string& path, std::string& bytes, std::string& why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return false;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  if (n < 0) why = strerror(errno);
  close(fd);
  return n == 0;
}

std::string absolute(const std::string& path, const std::string& dir) {
  if (path.empty() || path[0] == '/') return path;
  return dir + "/" + path;
}

// How long a submitter whose last answer was lost goes on asking whether its job is queued:
// long enough for a job queue daemon killed in that moment to be started again by its master
// and to read its queue.
constexpr int64_t ASK_QUEUED_MS = 90000, ASK_PAUSE_MAX_MS = 2000;

// Whether the local job queue daemon on host holds the job id: 1 it does, 0 it answered that it
// does not, -1 it could not be asked within ASK_QUEUED_MS. Asked again, after a pause that
// doubles up to ASK_PAUSE_MAX_MS, while the daemon cannot be reached or its answer breaks off.
int askQueued(const std::string& host, const std::string& id) {
  const int64_t end = Clock::deadline_in(ASK_QUEUED_MS);
  int64_t pause = FIRST_PAUSE_MS;
  for (;;) {
    int count = 0, rc = QUERY_NO_CONNECTION;
    {
      ZqQueryJobs q;
      q.setTimeouts(CONNECT_S, ANSWER_S);
      std::string text = id;
      char* ids[] = {text.data(), nullptr};
      q.setRequest(QueryParms::QUERY_JOBID, ids, 0, 0);
      for (Job* j = q.firstJob(QUERY_SCHEDD, host.c_str(), &count, &rc); j; j = q.nextJob())
        if (id == j->name.data()) return 1;
    }
    if (rc == QUERY_OK || rc == QUERY_NOTHING_FOUND) return 0;
    if (Clock::current()->now_ms() + pause >= end) return -1;
    pauseFor(pause);
    pause = std::min(pause * 2, ASK_PAUSE_MAX_MS);
  }
}

ZqError* failure(ZqError* chain, const std::string& text) {
  return new ZqError(3, 1, chain, "%s", text.c_str());
}

// The other clusters ZQ_CLUSTER_LIST names (the tool checked that each is configured); empty
// when it names none, or this cluster alone. Several are the cluster metric's to choose among.
std::vector<std::string> remoteTargets() {
  std::vector<std::string> out;
  const char* list = getenv("ZQ_CLUSTER_LIST");
  if (list == nullptr) return out;
  const std::string names = list;
  size_t at = 0;
  while (at < names.size()) {
    const size_t b = names.find_first_not_of(' ', at);
    if (b == std::string::npos) break;
    const size_t e = names.find(' ', b);
    const std::string name = names.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    at = e == std::string::npos ? names.size() : e;
  }
  if (out.size() == 1 && out.front() == this_cluster_keys().cluster.data()) out.clear();
  return out;
}

// zqsubmit -S: a scale-across job, scheduled by this cluster (the main one) across the
// clusters ZQ_CLUSTER_LIST names (none: every local cluster).
bool scaleAcross() {
  const char* option = getenv("ZQ_CLUSTER_OPTION");
  return option != nullptr && strcmp(option, "scale_across") == 0;
}

// The clusters ZQ_CLUSTER_LIST names, this one left out.
std::vector<std::string> listedClusters() {
  std::vector<std::string> names;
  const char* list = getenv("ZQ_CLUSTER_LIST");
  const std::string self = this_cluster_keys().cluster.data();
  std::string text = list ? list : "";
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    const std::string name = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (!name.empty() && name != self) names.push_back(name);
  }
  return names;
}

// The texts of the journey, each printed as it comes; the outcome ends the wait. 0 when the
// job was taken in at the other cluster, else -1 with the last text in why.
int awaitJourney(SubmitReturnListener& listener, std::string& why) {
  const int wait = zq_submit_return_wait();
  SubmitReturnText r;
  while (listener.next(r, wait)) {
    if (r.kind == 1 && r.rc < 0) {
      why = r.text;
      return -1;
    }
    fputs(r.text.c_str(), stdout);
    fflush(stdout);
    if (r.kind == 1) return 0;
  }
  why = std::string(dprintf_command()) + ": No answer came within " + std::to_string(wait) +
        " seconds on the job's way to the other cluster.\n";
  return -1;
}

}  // namespace

int zq_submit_xtnd(const char* file, JobManagement** manager, Job** job, const char* monitor_program,
                   const char* monitor_arg,
                   int flags, const char*, ZqError** error, int) {
  if (manager) *manager = nullptr;
  if (job) *job = nullptr;
  if (error) *error = nullptr;
  ZqError* chain = nullptr;
  auto fail = [&](ZqError* e) {
    if (error) *error = e;
    else delete e;
    return -1;
  };
  const bool forReservation = (flags & ZQ_SUBMIT_FOR_RESERVATION) != 0;
  flags &= ~ZQ_SUBMIT_FOR_RESERVATION;
  ApiProcess* p = ApiProcess::create(0);
  if (p == nullptr || !p->configured())
    return fail(zq_no_config_error(dprintf_command()));
  if (file == nullptr) return fail(failure(nullptr, std::string(dprintf_command()) + ": no job command file.\n"));
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const std::string path = absolute(file, cwd);

  // The file is checked before any daemon is asked: a file with an error submits nothing.
  Job* parsed = nullptr;
  ZqError* perr = nullptr;
  int rc = zqparseM(path.c_str(), &parsed, flags, 1, "", nullptr, &perr, 0, cwd, path.c_str(), 0);
  if (rc != 0) return fail(perr);
  rc = zqparseV(parsed, nullptr, &perr, 0);
  parsed->rel_ref("zqparseM");
  parsed = nullptr;
  if (rc != 0) return fail(perr);

  // A busy daemon may close a connection before it has read the proof that the tool sent, and
  // the tool then sees its request break off. A job number is asked again after any failure
  // (a number whose answer was lost is only never used). A job that got no first answer is
  // sent again under a fresh number: until that answer the daemon keeps nothing of it, and an
  // arrival it took in and could not answer it drops again. A job whose last answer was lost
  // is never sent again: the daemon is asked whether it holds it.
  // A job for another cluster: its answers come to a port of this machine, from the job queue
  // daemon it is submitted to.
  const bool scale = scaleAcross();
  const std::vector<std::string> targets = scale ? std::vector<std::string>() : remoteTargets();
  std::unique_ptr<SubmitReturnListener> listener;
  if (!targets.empty()) {
    listener = std::make_unique<SubmitReturnListener>(Machine::get_machine(localOfficialHostname()));
    std::string why;
    if (!listener->start(why))
      return fail(failure(nullptr, std::string(dprintf_command()) +
                                       ": Cannot listen for the answers of the job: " + why + ".\n"));
  }
  Backoff backoff;
  Job* j = nullptr;
  for (;;) {
    std::string host;
    int number = -1;
    if (!exchange(30, [&](ZqStream& s) {
          s.decode();
          string h;
          int n = -1;
          if (!s.route(h) || !s.route(n)) return false;
          host = h.data();
          number = n;
          return true;
        }, backoff, true) ||
        number <= 0 || host.empty())
      return fail(failure(nullptr, std::string(dprintf_command()) +
                                       ": Unable to obtain a job number from " +
                                       localOfficialHostname() + ".\n"));
    rc = zqparseM(path.c_str(), &parsed, flags, number, host.c_str(), nullptr, &perr, 0, cwd,
                  path.c_str(), 0);
    if (rc != 0) return fail(perr);
    j = parsed;
    if (zqparseV(j, nullptr, &perr, 0) != 0) {
      j->rel_ref("zqparseM");
      return fail(perr);
    }
    j->jobQueueKey = number;
    j->queueDate = time(nullptr);
    j->credential().userName = user_name_of(getuid());
    j->credential().uid = static_cast<int>(getuid());
    j->credential().gid = static_cast<int>(getgid());
    if (struct group* g = getgrgid(getgid())) j->credential().groupName = g->gr_name;
    if (scale) {
      // Every step is scheduled across clusters; the job stays with this cluster's daemon.
      UiLink<Step>* link = nullptr;
      for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) {
        s->stepVars().flags |= StepVars::SCALE_ACROSS;
        s->stepVars().rare.make().clusterOption = "scale_across";
      }
      ClusterInfo& info = j->makeClusterInfo();
      info.requestedClusters.clear();
      for (const std::string& name : listedClusters()) info.requestedClusters.insert(string(name.c_str()));
    }
    if (listener) {
      ClusterInfo& info = j->makeClusterInfo();
      info.requestedClusters.clear();
      for (const std::string& t : targets) info.requestedClusters.insert(string(t.c_str()));
      info.metricRequest = targets.size() > 1 ? 1 : 0;
      info.returnPort = listener->port();
      listener->expect(j->name.data());
    }

    // Executable n belongs to step n; each is read here, as the user, and sent along.
    std::vector<std::string> exes;
    UiLink<Step>* link = nullptr;
    for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) {
      StepVars& v = s->stepVars();
      const std::string dir = v.initialDir.data();
      v.executable = absolute(v.executable.data(), dir).c_str();
      v.input = absolute(v.input.data(), dir).c_str();
      v.output = absolute(v.output.data(), dir).c_str();
      v.error = absolute(v.error.data(), dir).c_str();
      s->owner = j->credential().userName;
      if (forReservation) s->reservationId = "MAKERES";
      if (monitor_program && *monitor_program) {
        s->tracker = monitor_program;
        s->trackerArgs = monitor_arg ? monitor_arg : "";
      }
      std::string bytes, why;
      if (!readFile(v.executable.data(), bytes, why)) {
        const int line = zq_jcf_executable_line(j->jcfText.data(), j->jcfText.length(), s->number);
        ZqError* e = failure(nullptr, path + ": line " + std::to_string(line) + ": the executable \"" +
                                          v.executable.data() + "\" cannot be read: " + why + ".\n");
        j->rel_ref("zqparseM");
        return fail(e);
      }
      exes.push_back(std::move(bytes));
      j->executables.insert(v.executable);
    }
    const std::string jcf = j->jcfText.data();

    int first = -9, second = -9;
    std::string refusal;
    bool started = false, last = false;
    const bool sent = exchangeOnce(34, [&](ZqStream& s) {
      s.encode();
      Element* e = j;
      if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
      s.decode();
      if (!s.route(first) || first != 1) return false;
      for (const std::string& bytes : exes) {
        s.encode();
        if (!SpoolFileTransfer::send(s, "a.out", bytes.data(), int64_t(bytes.size())) ||
            !s.endofrecord(1))
          return false;
      }
      int with_file = 1;
      s.encode();
      if (!s.route(with_file) || !s.endofrecord(1)) return false;
      s.encode();
      if (!SpoolFileTransfer::send(s, "job.cmd", jcf.data(), int64_t(jcf.size())) ||
          !s.endofrecord(1))
        return false;
      s.decode();
      last = true;
      if (!s.skiprecord() || !s.route(second)) return false;
      // A refusal after the files came: the daemon's reason follows.
      if (second == 2) {
        string why;
        if (s.route(why)) refusal = why.data();
        return true;
      }
      int creds = 0;
      s.encode();
      if (s.route(creds)) s.endofrecord(1);
      return true;
    }, started);
    if (sent && second == 1) break;
    // The job and its files went and the last answer never came: the daemon may have stored
    // the job before it broke off (killed, or its answer lost on the way), so it is asked
    // whether the job is queued; a job it holds is submitted, and is not sent again.
    if (last && second == -9) {
      const std::string id = j->name.data();
      const int queued = askQueued(host, id);
      if (queued == 1) break;
      if (queued < 0) {
        j->rel_ref("zqparseM");
        return fail(failure(chain, std::string(dprintf_command()) + ": The job queue daemon on " +
                                       host + " did not confirm job " + id +
                                       " and could not be asked whether it holds it; see zqq " +
                                       id + ".\n"));
      }
    }
    if (second == 2) {
      j->rel_ref("zqparseM");
      return fail(failure(chain, std::string(dprintf_command()) + ": The job queue daemon on " +
                                     host + " refused the job: " + refusal));
    }
    if (first == -9 && backoff.pause()) {
      j->rel_ref("zqparseM");
      j = nullptr;
      continue;
    }
    j->rel_ref("zqparseM");
    return fail(failure(chain, std::string(dprintf_command()) + ": The job queue daemon on " +
                                   host + " refused the job.\n"));
  }
  if (listener) {
    std::string why;
    if (awaitJourney(*listener, why) != 0) {
      j->rel_ref("zqparseM");
      return fail(failure(chain, why));
    }
  }
  if (manager) *manager = new JobManagement(j, monitor_program, monitor_arg);
  if (job)
    *job = j;
  else
    j->rel_ref("zqparseM");
  return 0;
}
