// Zorq_negotiator as a program, started from a configuration in a temporary cluster with a
// private munged and a fake master: it logs its banner, tells the master it is up (67),
// listens on its stream and collector ports and its local socket, answers a registered
// number whose class is not built yet with a refusal and closes an unregistered one,
// rereads its configuration on SIGHUP (through the negotiator thread, or at once with an
// interval of 0) and exits 0 on SIGTERM with its threads stopped, all bounded in time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>

#include "zqapi/identity/SenderClass.h"
#include "zqapi/trans/NotAvailable.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A master that takes the negotiator's announcement: 67 is one empty record.
void takeAnnouncement(ZqStream& s, const TransHeader&, const MungeCredential&) {
  s.decode();
  s.skiprecord();
}

// The negotiator's ports and its master's.
std::string portSettings(int stream_port, int collector_port, int master_port) {
  return "NEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
         "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
         "\nMASTER_STREAM_PORT = " + std::to_string(master_port) + "\n";
}

TEST(NegotiatorProgram, AnnouncesItselfServesRereadsOnSighupAndStopsOnSigterm) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakePeer master(takeAnnouncement);
  ASSERT_TRUE(master.ready());
  const int stream_port = freePort(), collector_port = freePort();
  ASSERT_GT(stream_port, 0);
  ASSERT_GT(collector_port, 0);
  const std::string base = portSettings(stream_port, collector_port, master.port()) +
                           "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n";
  const std::string conf = cluster.writeConfig(base + "NEGOTIATOR_CYCLE_DELAY = 2\n");
  // While the negotiator is down, a trap on its port catches a proof sent to it.
  const std::string caught = catchProof(stream_port, 150);
  ASSERT_FALSE(caught.empty());
  DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                           cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());

  ASSERT_TRUE(negotiator.waitOutput("***       ZORQ_NEGOTIATOR STARTING UP        ***", 20));
  EXPECT_TRUE(master.waitReceived(67, 20)) << "the master hears that the negotiator is up";
  EXPECT_EQ(master.refused(), 0);

  // The listeners open one after another: wait for all three.
  struct stat st{};
  const std::string sock = cluster.comm() + "/negotiator_stream_sun";
  ASSERT_TRUE(within(20, [&] {
    return listening(stream_port) && listening(collector_port) && stat(sock.c_str(), &st) == 0;
  })) << "listeners";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 150 (QueryGrallix) without Grallix configured answers 0.
  EXPECT_EQ(askInt(connectTcp(stream_port), 150, true), 0);
  // The collector port serves the same table: a make request under the default scheduler
  // is answered RESERVATION_SCHEDULER_NOT_SUPPORTED.
  EXPECT_EQ(askInt(connectTcp(collector_port), 123, true), -14);
  EXPECT_EQ(askInt(connectLocal(sock), 150, false), 0);
  // 13 has no handler at all: the connection is closed without an answer.
  EXPECT_EQ(askInt(connectTcp(stream_port), 13, true), -1);
  {
    // 1000 connections that never prove themselves keep no proven sender out.
    SilentFlood flood(stream_port, 1000);
    EXPECT_EQ(flood.opened(), 1000);
    EXPECT_EQ(askInt(connectTcp(stream_port), 150, true), 0);
  }
  // The caught proof is good for the trap's exchange only.
  EXPECT_EQ(askIntWithProof(connectTcp(stream_port), 150, caught), -1);
  EXPECT_TRUE(negotiator.waitOutput("does not answer this connection's challenge", 20));

  // With an interval of 60 the negotiator thread runs the reconfiguration.
  cluster.writeConfig(base + "NEGOTIATOR_CYCLE_DELAY = 7\nNEGOTIATOR_INTERVAL = 0\n");
  ASSERT_TRUE(negotiator.signal(SIGHUP));
  ASSERT_TRUE(negotiator.waitOutput("Max_CM_cycle_delay = 0", 20));
  std::string out = negotiator.output();
  EXPECT_EQ(count(out, "Reconfig is pending, perform the reconfig in the dispatch thread."), 1u);
  EXPECT_EQ(count(out, "Re reading config file"), 1u);
  EXPECT_NE(out.find("Min_CM_cycle_delay = 7"), std::string::npos);
  EXPECT_EQ(count(out, "ZORQ_NEGOTIATOR STARTING UP"), 1u) << "the banner is the start's";

  // Now with an interval of 0 the signal's own thread rereads at once.
  cluster.writeConfig(base + "NEGOTIATOR_CYCLE_DELAY = 9\nNEGOTIATOR_INTERVAL = 0\n");
  ASSERT_TRUE(negotiator.signal(SIGHUP));
  ASSERT_TRUE(negotiator.waitOutput("Min_CM_cycle_delay = 9", 20));
  out = negotiator.output();
  EXPECT_EQ(count(out, "Re reading config file"), 2u);
  EXPECT_EQ(count(out, "Reconfig is pending"), 1u);

  ASSERT_TRUE(negotiator.signal(SIGTERM));
  const int status = negotiator.waitExit(30);
  ASSERT_NE(status, -1) << "no exit after SIGTERM";
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  out = negotiator.output();
  EXPECT_NE(out.find("Killed by SIGTERM"), std::string::npos);
  EXPECT_NE(out.find("the negotiator thread, the timers and the listeners have stopped."),
            std::string::npos);
  EXPECT_EQ(out.find("still running"), std::string::npos);
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", out.c_str());
}

