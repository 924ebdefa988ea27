// The negotiator as a program with Grallix enabled: it loads our bridge simulator, starts
// the bridge message log, loads the machine at its dispatching cycle (the first load builds
// the model with its topology, a machine changed in the state file is rebuilt), and stops on
// SIGTERM, all bounded in time.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <vector>
#include <string>

#include "lib/model/Grallix.h"
#include "lib/model/QueryParms.h"
#include "platform/grallix/GxSimFixture.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

// Switches the stream to reading and drops the whole record unread, without an answer. The header
// and the credential are ignored too, so whatever the daemon announces to its master is accepted.
void takeAnnouncement(ZqStream& s, const TransHeader&, const MungeCredential&) {
  s.decode();
  s.skiprecord();
}

// Writes the configuration of a negotiator on the two ports with Grallix on our simulator.
std::string gxConfig(TestCluster& cluster, int master_port, int stream_port, int collector_port,
                     const std::string& more) {
  // The caller's extra lines go in with no separator after them, so a non-empty text has to end in
  // a newline. Without it the last extra setting would run into GRALLIX_ENABLED and spoil both.
  return cluster.writeConfig("NEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
                             "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
                             "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
                             "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n" + more +
                             "GRALLIX_ENABLED = true\nGRALLIX_BRIDGE_LIBRARY = " + binaryDir() +
                             "/platform/grallix/libzqgxbridge.so\n");
}

TEST(GxNegotiatorProgram, LoadsTheMachineFromTheBridgeAtItsCycle) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakePeer master(takeAnnouncement);
  ASSERT_TRUE(master.ready());
  const int stream_port = freePort(), collector_port = freePort();
  ASSERT_GT(stream_port, 0);
  ASSERT_GT(collector_port, 0);
  const std::string state = cluster.dir() + "/grallix.state";
  GxSimFixture machine = GxSimFixture::torus(2, 2, 2);
  ASSERT_TRUE(machine.write(state));
  // Has to be set before start(): the simulator runs inside the daemon, which gets its environment
  // when it is launched. A later setenv in the test would not reach it.
  setenv("ZQ_GXSIM_STATE", state.c_str(), 1);
  // One second for both the delay and the interval lets the changed state file below be seen by a
  // cycle soon after it is written, well inside the 60-second waits.
  const std::string conf = gxConfig(cluster, master.port(), stream_port, collector_port,
                                    "NEGOTIATOR_CYCLE_DELAY = 1\nNEGOTIATOR_INTERVAL = 1\n");
  DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                           cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  ASSERT_TRUE(negotiator.waitOutput("GX: cmGxManager::loadResources() - end successfully", 60))
      << negotiator.output();
  const std::string out = negotiator.output();
  EXPECT_NE(out.find("GX: BP count from bridge   = 8 BPs"), std::string::npos);
  EXPECT_NE(out.find("ZQ: GX: cmGxMachine::setupDataStructures() of GX machine end"), std::string::npos);
  // The simulator's own message came through the bridge log's pipe.
  EXPECT_TRUE(negotiator.waitOutput("gxsim: machine snapshot with 8 BPs", 30));

  // A second cable ring along every Z line: more wires, the same on every line.
  machine.ring(2);
  // The daemon keeps running while its state file is replaced. Nothing tells it of the change, so
  // a later cycle has to find the difference by itself.
  ASSERT_TRUE(machine.write(state));
  EXPECT_TRUE(negotiator.waitOutput("resources have changed. Must wipe old info and re-init!", 60))
      << negotiator.output();
  EXPECT_TRUE(negotiator.waitOutput("GX: Wire count from bridge = 80 Wires", 30));

  // The search for the success message starts at the change message, because the first load may
  // have logged the same success earlier. Only one that follows the change proves the rebuild went
  // through.
  EXPECT_TRUE(within(30, [&] {
    const std::string o = negotiator.output();
    const size_t changed = o.find("resources have changed");
    return changed != std::string::npos &&
           o.find("initialization of GX resources completed successfully", changed) != std::string::npos;
  }));

  ASSERT_TRUE(negotiator.signal(SIGTERM));
  const int status = negotiator.waitExit(30);
  const std::string tail = negotiator.output();
  // Shows at most the last 4000 characters. The size test comes first because the subtraction is
  // unsigned: 10000 characters start at 6000, while 1500 would wrap to a huge offset and make
  // substr throw.
  EXPECT_EQ(status, 0) << tail.substr(tail.size() > 4000 ? tail.size() - 4000 : 0);
  unsetenv("ZQ_GXSIM_STATE");
}

// What a Grallix query (150) answers: the leading integer and, after 1, the machine record.
struct GxAnswer {
  // Stays -1 when the exchange broke before an integer arrived, and becomes -2 when the answer was
  // 1 but the machine record could not be read. Other values are the daemon's own, so a failed
  // connection can't pass for a refusal with 0.
  int word = -1;
  std::vector<std::string> bps, partitions, drained;
  int totalJobs = -1;
};

