// The ids a job runs under are the proven sender's: a job whose credential carries other ids
// is stored and announced to the negotiator with the uid and gid the transport proved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

// Ids are checked at two points: in the job that a fake negotiator receives while the daemon runs,
// and in the record left in the spool after the daemon has exited. Both must equal this process's
// effective uid and gid, since this process is the submitter.
TEST(JobOwner, StoredAndAnnouncedWithTheProvenSendersIds) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  register_shared_records();
  ZqMachine::register_model_kinds();
  // Guards the map, which the negotiator's handler fills while the test body polls it.
  std::mutex m;
  std::map<std::string, std::pair<int, int>> announced;  // job id -> uid, gid
  FakePeer negotiator{[&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if (h.number() != 7) return;
    Element* e = nullptr;
    Element* ending = nullptr;
    // Both elements must decode before the job counts, so a transaction cut off after its first
    // element announces nothing.
    const bool ended = Element::route_decode(s, e) && Element::route_decode(s, ending);
    Element::free_elem(ending);
    if (Job* j = ended ? dynamic_cast<Job*>(e) : nullptr) {
      std::lock_guard<std::mutex> g(m);
      // The ids are copied out as plain ints because the decoded job is freed just below.
      announced[j->name.data()] = {j->credential().uid, j->credential().gid};
    }
    Element::free_elem(e);
    // The acknowledgement goes out whether or not a job was decoded.
    int ack = 1;
    s.encode();
    if (s.route(ack)) s.endofrecord(1);
  }};
  ASSERT_TRUE(negotiator.ready());
  const std::string spool = cluster.dir() + "/spool";
  ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
  const std::string admin = cluster.writeFile(
      "Zorq_admin", "default: type = user\ndefault: type = group\nbatch: type = class\n");
  const int port = freePort();
  const std::string conf = cluster.writeConfig(
      "SPOOL = " + spool + "\nADMIN_FILE = " + admin + "\nSCHEDD_STREAM_PORT = " +
      std::to_string(port) + "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
      "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
      std::to_string(negotiator.port()) + "\nNEGOTIATOR_COLLECTOR_PORT = " +
      std::to_string(negotiator.port()) + "\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\n");
  DaemonProcess daemon("schedd/Zorq_schedd", conf, {"-f", "-c", cluster.comm()},
                       cluster.dir() + "/schedd.out");
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(within(20, [&] { return listening(port); })) << daemon.output();

  auto [host, number] = getJobId(port);
  ASSERT_GT(number, 0);
  JobSpec spec;
  spec.host = host;
  spec.number = number;
  Job* job = makeJob(spec);
  // No uid of its own (so it is not refused as another user's), a gid that is not ours.
  job->credential().uid = -1;
  // The offset makes the claimed gid differ from the proven one: with an effective gid of 1000 the
  // job claims 5242, so a daemon that kept the claim would fail both comparisons.
  job->credential().gid = static_cast<int>(getegid()) + 4242;
  Submit r = submit(port, job);
  job->rel_ref("test");
  ASSERT_EQ(r.second, 1) << daemon.output();
  const std::string id = host + "." + std::to_string(number);
  const std::pair<int, int> proven{static_cast<int>(geteuid()), static_cast<int>(getegid())};
  // The announcement is awaited separately from the submit answer, and the lock is held only for
  // each look so that the handler can get in between.
  ASSERT_TRUE(within(20, [&] {
    std::lock_guard<std::mutex> g(m);
    return announced.count(id) == 1;
  }));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(announced[id], proven) << "announced with the proven ids";
  }
  // The daemon must have exited before its queue is opened here, so that the scan reads what it
  // finally left on disk.
  ASSERT_TRUE(daemon.signal(SIGTERM));
  ASSERT_TRUE(WIFEXITED(daemon.waitExit(20)));
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
  int stored = 0;
  for (Job* j : q.scan_all()) {
    if (id == j->name.data()) {
      ++stored;
      EXPECT_EQ(std::make_pair(j->credential().uid, j->credential().gid), proven)
          << "stored with the proven ids";
    }
    // Each scanned job carries a reference to drop, whether or not its name matched.
    j->rel_ref("test");
  }
  // The count catches a job that is missing (0), for which the loop would compare nothing, as well
  // as one stored twice (2).
  EXPECT_EQ(stored, 1);
}

}  // namespace
