// The query interface through the test tool: it asks the central manager or a job queue
// daemon over a proven connection with the query's parameters and shows the jobs answered;
// a refusal, a peer that never answers and one that cannot be reached end the tool with
// 2512-301 and status 1, bounded in time. The real negotiator does not serve job queries
// yet and refuses them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "tests/commands/ToolRun.h"

namespace {

using namespace zqtest;

// These tests run the query tool as a separate process against peers on local ports and judge it
// by exit status, printed text and what a fake peer recorded. Each test starts its peer first,
// because the port it got has to be written into the tool's configuration before the tool runs. A
// fake peer's handler reads the request, then writes elements followed by an integer as one
// record. The last two tests put a real daemon in that place and wait until it listens before
// asking.
class Query : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    register_shared_records();  // the fake peers decode the query's parameters
  }
  ToolRun tool(std::vector<std::string> args, const std::string& extra) {
    return runTool(cluster, std::move(args), "CENTRAL_MANAGER_LIST = localhost\n" + extra);
  }
  TestCluster cluster;
};

// Filled in by the peer's handler and compared after the tool has ended. The starting values lie
// outside the expected ones: daemon should become 1 or 2, so a remaining -2 shows that no query
// was decoded. The user string is not atomic, so the handler has to write it before it answers and
// the test may read it only after the run.
struct Seen {
  std::atomic<int> flags{-1};
  std::atomic<int> uid{-2};
  std::atomic<int> proven{-2};
  std::atomic<int> daemon{-2};
  std::string user;
};

// Answers a query with jobs of the given names, then the ending integer.
FakePeer::Handler answering(Seen& seen, std::vector<std::string> names) {
  // The names are captured by copy because the parameter is gone once answering returns. The Seen
  // is captured by reference, so callers must declare it before the FakePeer, which is then
  // destroyed first.
  return [&seen, names](ZqStream& s, const TransHeader&, const MungeCredential& cred) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return;
    // An element of another type is still answered, but leaves the query fields at their starting
    // values, so the test fails on those.
    if (auto* q = dynamic_cast<QueryParms*>(e)) {
      seen.flags = q->flags;
      seen.uid = q->uid;
      seen.daemon = q->daemon;
      seen.user = q->userName.data();
    }
    // This uid comes from the connection's credential, whereas q->uid is only what the request
    // says; the test expects both to equal getuid().
    seen.proven = static_cast<int>(cred.uid);
    Element::free_elem(e);
    // The request's record is finished before the stream turns from reading to writing.
    s.skiprecord();
    s.encode();
    for (const std::string& n : names) {
      Job* j = new Job;
      j->get_ref("test");
      j->name = n.c_str();
      j->submitHost = "submit.example";
      Element* je = j;
      Element::route_element(s, je);
      j->rel_ref("test");
    }
    // With an empty list of names the loop writes nothing and this integer is the whole answer,
    // the case NothingMatchedIsNoError depends on.
    Element* end = Element::allocate_int(9);
    Element::route_element(s, end);
    Element::free_elem(end);
    s.endofrecord(1);
  };
}

