// The fake peer admits a client whose header carries a credential of the test cluster's
// munged and hands its request to the handler; a header without one is refused unserved.
#include "tests/support/DaemonTest.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zqapi/net/Socket.h"

using namespace zqtest;

TEST(FakePeer, ServesProvenHeadersAndRefusesOthers) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakePeer peer([](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    s.encode();
    int answer = static_cast<int>(h.route_flag & 0xFFFFFF) + 1;
    s.route(answer);
    s.endofrecord(1);
  });
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(askInt(connectTcp(peer.port()), 67, true), 68);
  EXPECT_EQ(askInt(connectTcp(peer.port()), 90, false), -1);
  EXPECT_TRUE(within(5, [&] { return peer.refused() == 1; }));
  EXPECT_EQ(peer.received(), std::vector<int>{67});
  EXPECT_EQ(askInt(connectTcp(freePort()), 67, true), -2);
}

TEST(BinaryDir, ABinaryRunByHandFindsTheBuildAboveItself) {
  const char* set = getenv("ZQ_TEST_BINARY_DIR");
  ASSERT_NE(set, nullptr) << "run under ctest, which names the build";
  const std::string named = set;
  EXPECT_EQ(binaryDir(), named);
  unsetenv("ZQ_TEST_BINARY_DIR");
  const std::string found = binaryDir();
  setenv("ZQ_TEST_BINARY_DIR", named.c_str(), 1);
  char real[4096];
  ASSERT_NE(realpath(named.c_str(), real), nullptr);
  EXPECT_EQ(found, std::string(real));
  EXPECT_EQ(access((found + "/cm/Zorq_negotiator").c_str(), X_OK), 0);
}
