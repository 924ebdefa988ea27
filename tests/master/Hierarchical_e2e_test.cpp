// The hierarchical messages at a running master: a communique addressed to it is taken from a
// machine of its tree only, acknowledged, and, having no delivery at a master, reported back
// to its originator as not applicable (0x8), whose master logs the failure report. What cannot
// be read, or comes from outside the tree, is refused and logged, and the master goes on.
#include <gtest/gtest.h>

#include "lib/hier/Hierarchical.h"
#include "tests/master/MasterFixture.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

const char* const kOutside = "127.0.0.2";

class MasterHierarchical : public MasterProgram {
 protected:
  void SetUp() override {
    MasterProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    configure(std::string("MACHINE_LIST = localhost ") + host + " " + kOutside + "\n");
    ASSERT_TRUE(startMaster());
    ASSERT_TRUE(within(20, [&] { return listening(masterPort); }));
  }
  static HierarchicalCommunique communique(const std::string& originator,
                                           const std::vector<std::string>& destinations, int index = 0) {
    HierarchicalCommunique c(4, 9);
    auto cmd = std::make_shared<HierJobCmd>();
    cmd->stepId = "localhost.7.0";
    cmd->command = 53;
    c.data = cmd;
    c.originator = originator.c_str();
    for (const std::string& d : destinations) c.destinations.emplace_back(d.c_str());
    c.index = index;
    return c;
  }
  // Sends number (103 or 102, with the failure entries of c's data) as the machine from (""
  // this one, under the master's own name); the integer answered, -9 when none came.
  int send(int number, HierarchicalCommunique& c, const std::string& from = "") {
    SocketConnection* conn = from.empty() ? connectTcp(masterPort) : connectTcpFrom(from.c_str(), masterPort);
    if (conn == nullptr) return -9;
    ZqStream s(conn);
    s.setTimeout(20);
    if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION, from.empty() ? host : from)) return -9;
    s.encode();
    if (!((number == 103 ? c.route(s) : c.routeFailure(s)) && s.endofrecord(1))) return -9;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }
  // Sends number with a body that is no communique; the integer answered, -9 when none came.
  int garbage(int number) {
    SocketConnection* conn = connectTcp(masterPort);
    if (conn == nullptr) return -9;
    ZqStream s(conn);
    s.setTimeout(20);
    if (!sendHeader(s, number, true)) return -9;
    s.encode();
    int junk[] = {4, 9, 0, -5, 7, 7};
    for (int& j : junk) s.route(j);
    s.endofrecord(1);
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }
};

TEST_F(MasterHierarchical, ACommuniqueOfTheTreeIsReportedNotApplicableToItsOriginator) {
  HierarchicalCommunique c = communique(host, {host});
  EXPECT_EQ(send(103, c), 1);
  // This master is the originator: its own failure report comes back to it.
  EXPECT_TRUE(logged("HierarchicalMessage: the failures of a hierarchical HierJobCmd for " + host + ": " +
                     host + " 0x8 (step unknown or not applicable)."));
  EXPECT_TRUE(logged("HierarchicalFailure: a hierarchical HierJobCmd failed on: " + host +
                     " 0x8 (step unknown or not applicable)."));
  EXPECT_EQ(count(log(), "is refused"), 0u) << log();
}

TEST_F(MasterHierarchical, WhatComesFromOutsideTheTreeOrCannotBeReadIsRefused) {
  HierarchicalCommunique outside = communique("127.0.0.6", {"127.0.0.7", host}, 1);
  HierarchicalCommunique elsewhere = communique(host, {"127.0.0.7"});
  HierarchicalCommunique failure = communique(host, {host});
  failure.data->errors = {{string(host.c_str()), HIC_REFUSED}};
  HierarchicalCommunique foreignFailure = communique("127.0.0.6", {host});
  foreignFailure.data->errors = {{string(host.c_str()), HIC_REFUSED}};
  const struct {
    const char* what;
    int number;
    HierarchicalCommunique* c;  // null: garbage
    const char* from;
    int answer;
    const char* logs;
  } cases[] = {
      {"a communique from outside the tree", 103, &outside, kOutside, -1,
       "HierarchicalMessage: a hierarchical HierJobCmd from 127.0.0.2 is refused: the sender is "
       "neither the originator nor a node of the fan-out."},
      {"a communique for another machine", 103, &elsewhere, "", -1,
       "the communique is not addressed to this machine."},
      {"a communique that cannot be read", 103, nullptr, "", -9,
       "HierarchicalMessage: a communique from localhost cannot be read; it is dropped."},
      {"a failure report from outside the tree", 102, &failure, kOutside, -1,
       "HierarchicalFailure: a failure report of a hierarchical HierJobCmd from 127.0.0.2 is "
       "refused: the sender is neither the originator nor a node of the fan-out."},
      {"a failure report of another's fan-out", 102, &foreignFailure, "", -1,
       "this machine is not the fan-out's originator."},
      {"a failure report that cannot be read", 102, nullptr, "", -9,
       "HierarchicalFailure: a failure report from localhost cannot be read; it is dropped."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.c ? send(k.number, *k.c, k.from) : garbage(k.number), k.answer);
    EXPECT_TRUE(logged(k.logs));
  }
  EXPECT_EQ(count(log(), "HierarchicalFailure: a hierarchical"), 0u) << "a refused report was taken";
  EXPECT_EQ(count(log(), "HierarchicalMessage: the failures"), 0u) << "a refused communique was worked";
  // The master goes on.
  EXPECT_TRUE(master->running());
  HierarchicalCommunique good = communique(host, {host});
  EXPECT_EQ(send(103, good), 1);
}

}  // namespace