TEST_F(Query, AsksTheCentralManagerOrAJobQueueDaemonAndShowsTheJobs) {
  struct Case {
    std::vector<std::string> args;
    const char* keyword;
    int daemon;
  } cases[] = {{{"-Q"}, "NEGOTIATOR_STREAM_PORT", 2},
               {{"-S", "localhost"}, "SCHEDD_STREAM_PORT", 1}};
  for (const Case& k : cases) {
    Seen seen;
    // A fresh Seen and peer for each case keep the first case's values and request numbers out of
    // the second one's checks.
    FakePeer peer(answering(seen, {"submit.example.7", "submit.example.8"}));
    ASSERT_TRUE(peer.ready());
    ToolRun r = tool(k.args, std::string(k.keyword) + " = " + std::to_string(peer.port()) + "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // The 16 characters of the name and 9 blanks put the host at column 26, and the host
    // submit.example is cut to its first ten characters.
    EXPECT_NE(r.out.find("submit.example.7         submit.exa\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("submit.example.8 "), std::string::npos) << r.out;
    // Comparing the whole list also fails on a repeated or additional request; the machine query
    // below is expected as 32 instead.
    EXPECT_EQ(peer.received(), std::vector<int>{31});
    EXPECT_EQ(seen.flags.load(), QueryParms::QUERY_ALL);
    EXPECT_EQ(seen.daemon.load(), k.daemon);
    EXPECT_EQ(seen.uid.load(), static_cast<int>(getuid()));
    EXPECT_EQ(seen.proven.load(), static_cast<int>(getuid())) << "the asker proved itself";
    EXPECT_FALSE(seen.user.empty());
  }
}

TEST_F(Query, AsksTheCentralManagerForItsMachines) {
  std::atomic<int> flags{-1};
  FakePeer peer([&](ZqStream& s, const TransHeader&, const MungeCredential&) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return;
    if (auto* q = dynamic_cast<QueryParms*>(e)) flags = q->flags;
    Element::free_elem(e);
    s.skiprecord();
    s.encode();
    for (const char* n : {"node1.example", "node2.example"}) {
      auto* m = new ZqMachine;
      // The reference taken through Context is given back through Context once the machine is
      // encoded, so m must not be used after that.
      m->Context::get_ref("test");
      m->setName(n);
      Element* me = m;
      Element::route_element(s, me);
      m->Context::rel_ref("test");
    }
    Element* end = Element::allocate_int(9);
    Element::route_element(s, end);
    Element::free_elem(end);
    s.endofrecord(1);
  });
  ASSERT_TRUE(peer.ready());
  ToolRun r = tool({"-M"}, "NEGOTIATOR_STREAM_PORT = " + std::to_string(peer.port()) + "\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("node1.example               machine\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node2.example "), std::string::npos) << r.out;
  EXPECT_EQ(peer.received(), std::vector<int>{32});
  EXPECT_EQ(flags.load(), QueryParms::QUERY_ALL);
}

TEST_F(Query, NothingMatchedIsNoError) {
  Seen seen;
  FakePeer peer(answering(seen, {}));
  ASSERT_TRUE(peer.ready());
  ToolRun r = tool({"-Q"}, "NEGOTIATOR_STREAM_PORT = " + std::to_string(peer.port()) + "\n");
  EXPECT_EQ(r.status, 0);
  // Equality rather than a search: a heading or any other line beside the message would fail the
  // test.
  EXPECT_EQ(r.out, "zqtool: There is currently no job status to report.\n");
}

TEST_F(Query, ARefusalASilentPeerAndNoPeerFailBoundedInTime) {
  // Declared before the peers because the silent one's handler refers to it until it returns.
  std::atomic<bool> stop{false};
  // Refuses as a daemon does for a query it does not serve: one plain integer.
  FakePeer refusing([](ZqStream& s, const TransHeader&, const MungeCredential&) {
    s.encode();
    int no = -1;
    s.route(no);
    s.endofrecord(1);
  });
  // Reads the request and never answers.
  FakePeer silent([&](ZqStream& s, const TransHeader&, const MungeCredential&) {
    s.decode();
    s.skiprecord();
    // Holds the connection open for up to 300 * 50 ms = 15 s, so the tool has to give up by its
    // own -T limit instead of seeing the peer close.
    for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ASSERT_TRUE(refusing.ready());
  ASSERT_TRUE(silent.ready());
  // The third port has no peer started on it. All three failures must give the same message,
  // matched only up to the host name, which depends on the machine.
  for (int port : {refusing.port(), silent.port(), freePort()}) {
    ToolRun r = tool({"-Q", "-T", "2"}, "NEGOTIATOR_STREAM_PORT = " + std::to_string(port) + "\n");
    EXPECT_EQ(r.status, 1) << port << ": " << r.out;
    EXPECT_NE(r.out.find("zqtool: 2512-301 An error occurred while receiving data from the "
                         "Zorq_negotiator daemon on host "),
              std::string::npos)
        << r.out;
  }
  // Set only after the last run, since an earlier stop would end the silence being tested; the
  // handler notices within about 50 ms.
  stop = true;
}

// The real negotiator answers the query over the proven exchange; its queue is empty.
TEST_F(Query, TheRealNegotiatorAnswersWithItsEmptyQueue) {
  const int port = freePort(), collector = freePort();
  FakePeer master([](ZqStream& s, const TransHeader&, const MungeCredential&) {
    s.decode();
    s.skiprecord();
  });
  ASSERT_TRUE(master.ready());
  // The daemon and the tool get the same text, so both agree on the negotiator's port.
  const std::string ports = "NEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
                            "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
                            "\nMASTER_STREAM_PORT = " + std::to_string(master.port()) + "\n";
  std::string conf = cluster.writeConfig(ports, "Zorq_config_cm");
  DaemonProcess cm("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                   cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(cm.start());
  // Without this wait the tool could ask before the port is open and fail as it does with no peer.
  ASSERT_TRUE(within(20, [&] { return listening(port); })) << cm.output();
  ToolRun r = tool({"-Q", "-T", "5"}, ports);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("There is currently no job status to report."), std::string::npos)
      << r.out;
}

// The real job queue daemon answers the query; it holds no job.
TEST_F(Query, TheRealJobQueueDaemonAnswersWithItsEmptyQueue) {
  // Answers each request with 0, and stands on both the negotiator's stream port and its collector
  // port in the configuration below.
  FakePeer negotiator([](ZqStream& s, const TransHeader&, const MungeCredential&) {
    s.decode();
    s.skiprecord();
    s.encode();
    int taken = 0;
    s.route(taken);
    s.endofrecord(1);
  });
  ASSERT_TRUE(negotiator.ready());
  const std::string spool = cluster.dir() + "/spool";
  // The directory has to exist before the daemon starts, as SPOOL names it.
  ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
  const std::string admin = cluster.writeFile("Zorq_admin", "default: type = user\n");
  const int port = freePort();
  const std::string conf_text =
      "SPOOL = " + spool + "\nADMIN_FILE = " + admin + "\nSCHEDD_STREAM_PORT = " +
      std::to_string(port) + "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(negotiator.port()) +
      "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(negotiator.port()) +
      "\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\n";
  // The tool's configuration gets the CENTRAL_MANAGER_LIST line from tool(), so conf_text leaves
  // it out and it is added here for the daemon alone.
  std::string conf =
      cluster.writeConfig("CENTRAL_MANAGER_LIST = localhost\n" + conf_text, "Zorq_config_schedd");
  DaemonProcess schedd("schedd/Zorq_schedd", conf, {"-f", "-c", cluster.comm()},
                       cluster.dir() + "/schedd.out");
  ASSERT_TRUE(schedd.start());
  ASSERT_TRUE(within(20, [&] { return listening(port); })) << schedd.output();
  ToolRun r = tool({"-S", "localhost", "-T", "5"}, conf_text);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("There is currently no job status to report."), std::string::npos)
      << r.out;
}

}  // namespace
