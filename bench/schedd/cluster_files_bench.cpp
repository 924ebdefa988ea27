// Cluster files between two job queue daemons' sides, each with its real zquserproxy child
// running as nobody, over one loopback socket: one large file, then many small ones. Run by
// hand from the release build as root: bench/schedd/cluster_files_bench [MiB] [files].
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "schedd/cluster/UserProxyProcess.h"

namespace {

// Measures how fast files pass from a sending UserProxyProcess to a receiving one, both held by
// this process and joined by a socket pair. main makes a scratch directory owned by nobody, then
// calls transfer() for one large file and again for many 1 KiB files. transfer() runs the sender
// on a second thread and the receiver on its own, and times both. A failed transfer sets the exit
// status to 1, but the rest still runs; a failed setup returns 2 at once.
const std::string kBin = std::string(ZQ_BENCH_BINARY_DIR) + "/helpers";

Job* makeJob(const passwd& pw) {
  auto* job = new Job;
  job->get_ref("bench");
  job->name = "bench.1";
  job->credential().userName = pw.pw_name;
  job->credential().uid = static_cast<int>(pw.pw_uid);
  job->credential().gid = static_cast<int>(pw.pw_gid);
  return job;
}

// Waits until the caller's reference is the last one, polling every 10 ms for at most 3000 rounds
// (about 30 s), then drops it whether or not the others have gone.
void release(UserProxyProcess* p) {
  for (int i = 0; i < 3000 && p->display_ref() > 1; ++i) usleep(10000);
  p->rel_ref("bench");
}

// Sends sources to destinations; seconds taken, or -1 when either side failed.
double transfer(const passwd& pw, const std::vector<std::string>& sources,
                const std::vector<std::string>& destinations) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  auto* tx = new ZqStream(new FdConnection(sv[0], true), 65536, 65536);
  auto* rx = new ZqStream(new FdConnection(sv[1], true), 65536, 65536);
  tx->setTimeout(300);
  rx->setTimeout(300);
  Job* sent = makeJob(pw);
  Job* back = makeJob(pw);
  // Both jobs list the same pairs in the same order, destination first, so the two sides agree on
  // what is sent and where it lands.
  for (size_t i = 0; i < sources.size(); ++i) {
    sent->addClusterOutputFile(string(destinations[i].c_str()), string(sources[i].c_str()));
    back->addClusterOutputFile(string(destinations[i].c_str()), string(sources[i].c_str()));
  }
  string sendText, recvText;
  int sendRc = -9, recvRc = -9;
  const auto t0 = std::chrono::steady_clock::now();
  // The two sides must run at once: they talk over one socket pair, and a side run alone would
  // wait for a peer that has not started.
  std::thread sender([&] {
    auto* p = new UserProxyProcess(sendText, string("there"), string(kBin.c_str()), string("-r"),
                                   sent, UserProxyProcess::NO_ROUTE, tx);
    p->get_ref("bench");
    sendRc = p->sendOutputFiles();
    release(p);
  });
  auto* r = new UserProxyProcess(recvText, string("here"), string(kBin.c_str()), string("-w"),
                                 back, UserProxyProcess::NO_ROUTE, rx);
  r->get_ref("bench");
  recvRc = r->receiveOutputFiles();
  release(r);
  // The join comes before sendRc and sendText are read and before the streams and jobs are given
  // up, since the sender thread uses them until it ends.
  sender.join();
  // The time includes both release() calls, so their 10 ms polling steps count in it, which shows
  // most in short transfers.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  delete tx;
  delete rx;
  sent->rel_ref("bench");
  back->rel_ref("bench");
  if (sendRc != 0 || recvRc != 0) {
    fprintf(stderr, "send %d: %s\nreceive %d: %s\n", sendRc, sendText.data(), recvRc,
            recvText.data());
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? atoi(argv[1]) : 1024;
  const int files = argc > 2 ? atoi(argv[2]) : 1000;
  register_shared_records();
  // A write to a socket whose other end has closed then fails with EPIPE instead of killing the
  // bench.
  signal(SIGPIPE, SIG_IGN);
  passwd* pw = getpwnam("nobody");
  if (pw == nullptr || geteuid() != 0) {
    fprintf(stderr, "run as root, with the user nobody\n");
    return 2;
  }
  char tmpl[] = "/var/tmp/zqfilesbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  // mkdtemp makes the directory with mode 0700 for root, so without this nobody could neither
  // enter it nor create the copies.
  chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
  const std::string config = dir + "/Zorq_config";
  std::ofstream(config) << "BIN = " << kBin << "\n";
  setenv("ZORQ_CONFIG", config.c_str(), 1);
  int status = 0;

  const std::string big = dir + "/big", bigCopy = dir + "/big.copy";
  {
    // The inner scope closes the stream, so the whole file is written out before the transfer
    // reads it.
    std::ofstream out(big, std::ios::binary);
    std::vector<char> block(1 << 20, 'z');
    for (int i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  chown(big.c_str(), pw->pw_uid, pw->pw_gid);
  const double s1 = transfer(*pw, {big}, {bigCopy});
  if (s1 < 0) status = 1;
  else printf("one file of %d MiB: %.2f s, %.0f MB/s\n", mib, s1, mib * 1.048576 / s1);
  unlink(big.c_str());
  unlink(bigCopy.c_str());

  std::vector<std::string> sources, destinations;
  const std::string small = dir + "/small";
  mkdir(small.c_str(), 0755);
  chown(small.c_str(), pw->pw_uid, pw->pw_gid);
  for (int i = 0; i < files; ++i) {
    std::string p = small + "/f" + std::to_string(i);
    // The fill letter runs from a to z and starts over, so file 26 holds the same bytes as file 0.
    std::ofstream(p) << std::string(1024, 'a' + i % 26);
    chown(p.c_str(), pw->pw_uid, pw->pw_gid);
    sources.push_back(p);
    destinations.push_back(p + ".copy");
  }
  const double s2 = transfer(*pw, sources, destinations);
  if (s2 < 0) status = 1;
  else printf("%d files of 1 KiB: %.2f s\n", files, s2);
  system(("rm -rf '" + dir + "'").c_str());
  return status;
}
