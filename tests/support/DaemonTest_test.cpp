// The fake peer admits a client whose header carries a credential of the test cluster's
// munged and hands its request to the handler; a header without one is refused unserved.
#include "tests/support/DaemonTest.h"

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
