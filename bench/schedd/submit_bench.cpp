// Submission against a real Zorq_schedd: each job asks for its number (30) and is sent with its
// executable and job command file (34) by an in-process client, the reply waiting until the
// job is durable; over TCP on loopback (each connection proven with MUNGE credentials) and on
// the daemon's local socket (the kernel proves both ends), as zqsubmit does on its machine. For 1 and 8 clients and each N it prints jobs/s, the latency
// quantiles of a whole submission, the rate of the last fifth against the first, and the memory
// the daemon grew by per queued job, with the store's records by kind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/DaemonBench.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;
using Clock = std::chrono::steady_clock;

namespace {

double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t at = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(at), v.end());
  return v[at];
}

struct Negotiator {
  FakePeer peer{[](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if ((h.route_flag & 0xFFFFFF) != 7) return;
    Element* e = nullptr;
    Element* ending = nullptr;
    Element::route_decode(s, e);
    Element::route_decode(s, ending);
    Element::free_elem(e);
    Element::free_elem(ending);
    int ack = 1;
    s.encode();
    if (s.route(ack)) s.endofrecord(1);
  }};
};

bool run(int clients, int n, bool local) {
  TestCluster cluster;
  Negotiator negotiator;
  if (!cluster.ready() || !negotiator.peer.ready()) {
    fprintf(stderr, "cannot set up the cluster: %s\n", cluster.error().c_str());
    return false;
  }
  const std::string spool = cluster.dir() + "/spool";
  mkdir(spool.c_str(), 0755);
  const std::string admin = cluster.writeFile(
      "Zorq_admin", "default: type = user\ndefault: type = group\nbatch: type = class\n");
  const int port = freePort();
  const std::string conf = cluster.writeConfig(
      "SPOOL = " + spool + "\nADMIN_FILE = " + admin + "\nSCHEDD_STREAM_PORT = " +
      std::to_string(port) + "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
      "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
      std::to_string(negotiator.peer.port()) + "\nNEGOTIATOR_COLLECTOR_PORT = " +
      std::to_string(negotiator.peer.port()) + "\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\n");
  DaemonProcess daemon("schedd/Zorq_schedd", conf, {"-f", "-c", cluster.comm()},
                       cluster.dir() + "/schedd.out");
  if (!daemon.start() || !within(20, [&] { return listening(port); })) {
    fprintf(stderr, "Zorq_schedd did not start:\n%s", daemon.output().c_str());
    return false;
  }
  const std::string host = getJobId(port).first;
  const std::string sock = cluster.comm() + "/schedd_stream_sun";
  auto connection = [&] { return local ? connectLocal(sock) : connectTcp(port); };
  const long rss0 = rssKb(daemon.pid());
  const double cpu0 = cpuSeconds(daemon.pid());

  std::atomic<int> next{0}, failed{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<Clock::time_point> done(static_cast<size_t>(n));
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int i; (i = next.fetch_add(1)) < n;) {
        const auto a = Clock::now();
        auto [h, number] = getJobIdOn(connection(), !local);
        JobSpec spec;
        spec.host = host;
        spec.number = number;
        Job* job = makeJob(spec);
        Submit r = number > 0 ? submitOn(connection(), !local, job) : Submit{};
        job->rel_ref("test");
        const auto b = Clock::now();
        if (r.first != 1 || r.second != 1) ++failed;
        lat[size_t(c)].push_back(std::chrono::duration<double, std::milli>(b - a).count());
        done[size_t(i)] = b;
      }
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rss1 = rssKb(daemon.pid());
  const double cpu1 = cpuSeconds(daemon.pid());

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(done.begin(), done.end());
  const int fifth = n / 5;
  auto rate = [&](int from, int to) {
    double s = std::chrono::duration<double>(done[size_t(to)] - done[size_t(from)]).count();
    return s > 0 ? double(to - from) / s : 0;
  };
  printf("%-5s clients %d  N %6d  %7.0f jobs/s  p50 %6.2f ms  p95 %6.2f ms  p99 %6.2f ms  "
         "first fifth %7.0f jobs/s  last fifth %7.0f jobs/s  failed %d\n",
         local ? "local" : "tcp", clients, n, n / secs, quantile(all, .5), quantile(all, .95), quantile(all, .99),
         rate(0, fifth - 1), rate(n - fifth, n - 1), failed.load());
  printf("  Zorq_schedd RSS growth: %.0f bytes per queued job (%ld KB -> %ld KB)\n",
         double(rss1 - rss0) * 1024.0 / n, rss0, rss1);
  // Less at the mercy of a loaded machine than the rates: what the daemon itself spent.
  if (cpu0 >= 0 && cpu1 >= 0)
    printf("  Zorq_schedd CPU: %.3f ms per job (user and system)\n", (cpu1 - cpu0) * 1000.0 / n);

  daemon.signal(SIGTERM);
  daemon.waitExit(60);
  std::map<uint32_t, std::pair<long, int64_t>> kinds;  // kind -> records, bytes
  {
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    q.scan([&](std::string_view key, const StoreRecord& r) {
      auto& k = kinds[r.kind];
      ++k.first;
      k.second += int64_t(key.size() + r.body.size());
      return 0;
    });
  }
  for (auto& [kind, k] : kinds)
    printf("  store records of kind %u (%s): %ld, %.0f bytes each, %.0f bytes per job\n", kind,
           type_to_string(ZQ_Type(kind)), k.first, double(k.second) / double(k.first),
           double(k.second) / n);
  return failed.load() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> sizes = benchSizes(argc, argv, ZQ_BENCH_BINARY_DIR, {2000, 10000});
  bool ok = true;
  for (bool local : {false, true})
    for (int clients : {1, 8})
      for (int n : sizes) ok = run(clients, n, local) && ok;
  return ok ? 0 : 1;
}
