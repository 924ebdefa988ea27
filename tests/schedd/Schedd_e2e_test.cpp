// Zorq_schedd as a program, started from a configuration in a temporary directory with a
// private munged and a fake negotiator and collector on loopback: its stores and spool sweep,
// its banner and listeners, the reset notice and machine reports, the door's refusals of
// forged senders, SIGHUP's dump, the three stop signals, a second signal, and the exit code
// of a spool that cannot be written. Everything is bounded in time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "lib/model/Reservation.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/model/SharedRecords.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/trans/NotAvailable.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

using namespace zqtest;

namespace {

const char* const kReservationDump = "/tmp/SCHEDD.ZqReservation";

class ScheddProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    ASSERT_TRUE(negotiator.ready() && collector.ready());
    spool = cluster.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    stream_port = freePort();
    status_port = freePort();
  }
  void TearDown() override {
    if (HasFailure() && daemon) fprintf(stderr, "schedd output:\n%s", daemon->output().c_str());
  }
  // The lines every run has; extra may replace them (a later line wins).
  std::string config(const std::string& extra) {
    return cluster.writeConfig(
        "SPOOL = " + spool + "\nSCHEDD_STREAM_PORT = " + std::to_string(stream_port) +
        "\nSCHEDD_STATUS_PORT = " + std::to_string(status_port) +
        "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
        std::to_string(negotiator.port()) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector.port()) +
        "\nZORQ_USERID = root\nZORQ_ADMIN = zqadmin\nSCHEDD_INTERVAL = 1\n"
        "SCHEDD_DEBUG = D_SCHEDD D_SPOOL\n" +
        extra);
  }
  // Starts the daemon with a umask that would make its stores unreadable to the group.
  void start(const std::string& extra = "") {
    daemon = std::make_unique<DaemonProcess>(
        "schedd/Zorq_schedd", config(extra),
        std::vector<std::string>{"-f", "-c", cluster.comm()}, cluster.dir() + "/schedd.out");
    mode_t old = umask(077);
    ASSERT_TRUE(daemon->start());
    umask(old);
  }
  void waitServing() {
    ASSERT_TRUE(daemon->waitOutput("ZORQ_SCHEDD STARTING UP", 20));
    struct stat st{};
    ASSERT_TRUE(within(20, [&] {
      return listening(stream_port) && listening(status_port) &&
             stat(localSocket().c_str(), &st) == 0;
    })) << "listeners";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  std::string localSocket() { return cluster.comm() + "/schedd_stream_sun"; }
  int ask(int number) { return askInt(connectTcp(stream_port), number, true); }
  // A request for all jobs (a relayed one names its cluster); the count that ends the list,
  // -9 when no such list came.
  int sendAll(int number, const char* cluster = nullptr) {
    SocketConnection* c = connectTcp(stream_port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    if (!sendHeader(s, number, true)) return -9;
    s.encode();
    if (cluster) {
      string name = cluster;
      if (!s.route(name)) return -9;
    }
    if (!s.endofrecord(1)) return -9;
    s.decode();
    Element* e = nullptr;
    int count = -9;
    if (Element::route_decode(s, e) && e != nullptr && e->type() == KIND_Integer) e->to_int(count);
    if (e) Element::free_elem(e);
    return count;
  }
  int askLocal(int number) { return askInt(connectLocal(localSocket()), number, false); }
  unsigned mode(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // Declared before the peers, whose threads write them until the peers are gone.
  std::mutex reports_m;
  std::vector<std::string> reported;  // the machine names of the reports that decoded
  TestCluster cluster;
  FakePeer negotiator{[](ZqStream&, const TransHeader&, const MungeCredential&) {}};
  // Takes each machine report as the negotiator does: one buffer holding a machine record.
  FakePeer collector{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if ((h.route_flag & 0xFFFFFF) != 19) return;
    datum buffer{nullptr, 0};
    if (!s.route(&buffer)) return;
    ZqStream in(new MemoryConnection(buffer));
    in.decode();
    in.skiprecord();
    auto* m = new ZqMachine;
    m->get_ref(nullptr);
    Element* e = m;
    if (Element::route_decode(in, e) && e == m) {
      std::lock_guard<std::mutex> lk(reports_m);
      reported.push_back(m->name().data());
    }
    m->rel_ref(nullptr);
    delete[] buffer.dptr;
  }};
  std::unique_ptr<DaemonProcess> daemon;
  std::string spool;
  int stream_port = 0, status_port = 0;
};

TEST_F(ScheddProgram, StartsWithItsStoresResetsTheCentralManagerAndReports) {
  std::ofstream(spool + "/job000009.jcf") << "a job nobody owns";
  start();
  waitServing();
  for (const char* store : {"reservation_queue", "job_queue", "fair_share_queue"})
    for (const char* ext : {".pag", ".dir"})
      EXPECT_EQ(mode(spool + "/" + store + ext), 0660u) << store << ext;
  EXPECT_EQ(access((spool + "/job000009.jcf").c_str(), F_OK), -1) << "stray file swept";
  EXPECT_TRUE(negotiator.waitReceived(22, 20));
  // One report at start and one per second after.
  ASSERT_TRUE(within(20, [&] {
    std::lock_guard<std::mutex> lk(reports_m);
    return reported.size() >= 2;
  }));
  {
    std::lock_guard<std::mutex> lk(reports_m);
    EXPECT_EQ(reported[0], localOfficialHostname()) << "this machine's own record";
  }
  EXPECT_EQ(negotiator.refused() + collector.refused(), 0);
}

// The door: orders of the central manager from a proven sender that is not it, and
// administrative commands from a proven user who is no administrator, are refused before any
// handler runs; the same numbers pass from the right senders (to the handlers that are not
// built yet).
TEST_F(ScheddProgram, DoorRefusesForgedSendersAndAdmitsTheRightOnes) {
  start();
  waitServing();
  // Every number reaches its driver through the door: administrators' numbers are refused
  // to root, the others pass to their handlers.
  const std::set<int> admin = {49, 71, 82, 113, 145, 156};
  // 2, 3, 4, 5, 6, 30, 31, 34, 35, 45, 46, 47, 58, 59, 60, 63, 65, 67, 72, 81, 88, 89, 95,
  // 96, 102, 110, 116, 118, 123, 124, 125, 126, 131, 133, 139, 141, 149, 152, 155, 158, 160,
  // 164, 166, 182 and 187 are served, 49, 71, 82 and 156 only to administrators (their own
  // tests speak them), 137 and 142 only to another cluster's daemons, 108 and 109 only to
  // another cluster's central managers (refused to this cluster's), 136 to this cluster's
  // daemons too.
  for (int n : {137, 142, 108, 109}) EXPECT_EQ(ask(n), int(DOOR_REFUSED)) << n;
  EXPECT_EQ(ask(136), 0);
  for (int n : {49,
                71,  82,  93,  94,
                113, 135, 138, 143,
                144, 145, 146, 148, 156})
    EXPECT_EQ(ask(n), admin.count(n) ? int(DOOR_REFUSED) : int(NOT_AVAILABLE)) << n;
  // 25 is served: the job list (none yet), ended by an integer element holding its length.
  // 181 only to another cluster's central manager; 173 reaches its handler, which answers
  // nothing to a request without its job id.
  EXPECT_EQ(sendAll(25), 0);
  EXPECT_EQ(ask(181), int(DOOR_REFUSED));
  EXPECT_EQ(ask(173), -1);
  EXPECT_EQ(ask(13), -1) << "a number without a row is not served";
  // Outside a multicluster the multicluster query answers the count 0; an empty refetch
  // request or key reaches its handler, which reads nothing and answers nothing.
  EXPECT_EQ(ask(141), 0);
  EXPECT_EQ(ask(116), -1);
  EXPECT_EQ(ask(152), -1);
  EXPECT_EQ(ask(93), NOT_AVAILABLE) << "a daemon of the cluster";
  EXPECT_EQ(ask(82), DOOR_REFUSED) << "root is not in ZORQ_ADMIN";
  EXPECT_EQ(askLocal(113), DOOR_REFUSED);
  ASSERT_TRUE(daemon->waitOutput("transaction 82 (DaemonInfo) from localhost, user root, "
                                 "refused: only an administrator may send it",
                                 10));
  EXPECT_TRUE(daemon->waitOutput("Error encountered receiving cluster list.", 10));
  EXPECT_TRUE(daemon->waitOutput("Error receiving jobqueue_key.", 10));
  EXPECT_EQ(daemon->output().find("transaction DaemonInfo (82) is not available"),
            std::string::npos)
      << "a refused command's handler never runs";
  ASSERT_TRUE(daemon->signal(SIGTERM));
  ASSERT_TRUE(WIFEXITED(daemon->waitExit(20)));

  // Now the central manager is another machine, and root an administrator. It is named by a
  // loopback address nobody listens on, so no name is looked up and nothing leaves loopback.
  daemon.reset();
  start("MACHINE_LIST = localhost 127.0.0.2\nCENTRAL_MANAGER_LIST = 127.0.0.2\nZORQ_ADMIN = root\n");
  waitServing();
  EXPECT_EQ(ask(4), DOOR_REFUSED);
  EXPECT_EQ(ask(25), DOOR_REFUSED);
  EXPECT_EQ(ask(181), int(DOOR_REFUSED)) << "the remote form of 25 is another cluster's";
  EXPECT_EQ(askLocal(65), DOOR_REFUSED);
  EXPECT_EQ(ask(82), -1) << "an administrator's request without its record gets no answer";
  EXPECT_TRUE(daemon->waitOutput(
      "refused: only the central manager may send it: host localhost is not the central "
      "manager 127.0.0.2",
      10));
}

class StopSignal : public ScheddProgram, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, ShutsDownInOrderTellingTheCollector) {
  start();
  waitServing();
  ASSERT_TRUE(daemon->signal(GetParam()));
  int status = daemon->waitExit(20);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = daemon->output();
  const char* first = GetParam() == SIGTERM ? "SIGTERM occurred, exiting."
                      : GetParam() == SIGQUIT ? "SIGQUIT occurred, exiting."
                                              : "SIGINT occurred, exiting.";
  EXPECT_NE(out.find(first), std::string::npos);
  for (const char* line : {"Zorq_schedd shutting down now.",
                           "schedd shutting down with 0 jobs on the queue.",
                           "schedd shutting down with 0 reservations on the queue.",
                           "Shutdown completed. Exiting now."})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_TRUE(collector.waitReceived(24, 5));
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, StopSignal, ::testing::Values(SIGTERM, SIGQUIT, SIGINT));

