// A job queue daemon and a negotiator, both real, on loopback with N jobs queued (jobs as a
// job command file makes them: one serial step with its node, task and instance). Prints how
// soon the job queue daemon listens after its start on the stored queue, how soon the
// negotiator knows every job after that start and after a kill -9 of its own (which it hears of
// at the job queue daemon's next report), and the memory
// each queued job costs each daemon (RSS with N queued less RSS with none, over N). Then
// the same restart after a crash right after a burst of arrivals: every job's spool copy
// still in the journal, its file written but never synced.
// Run by hand from the release build: bench/restart/restart_bench [N ...] (default 10000).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "bench/support/DaemonBench.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/model/JobCommandFile.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

using namespace zqtest;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Polls pred every 5 ms for at most seconds; the seconds it took, -1 when it never held.
template <class Pred>
double timeUntil(Clock::time_point from, int seconds, Pred pred) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (Clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return since(from);
}

// RSS once it has stopped growing for half a second.
long settledRss(pid_t pid) {
  long last = rssKb(pid);
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long now = rssKb(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

const char kExecutable[] = "#!/bin/sh\n";

const char kJcf[] =
    "# @ executable = /bin/true\n# @ class = batch\n# @ output = /dev/null\n"
    "# @ error = /dev/null\n# @ queue\n";

// The stored queue a job queue daemon leaves: n jobs, each with its executable; with copies,
// as a kill -9 leaves it before the arrivals' batch of file syncs: the copies of the
// executables still in the journal.
bool fillQueue(const std::string& spool, const std::string& host, int n, bool copies) {
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
  SpoolStore::Batch batch(q);
  for (int i = 1; i <= n; ++i) {
    Job* job = nullptr;
    ZqError* err = nullptr;
    if (zq_parse_jcf_text(kJcf, sizeof kJcf - 1, "bench.cmd", &job, i, host.c_str(), &err,
                          "/tmp", "/bin/true") != 0)
      return false;
    job->jobQueueKey = i;
    job->queueDate = 1700000000 + i;
    job->credential().userName = me().c_str();
    job->credential().uid = static_cast<int>(geteuid());
    job->executables.insert(string("/bin/true"));
    const int rc = q.store(*job, i);
    job->rel_ref("zqparseM");
    if (rc != 0) return false;
    char name[64];
    snprintf(name, sizeof name, "/job%06d.ickpt.0", i);
    const std::string path = spool + name;
    std::ofstream(path) << kExecutable;
    chmod(path.c_str(), 0700);
    if (copies && q.keepSpoolCopy(i, "ickpt.0", kExecutable) != 0) return false;
  }
  return q.setCluster(n) == 0 && batch.commit() == 0;
}

// A restarted negotiator hears of the job queue daemon at its next report.
constexpr int kReportInterval = 2;

bool run(int n, bool crash) {
  TestCluster cluster;
  if (!cluster.ready()) {
    fprintf(stderr, "cannot set up the cluster: %s\n", cluster.error().c_str());
    return false;
  }
  const std::string host = localOfficialHostname();
  if (!loopbackName(host)) {
    fprintf(stderr, "this machine's name %s is not loopback\n", host.c_str());
    return false;
  }
  const std::string spool = cluster.dir() + "/spool";
  mkdir(spool.c_str(), 0700);
  const std::string admin = cluster.writeFile(
      "Zorq_admin",
      "default: type = user\ndefault: type = group\ndefault: type = class\nbatch: type = class\n");
  const int negotiatorPort = freePort(), scheddPort = freePort();
  const std::string config = cluster.writeFile(
      "Zorq_config",
      "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host +
          "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + cluster.comm() +
          "\nADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " +
          std::to_string(negotiatorPort) + "\nNEGOTIATOR_COLLECTOR_PORT = " +
          std::to_string(freePort()) + "\nNEGOTIATOR_DEBUG =\nNEGOTIATOR_INTERVAL = 0\n" +
          "SPOOL = " + spool + "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
          "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
          "\nSCHEDD_DEBUG =\nZORQ_USERID = " + me() + "\nSCHEDD_INTERVAL = " +
          std::to_string(kReportInterval) + "\n");
  int runs = 0;
  auto daemon = [&](const char* program) {
    return std::make_unique<DaemonProcess>(
        program, config, std::vector<std::string>{"-f", "-c", cluster.comm()},
        cluster.dir() + "/" + std::to_string(++runs) + ".out");
  };
  auto stop = [](DaemonProcess& d) {
    d.signal(SIGTERM);
    if (d.waitExit(60) == -1) d.signal(SIGKILL), d.waitExit(10);
  };
  const std::string reconciled =
      "SendAllJobs: " + std::to_string(n) + " jobs of the schedd on " + host + " reconciled.";
  const std::string reconciledNone = "SendAllJobs: 0 jobs of the schedd on " + host + " reconciled.";
  auto logged = [](DaemonProcess& d, const std::string& text) {
    return [&d, text] { return d.output().find(text) != std::string::npos; };
  };

  // Both daemons with nothing queued: what they cost before any job.
  auto negotiator = daemon("cm/Zorq_negotiator");
  if (!negotiator->start() || !within(20, [&] { return listening(negotiatorPort); })) {
    fprintf(stderr, "Zorq_negotiator did not start:\n%s", negotiator->output().c_str());
    return false;
  }
  auto schedd = daemon("schedd/Zorq_schedd");
  if (!schedd->start() || timeUntil(Clock::now(), 60, logged(*negotiator, reconciledNone)) < 0) {
    fprintf(stderr, "the empty job queue daemon was not reconciled:\n%s", schedd->output().c_str());
    return false;
  }
  const long scheddEmpty = settledRss(schedd->pid());
  const long negotiatorEmpty = settledRss(negotiator->pid());
  stop(*schedd);
  stop(*negotiator);

  if (!fillQueue(spool, host, n, crash)) {
    fprintf(stderr, "cannot fill the job queue\n");
    return false;
  }
  negotiator = daemon("cm/Zorq_negotiator");
  if (!negotiator->start() || !within(20, [&] { return listening(negotiatorPort); })) {
    fprintf(stderr, "Zorq_negotiator did not start:\n%s", negotiator->output().c_str());
    return false;
  }
  schedd = daemon("schedd/Zorq_schedd");
  const double negotiatorCpu0 = cpuSeconds(negotiator->pid());
  const auto t0 = Clock::now();
  if (!schedd->start()) return false;
  const double listens = timeUntil(t0, 600, [&] { return listening(scheddPort); });
  const double known = timeUntil(t0, 600, logged(*negotiator, reconciled));
  // What the work cost, whatever the machine's load did to the wall time.
  const double scheddCpu = cpuSeconds(schedd->pid());
  const double negotiatorCpu = cpuSeconds(negotiator->pid()) - negotiatorCpu0;
  if (!crash) printf("N %d queued jobs\n", n);
  printf("  job queue daemon restarted%s: listens after %.3f s, the negotiator knows every job "
         "after %.3f s (CPU by then: Zorq_schedd %.2f s, Zorq_negotiator %.2f s)\n",
         crash ? " after a crash (every job's spool copy in the journal)" : "", listens, known,
         scheddCpu, negotiatorCpu);
  if (listens < 0 || known < 0) {
    fprintf(stderr, "schedd:\n%s\nnegotiator:\n%s", schedd->output().c_str(),
            negotiator->output().c_str());
    return false;
  }
  if (crash) {
    stop(*schedd);
    stop(*negotiator);
    return true;
  }
  const long scheddFull = settledRss(schedd->pid());
  const long negotiatorFull = settledRss(negotiator->pid());

  // The negotiator comes back empty after a kill -9 and asks for the whole queue again.
  negotiator->signal(SIGKILL);
  negotiator->waitExit(30);
  negotiator = daemon("cm/Zorq_negotiator");
  const auto t1 = Clock::now();
  if (!negotiator->start()) return false;
  const double scheddCpu1 = cpuSeconds(schedd->pid());
  const double relearned = timeUntil(t1, 600, logged(*negotiator, reconciled));
  printf("  negotiator restarted (kill -9): knows every job after %.3f s (the job queue daemon "
         "reports every %d s; CPU by then: Zorq_schedd %.2f s, Zorq_negotiator %.2f s)\n",
         relearned, kReportInterval, cpuSeconds(schedd->pid()) - scheddCpu1,
         cpuSeconds(negotiator->pid()));
  printf("  memory per queued job: Zorq_schedd %.0f bytes (RSS %ld KB -> %ld KB), "
         "Zorq_negotiator %.0f bytes (RSS %ld KB -> %ld KB)\n",
         double(scheddFull - scheddEmpty) * 1024.0 / n, scheddEmpty, scheddFull,
         double(negotiatorFull - negotiatorEmpty) * 1024.0 / n, negotiatorEmpty, negotiatorFull);
  stop(*schedd);
  stop(*negotiator);
  return relearned >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> sizes = benchSizes(argc, argv, ZQ_BENCH_BINARY_DIR, {10000});
  bool ok = true;
  for (int n : sizes) ok = run(n, false) && run(n, true) && ok;
  return ok ? 0 : 1;
}