// A sender that stops in the middle of its request holds no lock, whatever its number: the
// frame reads the request of every number that runs under the execution lock before the
// handler takes it, so an execute node's step limit (90, which takes the lock) is answered
// meanwhile.
TEST(NegotiatorProgram, AHalfSentRequestOfAnyNumberKeepsNoOtherSenderWaiting) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakePeer master([](ZqStream& s, const TransHeader&, const MungeCredential&) {
    s.decode();
    s.skiprecord();
  });
  ASSERT_TRUE(master.ready());
  const int stream_port = freePort(), collector_port = freePort();
  const std::string conf = cluster.writeConfig(
      portSettings(stream_port, collector_port, master.port()) + "ZORQ_ADMIN = root\n" +
      "NEGOTIATOR_DEBUG = D_FULLDEBUG\n");
  DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                           cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  ASSERT_TRUE(within(20, [&] { return listening(stream_port); })) << negotiator.output();

  auto stepLimit = [&] {
    SocketConnection* c = connectTcp(stream_port);
    if (c == nullptr) return false;
    ZqStream s(c);
    s.setTimeout(60);
    string step("localhost.1.0");
    int kind = 0, got = -1;
    if (!(sendHeader(s, 90, true) && (s.encode(), s.route(step)) && s.route(kind) &&
          s.endofrecord(1)))
      return false;
    s.decode();
    // An unknown step is answered 0.
    return s.route(got) && got == 0;
  };
  EXPECT_EQ(numbersThatHoldTheLock(stream_port, 188, stepLimit), std::vector<int>{});
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator.output().c_str());
}

// What the daemons of the cluster send, sent by an ordinary user, is refused at the door and
// changes nothing: no handler runs for it. The user's own commands still reach theirs.
TEST(NegotiatorProgram, DaemonOnlyNumbersAreRefusedToAnOrdinaryUser) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakePeer master(takeAnnouncement);
  ASSERT_TRUE(master.ready());
  const int stream_port = freePort(), collector_port = freePort();
  const std::string conf = cluster.writeConfig(
      portSettings(stream_port, collector_port, master.port()) + "NEGOTIATOR_DEBUG = D_FULLDEBUG\n");
  DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                           cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  ASSERT_TRUE(within(20, [&] { return listening(stream_port); })) << negotiator.output();
  const uid_t nobody = 65534;
  // The job queue daemons' reports and intake, the machines' reports, the local central
  // managers' and the multicluster's exchanges.
  const int daemonOnly[] = {7,   8,   9,   10,  11,  12,  19,  20,  22,  23,  24,  27,
                            90,  93,  98,  99,  114, 120, 123, 132, 153, 169, 171, 172, 174,
                            175, 176, 177, 178, 179, 180, 183, 184, 185, 186};
  for (int n : daemonOnly)
    EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return askInt(connectTcp(stream_port), n, true); }),
              int(DOOR_REFUSED))
        << n;
  // A command of users is the user's to send.
  EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return askInt(connectTcp(stream_port), 150, true); }), 0);
  ASSERT_TRUE(negotiator.waitOutput("transaction 150 (QueryGrallix) from localhost, user nobody (uid", 10));
  EXPECT_EQ(servedFor(negotiator.output(), "nobody"), std::set<int>{150});
  EXPECT_TRUE(negotiator.waitOutput("transaction 169 (SendDaemonsRunsHere) from localhost, user "
                                    "nobody, refused: only a daemon of the cluster may send it",
                                    10));
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator.output().c_str());
}

}  // namespace