// A collector whose accept queue is full: connections to it hang, so the shutdown waits for
// its notice, and a second signal must end the daemon at once.
// What the central manager and the cluster's other daemons send, sent by an ordinary user, is
// refused at the door before its request is read and changes nothing: no handler runs for
// it. What users send still reaches its handler.
TEST_F(ScheddProgram, DaemonOnlyNumbersAreRefusedToAnOrdinaryUser) {
  start("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\n");
  waitServing();
  const uid_t nobody = 65534;
  // The central manager's orders; the daemons' reports of steps, executables, credentials,
  // job records, hierarchical failures, drain and resume, and the multi-cluster exchanges.
  const int daemonOnly[] = {2,   3,   4,   5,   6,   25,  35,  45,  46,  47,  59,  60,  63,
                            65,  67,  81,  88,  93,  95,  96,  102, 110, 116, 118, 124, 125,
                            126, 131, 133, 143, 144, 146, 148, 152, 155, 158, 160, 164, 166,
                            173, 181, 182, 187};
  for (int n : daemonOnly)
    EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return ask(n); }), int(DOOR_REFUSED)) << n;
  // An interactive job's API process runs as its owner: 89 passes the door, and its handler
  // answers a user for a job that is not the user's (here: none) with a refusal.
  auto askWithId = [&](int n) {
    SocketConnection* c = connectTcp(stream_port);
    if (c == nullptr) return -2;
    ZqStream s(c);
    s.setTimeout(10);
    string id("localhost.1.0");
    if (!sendHeader(s, n, true)) return -1;
    s.encode();
    if (!s.route(id) || !s.endofrecord(1)) return -1;
    s.decode();
    int answer = -1;
    return s.route(answer) ? answer : -1;
  };
  EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return askWithId(89); }), -1);
  // Submitting stays open to every user.
  EXPECT_GT(askAs(cluster, nobody, nobody, [&] { return ask(30); }), 0);
  ASSERT_TRUE(daemon->waitOutput("transaction 30 (GetJobid) from localhost, user nobody (uid", 10));
  EXPECT_EQ(servedFor(daemon->output(), "nobody"), (std::set<int>{30, 89}));
  EXPECT_TRUE(daemon->waitOutput("transaction 102 (HierarchicalFailureCmd) from localhost, user "
                                 "nobody, refused: only a daemon of the cluster or another cluster "
                                 "of the multicluster may send it: user nobody does not run the "
                                 "cluster's daemons",
                                 10));
}

