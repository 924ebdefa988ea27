// The negotiator as a program with Grallix enabled: it loads our bridge simulator, starts
// the bridge message log, loads the machine at its dispatching cycle (the first load builds
// the model with its topology, a machine changed in the state file is rebuilt), and stops on
// SIGTERM, all bounded in time.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "platform/grallix/GxSimFixture.h"
#include "tests/support/DaemonTest.h"

namespace {

using namespace zqtest;

void takeAnnouncement(ZqStream& s, const TransHeader&, const MungeCredential&) {
  s.decode();
  s.skiprecord();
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
  setenv("ZQ_GXSIM_STATE", state.c_str(), 1);
  const char* bin = getenv("ZQ_TEST_BINARY_DIR");
  const std::string library = std::string(bin ? bin : ".") + "/platform/grallix/libzqgxbridge.so";
  const std::string conf = cluster.writeConfig(
      "NEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) +
      "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector_port) +
      "\nMASTER_STREAM_PORT = " + std::to_string(master.port()) +
      "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\nNEGOTIATOR_CYCLE_DELAY = 1\nNEGOTIATOR_INTERVAL = 1\n"
      "GRALLIX_ENABLED = true\nGRALLIX_BRIDGE_LIBRARY = " + library + "\n");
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
  ASSERT_TRUE(machine.write(state));
  EXPECT_TRUE(negotiator.waitOutput("resources have changed. Must wipe old info and re-init!", 60))
      << negotiator.output();
  EXPECT_TRUE(negotiator.waitOutput("GX: Wire count from bridge = 80 Wires", 30));

  EXPECT_TRUE(within(30, [&] {
    const std::string o = negotiator.output();
    const size_t changed = o.find("resources have changed");
    return changed != std::string::npos &&
           o.find("initialization of GX resources completed successfully", changed) != std::string::npos;
  }));

  ASSERT_TRUE(negotiator.signal(SIGTERM));
  const int status = negotiator.waitExit(30);
  const std::string tail = negotiator.output();
  EXPECT_EQ(status, 0) << tail.substr(tail.size() > 4000 ? tail.size() - 4000 : 0);
  unsetenv("ZQ_GXSIM_STATE");
}

}  // namespace
