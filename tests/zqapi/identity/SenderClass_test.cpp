// The door's sender classes against proven identities: the central manager's negotiator is
// its machine and its daemon user, administrators are the listed users, and an unproven
// sender passes no class.
#include <gtest/gtest.h>

#include "lib/trans/Machine.h"
#include "zqapi/identity/SenderClass.h"

namespace {

class Door : public ::testing::Test {
 protected:
  void SetUp() override {
    cm = Machine::get_machine("door-cm");
    other = Machine::get_machine("door-node");
    policy.centralManager = cm;
    policy.daemonUserKnown = true;
    policy.daemonUid = 4242;
    policy.administrators.insert(string("alice"));
    policy.administrators.insert(string("zorq"));
  }
  static ProvenIdentity who(Machine* m, uid_t uid, const char* user) {
    ProvenIdentity id;
    id.method = ProvenIdentity::MUNGE;
    id.machine = m;
    id.host = m->name();
    id.uid = uid;
    id.user = user;
    return id;
  }

  Machine* cm = nullptr;
  Machine* other = nullptr;
  DoorPolicy policy;
};

TEST_F(Door, SenderClassesAgainstIdentities) {
  struct Case {
    Sender who;
    bool atCm;
    uid_t uid;
    const char* user;
    int admitted;
    const char* why;
  } cases[] = {
      {Sender::ANY, false, 1000, "bob", 1, ""},
      {Sender::CENTRAL_MANAGER, true, 4242, "zorq", 1, ""},
      {Sender::CENTRAL_MANAGER, true, 0, "root", 1, ""},
      // A user process on the central manager's machine is not its negotiator.
      {Sender::CENTRAL_MANAGER, true, 1000, "bob", 0, "is not the negotiator's user"},
      // The daemon user on another machine is not the central manager either.
      {Sender::CENTRAL_MANAGER, false, 4242, "zorq", 0, "is not the central manager"},
      {Sender::CM_OR_SA_MAIN, false, 4242, "zorq", 0, "is not the central manager"},
      // A daemon of the cluster is its daemon user or root on any of its machines.
      {Sender::DAEMON, false, 4242, "zorq", 1, ""},
      {Sender::DAEMON, true, 0, "root", 1, ""},
      {Sender::DAEMON, false, 1000, "bob", 0, "user bob does not run the cluster's daemons"},
      {Sender::ADMINISTRATOR, false, 1001, "alice", 1, ""},
      {Sender::ADMINISTRATOR, true, 0, "root", 0, "user root is not an administrator"},
      // Names compare exactly.
      {Sender::ADMINISTRATOR, false, 1001, "Alice", 0, "is not an administrator"},
  };
  for (const Case& c : cases) {
    string why;
    EXPECT_EQ(door_admits(c.who, who(c.atCm ? cm : other, c.uid, c.user), policy, why), c.admitted)
        << sender_text(c.who) << " / " << c.user;
    EXPECT_NE(std::string(why.data()).find(c.why), std::string::npos) << why.data();
  }
}

TEST_F(Door, ScaleAcrossMainAdmitsMachineFailuresFromAnyone) {
  policy.scaleAcrossMain = true;
  string why;
  EXPECT_EQ(door_admits(Sender::CM_OR_SA_MAIN, who(other, 1000, "bob"), policy, why), 1);
  EXPECT_EQ(door_admits(Sender::CENTRAL_MANAGER, who(other, 1000, "bob"), policy, why), 0);
}

TEST_F(Door, NoCentralManagerOrUnknownDaemonUserAdmitsNoOrder) {
  string why;
  DoorPolicy none = policy;
  none.centralManager = nullptr;
  EXPECT_EQ(door_admits(Sender::CENTRAL_MANAGER, who(cm, 4242, "zorq"), none, why), 0);
  EXPECT_NE(std::string(why.data()).find("no central manager"), std::string::npos);
  DoorPolicy nouser = policy;
  nouser.daemonUserKnown = false;
  EXPECT_EQ(door_admits(Sender::CENTRAL_MANAGER, who(cm, 4242, "zorq"), nouser, why), 0);
  EXPECT_EQ(door_admits(Sender::CENTRAL_MANAGER, who(cm, 0, "root"), nouser, why), 1);
}

TEST_F(Door, UnprovenSenderPassesNoClass) {
  string why;
  for (Sender s : {Sender::ANY, Sender::CENTRAL_MANAGER, Sender::ADMINISTRATOR, Sender::DAEMON}) {
    EXPECT_EQ(door_admits(s, ProvenIdentity::unproven(), policy, why), 0);
    EXPECT_STREQ(why.data(), "the sender is not proven");
  }
}

// The shared check of the handlers: proven, from a machine, as a daemon user.
TEST_F(Door, DaemonSenderNeedsAProvenMachineAndADaemonUser) {
  set_daemon_user(nullptr);
  const char* why = nullptr;
  EXPECT_EQ(is_daemon_sender(who(other, 0, "root"), &why), 1);
  EXPECT_EQ(why, nullptr);
  EXPECT_EQ(is_daemon_sender(who(other, 4242, "zorq"), &why), 0);
  EXPECT_STREQ(why, "the sending user does not run the system's daemons");
  EXPECT_EQ(is_daemon_sender(ProvenIdentity::unproven(), &why), 0);
  EXPECT_STREQ(why, "the sender is not a proven machine");
  set_daemon_user("root");
  EXPECT_EQ(is_daemon_user(0), 1);
}

}  // namespace