// A request that stops after its first fragment's header holds no lock, whatever its number:
// every number that runs under the execution lock has its request read whole by the frame
// first, so a job check (72, which takes the lock) is answered meanwhile.
TEST_F(ScheddProgram, AHalfSentRequestOfAnyNumberKeepsNoOtherSenderWaiting) {
  start("ZORQ_ADMIN = root\n");
  waitServing();
  auto jobCheck = [&] {
    SocketConnection* c = connectTcp(stream_port);
    if (c == nullptr) return false;
    ZqStream s(c);
    s.setTimeout(60);
    string id("localhost.1");
    int submitted = 0, answer = 0;
    if (!sendHeader(s, 72, true)) return false;
    s.encode();
    if (!(s.route(id) && s.route(submitted) && s.endofrecord(1))) return false;
    s.decode();
    // No such job: a nonzero answer.
    return s.route(answer) && answer != 0;
  };
  EXPECT_EQ(numbersThatHoldTheLock(stream_port, 188, jobCheck), std::vector<int>{});
}

TEST_F(ScheddProgram, NeitherSilentConnectionsNorATricklingSubmitterKeepOthersOut) {
  start();
  waitServing();
  {
    SilentFlood flood(stream_port, 1000);
    EXPECT_EQ(flood.opened(), 1000);
    EXPECT_GT(ask(30), 0) << "GetJobid past 1000 silent connections";
  }
  // A submitter that sends the start of its job and then nothing more holds no lock: others
  // get their job numbers meanwhile.
  SocketConnection* t = connectTcp(stream_port);
  ASSERT_NE(t, nullptr);
  ZqStream slow(t);
  ASSERT_TRUE(sendHeader(slow, 34, true));
  const unsigned char part[] = {0x80, 0x00, 0x10, 0x00, 0x00, 0x00};
  ASSERT_EQ(t->write(part, sizeof part), static_cast<int>(sizeof part));
  std::atomic<int> number{-100};
  std::thread other([&] { number = ask(30); });
  EXPECT_TRUE(within(20, [&] { return number.load() != -100; })) << "GetJobid waited";
  ::shutdown(t->get_fd(), SHUT_RDWR);  // the trickler gives up
  other.join();
  EXPECT_GT(number.load(), 0);
}