// Makes one query on a new connection: header, parameters and end of record go out, then the
// stream is turned round for the integer and, if that is 1, the machine. Names are sent as given,
// duplicates included, so cleaning the list is left to the daemon.
GxAnswer askGrallix(int port, int flags, const std::vector<std::string>& names) {
  GxAnswer a;
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return a;
  ZqStream s(c);
  QueryParms parms;
  parms.flags = flags;
  for (const std::string& n : names) parms.gxObjects.insert(n.c_str());
  if (!sendHeader(s, 150, true)) return a;
  s.encode();
  Element* e = &parms;
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return a;
  s.decode();
  int word = -1;
  if (!s.route(word)) return a;
  a.word = word;
  if (word != 1) return a;
  // The integer stands in a record of its own. Its remainder has to be skipped before the machine,
  // which begins in the next record, can be decoded.
  s.skiprecord();
  GxMachine m;
  if (!m.routeFastPath(s)) {
    a.word = -2;
    return a;
  }
  UiList<GxBP>::cursor_t bc = nullptr;
  for (GxBP* bp = m.bps.list.next(bc); bp; bp = m.bps.list.next(bc)) {
    // Names are copied into std::string because the decoded machine is a local and its components
    // end with this function.
    a.bps.push_back(bp->name.data());
    if (bp->drainedFlag) a.drained.push_back(bp->name.data());
  }
  UiList<GxPartition>::cursor_t pc = nullptr;
  for (GxPartition* p = m.partitions.list.next(pc); p; p = m.partitions.list.next(pc))
    a.partitions.push_back(p->name.data());
  a.totalJobs = m.totalJobs;
  return a;
}

TEST(GxNegotiatorProgram, AnswersTheGrallixQuery) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakePeer master(takeAnnouncement);
  ASSERT_TRUE(master.ready());
  const int stream_port = freePort(), collector_port = freePort();
  ASSERT_GT(stream_port, 0);
  ASSERT_GT(collector_port, 0);
  const std::string state = cluster.dir() + "/grallix.state";
  GxSimFixture machine = GxSimFixture::torus(2, 2, 2);
  machine.extra.push_back("partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000");
  machine.extra.push_back("partition OTHER state 0 bps R100");
  ASSERT_TRUE(machine.write(state));
  setenv("ZQ_GXSIM_STATE", state.c_str(), 1);
  // The pattern fits the names that begin with R1, which are four of the eight BPs: R100, R110,
  // R101 and R111.
  const std::string drain = cluster.dir() + "/drain";
  { std::ofstream(drain) << "R1.*\n"; }
  setenv("ZQ_BP_DRAIN_FILE", drain.c_str(), 1);
  const std::string conf = gxConfig(cluster, master.port(), stream_port, collector_port, "");
  DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                           cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  // The open port is the only sign of readiness waited for. The query right after it already
  // expects all 8 BPs, so the model has to be in place by the time the daemon answers.
  ASSERT_TRUE(within(30, [&] { return listening(stream_port); }));

  GxAnswer all = askGrallix(stream_port, QueryParms::QUERY_ALL, {});
  EXPECT_EQ(all.word, 1);
  EXPECT_EQ(all.bps.size(), 8u);
  EXPECT_EQ(all.totalJobs, 0);
  // Each row gives the query's kind and names, then the expected integer and the number of BPs and
  // partitions. A query for one kind must leave the other list empty, and the word all selects
  // everything only as the first name.
  const struct {
    const char* what;
    int flags;
    std::vector<std::string> names;
    int word;
    size_t bps, partitions;
  } cases[] = {
      {"BPs: ALL in capitals", QueryParms::QUERY_GX_BASE_PARTITION, {"ALL"}, 1, 8, 0},
      {"BPs: a list, a duplicate and the word all second", QueryParms::QUERY_GX_BASE_PARTITION,
       {"R000", "R100", "R000", "all"}, 1, 2, 0},
      {"BPs: an empty list names one empty BP", QueryParms::QUERY_GX_BASE_PARTITION, {}, 1, 0, 0},
      {"partitions: all", QueryParms::QUERY_GX_PARTITION, {"all"}, 1, 0, 2},
      {"partitions: named", QueryParms::QUERY_GX_PARTITION, {"ZQ26123000000001"}, 1, 0, 1},
      {"partitions: named twice, asked once", QueryParms::QUERY_GX_PARTITION,
       {"ZQ26123000000001", "ZQ26123000000001"}, 1, 0, 1},
      {"partitions: an unknown name", QueryParms::QUERY_GX_PARTITION, {"NONE"}, 1, 0, 0},
      {"another kind", 2, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    GxAnswer a = askGrallix(stream_port, c.flags, c.names);
    EXPECT_EQ(a.word, c.word) << c.what;
    EXPECT_EQ(a.bps.size(), c.bps) << c.what;
    EXPECT_EQ(a.partitions.size(), c.partitions) << c.what;
  }
  // The drain file's BPs come marked.
  EXPECT_EQ(all.drained, (std::vector<std::string>{"R100", "R110", "R101", "R111"}));
  // A name list over the bound is refused as a whole.
  std::vector<std::string> many(2000, "R000");
  // Appending the index makes 2000 different names, from R0000 to R0001999, so that dropping
  // duplicates can't bring the list back under the bound.
  for (size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i);
  EXPECT_EQ(askGrallix(stream_port, QueryParms::QUERY_GX_BASE_PARTITION, many).word, 0);

  ASSERT_TRUE(negotiator.signal(SIGTERM));
  EXPECT_EQ(negotiator.waitExit(30), 0);
  unsetenv("ZQ_GXSIM_STATE");
  unsetenv("ZQ_BP_DRAIN_FILE");
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator.output().c_str());
}

}  // namespace