namespace {

// Another cluster's key proves a cluster, never a user or a machine of this one: such a sender
// passes only the door of the multicluster transactions, whatever ids its record holds, and
// this cluster's own daemons do not pass that door.
TEST_F(Door, AnotherClustersProofPassesOnlyTheMulticlusterDoor) {
  ProvenIdentity cluster = who(cm, 0, "root");
  cluster.method = ProvenIdentity::CLUSTER;
  cluster.cluster = "west";
  policy.scaleAcrossMain = true;
  for (Sender s : {Sender::ANY, Sender::CENTRAL_MANAGER, Sender::CM_OR_SA_MAIN, Sender::ADMINISTRATOR,
                   Sender::DAEMON}) {
    string why;
    EXPECT_EQ(door_admits(s, cluster, policy, why), 0) << sender_text(s);
    EXPECT_STREQ(why.data(), "another cluster may send only the multicluster transactions") << sender_text(s);
  }
  EXPECT_EQ(is_daemon_sender(cluster), 0);
  string why;
  EXPECT_EQ(door_admits(Sender::OTHER_CLUSTER, cluster, policy, why), 1) << why.data();
  EXPECT_EQ(door_admits(Sender::OTHER_CLUSTER, who(cm, 0, "root"), policy, why), 0);
  EXPECT_STREQ(why.data(), "the sender is not another cluster of the multicluster");
}

// The answers of relayed commands come from a daemon of this cluster or from another cluster
// (whose daemon the handler checks): a user of this cluster passes neither.
TEST_F(Door, TheAnswersDoorTakesADaemonOfThisClusterOrAnotherCluster) {
  ProvenIdentity cluster = who(cm, 0, "root");
  cluster.method = ProvenIdentity::CLUSTER;
  cluster.cluster = "west";
  string why;
  EXPECT_EQ(door_admits(Sender::DAEMON_OR_OTHER_CLUSTER, cluster, policy, why), 1) << why.data();
  EXPECT_EQ(door_admits(Sender::DAEMON_OR_OTHER_CLUSTER, who(cm, 0, "root"), policy, why), 1) << why.data();
  EXPECT_EQ(door_admits(Sender::DAEMON_OR_OTHER_CLUSTER, who(cm, 1000, "bob"), policy, why), 0);
  EXPECT_STREQ(why.data(), "user bob does not run the cluster's daemons");
}

}  // namespace