TEST_F(ScheddProgram, RefusesAProofCaughtByATrapOnItsPort) {
  // While the daemon is down, a trap on its port catches a proof sent to it.
  const std::string caught = catchProof(stream_port, 30);
  ASSERT_FALSE(caught.empty());
  start();
  waitServing();
  EXPECT_EQ(askIntWithProof(connectTcp(stream_port), 30, caught), -1);
  EXPECT_TRUE(daemon->waitOutput("does not answer this connection's challenge", 20));
  EXPECT_GT(ask(30), 0) << "a fresh proof is served";
}

TEST_F(ScheddProgram, SecondSignalExitsAtOnce) {
  int stuck = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(stuck, 0), 0);
  ASSERT_EQ(getsockname(stuck, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  start("NEGOTIATOR_COLLECTOR_PORT = " + std::to_string(ntohs(a.sin_port)) +
        "\nSCHEDD_INTERVAL = 3600\n");
  waitServing();
  ASSERT_TRUE(daemon->signal(SIGTERM));
  ASSERT_TRUE(daemon->waitOutput("Zorq_schedd shutting down now.", 10));
  ASSERT_TRUE(daemon->signal(SIGTERM));
  int status = daemon->waitExit(5);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(daemon->output().find("Shutdown completed."), std::string::npos);
  for (int f : fillers) close(f);
  close(stuck);
}

TEST_F(ScheddProgram, SighupDumpsTheReservationTreeAndRearmsTheTimers) {
  {
    register_shared_records();
    ReservationQueue q((spool + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660);
    Reservation r;
    r.id = "localhost.5.r";
    r.owner = "alice";
    ASSERT_EQ(q.store(r, 5), 0);
  }
  unlink(kReservationDump);
  start("print_btree_info_schedd = True\n");
  waitServing();
  ASSERT_TRUE(daemon->signal(SIGHUP));
  ASSERT_TRUE(daemon->waitOutput("SIGHUP occurred. Rereading configuration files.", 10));
  ASSERT_TRUE(within(10, [&] {
    const std::string out = daemon->output();
    size_t first = out.find("Set SCHEDD_INTERVAL to 1.");
    return first != std::string::npos &&
           out.find("Set SCHEDD_INTERVAL to 1.", first + 1) != std::string::npos;
  })) << "the timers are armed again";
  ASSERT_TRUE(within(10, [&] { return readFile(kReservationDump).find("localhost.5.r") !=
                                      std::string::npos; }));
  EXPECT_EQ(mode(kReservationDump), 0600u);
  unlink(kReservationDump);
  ASSERT_TRUE(daemon->signal(SIGTERM));
  EXPECT_TRUE(WIFEXITED(daemon->waitExit(20)));
}

// On a large stored queue the ports take connections at once, while the queue is still being
// read (its timers are set only after it), and a request sent then is answered once the whole
// queue is in: a client meets neither a refused connection nor a half-read queue.
TEST_F(ScheddProgram, ListensAtOnceOnAStoredQueueAndAnswersOnlyOnceItIsRead) {
  const int kJobs = 3000;
  register_shared_records();
  ZqMachine::register_model_kinds();
  ASSERT_TRUE(storeQueue(spool, "localhost", kJobs));
  start("SCHEDD_DEBUG =\n");
  ASSERT_TRUE(daemon->waitOutput("ZORQ_SCHEDD STARTING UP", 20));
  ASSERT_TRUE(within(120, [&] { return listening(stream_port); }));
  EXPECT_EQ(count(daemon->output(), "init_wakeup_timers:"), 0u) << "listened only once read";
  EXPECT_EQ(sendAllJobs(connectTcp(stream_port)).size(), size_t(kJobs));
}

TEST_F(ScheddProgram, UnwritableSpoolEndsStartUpWithExitCode1) {
  std::ofstream(spool + "/file") << "not a directory";
  spool += "/file/spool";
  start();
  int status = daemon->waitExit(30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(daemon->output().find("Cannot create reservation queue."), std::string::npos);
  EXPECT_NE(daemon->output().find("Shutdown completed. Exiting now."), std::string::npos);
}

}  // namespace
