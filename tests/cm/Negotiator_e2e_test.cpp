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
  // 150 (QueryGrallix) keeps its place in the table; its class comes with the partitions.
  EXPECT_EQ(askInt(connectTcp(stream_port), 150, true), NOT_AVAILABLE);
  EXPECT_EQ(askInt(connectTcp(collector_port), 123, true), NOT_AVAILABLE);
  EXPECT_EQ(askInt(connectLocal(sock), 150, false), NOT_AVAILABLE);
  // 13 has no handler at all: the connection is closed without an answer.
  EXPECT_EQ(askInt(connectTcp(stream_port), 13, true), -1);
  {
    // 1000 connections that never prove themselves keep no proven sender out.
    SilentFlood flood(stream_port, 1000);
    EXPECT_EQ(flood.opened(), 1000);
    EXPECT_EQ(askInt(connectTcp(stream_port), 150, true), NOT_AVAILABLE);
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

// A sender that stops in the middle of its request holds no lock: the numbers whose request
// is read whole first (the daemons a machine runs, and the user commands that run under the
// execution lock) leave that lock to others meanwhile, such as an execute node's step limit
// (90).
TEST(NegotiatorProgram, AHalfSentRequestKeepsNoOtherSenderWaiting) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakePeer master([](ZqStream& s, const TransHeader&, const MungeCredential&) {
    s.decode();
    s.skiprecord();
  });
  ASSERT_TRUE(master.ready());
  const int stream_port = freePort(), collector_port = freePort();
  const std::string conf = cluster.writeConfig(
      "NEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
      "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
      "\nMASTER_STREAM_PORT = " + std::to_string(master.port()) +
      "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n");
  DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                           cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  ASSERT_TRUE(within(20, [&] { return listening(stream_port); })) << negotiator.output();

  // 169: the daemons a machine runs; 21, 39, 40, 82, 119: clean-machine, remove, hold, the
  // daemon information and the class query.
  for (int number : {169, 21, 39, 40, 82, 119}) {
    SCOPED_TRACE(number);
    SocketConnection* slow = connectTcp(stream_port);
    ASSERT_NE(slow, nullptr);
    ZqStream half(slow);
    ASSERT_TRUE(sendHeader(half, number, true));
    // A fragment that announces 8 bytes and brings 2.
    const unsigned char part[] = {0x80, 0x00, 0x00, 0x08, 0x00, 0x00};
    ASSERT_EQ(slow->write(part, sizeof part), static_cast<int>(sizeof part));

    std::atomic<int> answer{-100};
    std::thread other([&] {
      SocketConnection* c = connectTcp(stream_port);
      if (c == nullptr) {
        answer = -2;
        return;
      }
      ZqStream s(c);
      s.setTimeout(60);
      string step("localhost.1.0");
      int kind = 0, got = -1;
      s.encode();
      if (sendHeader(s, 90, true) && s.route(step) && s.route(kind) && s.endofrecord(1)) {
        s.decode();
        if (s.route(got)) answer = got;
      }
      if (answer == -100) answer = -1;
    });
    EXPECT_TRUE(within(10, [&] { return answer.load() != -100; }))
        << "the step limit waited for the half-sent request";
    ::shutdown(slow->get_fd(), SHUT_RDWR);
    other.join();
    EXPECT_EQ(answer.load(), 0) << "an unknown step is answered 0";
  }
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator.output().c_str());
}

}  // namespace
