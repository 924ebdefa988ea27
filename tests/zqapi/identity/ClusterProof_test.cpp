// The proof between clusters over a loopback connection: the receiver (east) proves the
// sender only with a signature, by a key it trusts, over its own fresh challenge and the
// destination, port and transaction of this connection; the sender checks the receiver
// before it proves itself; the handler's check names the cluster and its machines.
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/trans/Machine.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/net/Socket.h"

namespace {

// What a sender does differently from an honest one.
struct Sending {
  std::string claim = "west";       // the cluster the header claims
  std::string signer = "west";      // whose private key signs
  std::string destination = "localhost";
  int port_shift = 0;               // the header names the port plus this
  int signed_number = 185;          // the transaction the signature names (the header's: 185)
  std::string signed_destination;   // the destination the signature names (empty: the header's)
  // Held by address and read only when the sender runs, so the string may still be empty when the
  // case is set up. It must outlive the sender's thread.
  const std::string* replay = nullptr;  // sends this proof in place of a fresh one
};

// The clusters' key directories are made once for the whole suite and shared through the static
// members; each test gets a listener of its own. A test that changed a key directory would
// therefore change it for the tests after it.
class ClusterProof : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tc = new zqtest::TestCluster;
    for (const char* name : {"east", "west", "south"}) {
      const std::string d = tc->dir() + "/" + name;
      // The && chain keeps the first failure: once made is false, no further directory or key is
      // made, and SetUp then fails each test instead of letting it run on half-made keys.
      made = made && mkdir(d.c_str(), 0755) == 0 && zqtest::makeClusterKeys(d);
    }
    // east trusts west (not south); west trusts east.
    made = made && zqtest::authorizeCluster(dir("east"), "west", dir("west")) &&
           zqtest::authorizeCluster(dir("west"), "east", dir("east"));
  }
  static void TearDownTestSuite() { delete tc; }
  static std::string dir(const char* name) { return tc->dir() + "/" + name; }
  // Pairs a cluster's name with its own directory, so keys("south") signs with south's key
  // whatever name the signed payload carries.
  static ClusterKeys keys(const std::string& name) {
    return ClusterKeys{string(name.c_str()), string(dir(name.c_str()).c_str())};
  }
  void SetUp() override {
    ASSERT_TRUE(made);
    string why;
    // Port 0 lets the system pick a free port, which is why the tests ask listener->port() for the
    // number and never write one down.
    listener = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
    ASSERT_NE(listener, nullptr) << why.data();
  }
  // Also runs when SetUp has failed; listener is then still null and deleting it does nothing.
  void TearDown() override { delete listener; }

  // One connection: send runs on a thread against the receiver's port (the same for every
  // connection of a test); the receiver proves it as east. 1 when proven, with id; why
  // otherwise.
  int exchange(const std::function<void(ZqStream&, int port)>& send, ProvenIdentity& id, std::string& why) {
    string w;
    const int port = listener->port();
    // The two ends wait for each other's messages, so the sender needs a thread of its own. It
    // captures locals by reference, which the join below keeps alive long enough.
    std::thread sender([&] {
      SocketConnection* c = zqtest::connectTcp(port);
      if (c == nullptr) return;
      ZqStream s(c);
      s.decode();
      s.skiprecord();
      s.encode();
      send(s, port);
    });
    // proven stays 0 when no connection is accepted or the header can't be read. With no
    // connection the reason stays empty too, so a case that expects a certain refusal can't pass
    // just because nothing connected.
    int err = 0, proven = 0;
    if (SocketConnection* c = listener->accept(-1, 5000, err)) {
      ZqStream s(c);
      s.setPeerAddress(c->peerAddress(), c->peerAddressLength());
      TransHeader h;
      if (read_trans_header(s, h, w) == HeaderRead::Ok)
        proven = prove_cluster_sender_as(s, h, c->peerAddress(), c->peerAddressLength(), port,
                                         Machine::get_machine("localhost"), keys("east"), id, w);
    }
    // The join comes before the return because the sender may still be writing the caller's sent
    // string; after it, the caller can read that string without a race.
    sender.join();
    why = w.data();
    return proven;
  }

  // A sender that follows `how`; the proof it sent kept in sent.
  std::function<void(ZqStream&, int)> sender(const Sending& how, std::string* sent = nullptr) {
    // how is copied into the closure, so the caller's Sending may go away; sent and how.replay
    // remain plain pointers to the caller's strings.
    return [how, sent](ZqStream& s, int port) {
      TransHeader h;
      h.route_flag = 185;
      h.host = "localhost";
      h.destination = how.destination.c_str();
      // With a listener on port 40000 and a port_shift of 1, the header names 40001 while the
      // receiver passes 40000 to its check.
      h.port = port + how.port_shift;
      h.nonce = fresh_challenge();
      h.token = cluster_claim(string(how.claim.c_str()));
      string why;
      TransChallenge c;
      // Without a challenge there is nothing to sign, so the sender stops and sent keeps its old
      // value. The receiver's own signature in c is not looked at here; the test of the real
      // opening covers that side.
      if (!write_trans_header(s, h, why) || !read_trans_challenge(s, c, why)) return;
      // The signature is made over a copy, so the header already sent stays as it was. With
      // signed_number 186 the header says 185 and the signature 186, and the two no longer agree.
      TransHeader named = h;
      named.route_flag = static_cast<RouteFlag_t>(how.signed_number);
      if (!how.signed_destination.empty()) named.destination = how.signed_destination.c_str();
      string proof;
      if (how.replay) {
        proof = how.replay->c_str();
      } else if (!cluster_sign(keys(how.signer), cluster_sender_payload(named, string(how.claim.c_str()),
                                                                          string("east"), c.nonce),
                               proof, why)) {
        return;
      }
      if (sent) *sent = proof.data();
      write_trans_proof(s, proof, why);
    };
  }

  InternetSocket* listener = nullptr;
  static zqtest::TestCluster* tc;
  static bool made;
};
zqtest::TestCluster* ClusterProof::tc = nullptr;
// Starts true because the setup only ever narrows it with &&.
bool ClusterProof::made = true;

TEST_F(ClusterProof, OnlyASignatureOverThisConnectionsChallengeProvesACluster) {
  // Filled by the first case and sent again by the second, so the honest case has to stay first in
  // the table.
  std::string first;
  Sending honest;
  Sending replayed;
  replayed.replay = &first;
  // Most cases bend one thing, so the refusal points at it. The south and east cases change claim
  // and signer together: the signature then fits the claimed name, and the refusal has to come
  // from who is trusted. A null refusal marks the one case that must succeed.
  struct Case {
    const char* what;
    Sending how;
    const char* refusal;  // null: proven
  } cases[] = {
      {"a fresh challenge signed by a trusted cluster", honest, nullptr},
      {"the proof of the connection before, replayed", replayed, "the signature is not cluster west's"},
      {"a header naming another destination", [] { Sending s; s.destination = "192.0.2.1"; return s; }(),
       "names destination 192.0.2.1, not this machine"},
      {"a header naming another port", [] { Sending s; s.port_shift = 1; return s; }(), "the header names port"},
      {"a signature for another destination",
       [] { Sending s; s.signed_destination = "192.0.2.1"; return s; }(), "the signature is not cluster west's"},
      {"a signature for another transaction", [] { Sending s; s.signed_number = 186; return s; }(),
       "the signature is not cluster west's"},
      {"a cluster whose key is not authorised", [] { Sending s; s.claim = s.signer = "south"; return s; }(),
       "the key of cluster south is not authorised here"},
      {"a trusted cluster claimed with another key", [] { Sending s; s.signer = "south"; return s; }(),
       "the signature is not cluster west's"},
      {"an unknown cluster", [] { Sending s; s.claim = "nowhere"; return s; }(),
       "the key of cluster nowhere is not authorised here"},
      {"a name that leaves the key directory", [] { Sending s; s.claim = "../west/authorized_keys/east"; return s; }(),
       "claims no cluster that can be named"},
      {"the receiver's own cluster", [] { Sending s; s.claim = s.signer = "east"; return s; }(),
       "the sender claims this cluster"},
  };
  for (const Case& c : cases) {
    ProvenIdentity id;
    std::string why;
    // Only a sender that starts while first is empty records its proof. All cases share one
    // listener, so the replayed proof meets the same port, destination and transaction, but a new
    // challenge.
    const int proven = exchange(sender(c.how, first.empty() ? &first : nullptr), id, why);
    if (c.refusal == nullptr) {
      EXPECT_EQ(proven, 1) << c.what << ": " << why;
      EXPECT_EQ(id.method, ProvenIdentity::CLUSTER) << c.what;
      EXPECT_STREQ(id.cluster.data(), "west") << c.what;
      // Compares pointers, so it relies on get_machine giving the same object for the same name.
      EXPECT_EQ(id.machine, Machine::get_machine("localhost")) << c.what;
      EXPECT_EQ(id.uid, static_cast<uid_t>(-1)) << c.what << ": a cluster proves no user";
    } else {
      EXPECT_EQ(proven, 0) << c.what;
      // Looks for a part of the reason, since the full text can hold a port number that changes
      // from run to run.
      EXPECT_NE(why.find(c.refusal), std::string::npos) << c.what << ": " << why;
      EXPECT_EQ(id.method, ProvenIdentity::NONE) << c.what;
    }
  }
}

TEST_F(ClusterProof, TheSenderProvesItselfOnlyToTheClusterItMeans) {
  // The real opening: west to east, and to an impostor answering as east with south's key.
  for (const char* answerer : {"east", "south"}) {
    string why;
    // Hides the fixture's listener of the same name. Each answerer gets a new one, deleted by hand
    // at the end of the round.
    InternetSocket* listener = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
    ASSERT_NE(listener, nullptr) << why.data();
    const int port = listener->port();
    // Neither 1 nor 0, so both outcomes checked below fail if the sender never got as far as the
    // opening.
    int opened = -1;
    string opened_why;
    std::thread sender([&] {
      SocketConnection* c = zqtest::connectTcp(port);
      ASSERT_NE(c, nullptr);
      ZqStream s(c);
      s.decode();
      s.skiprecord();
      s.encode();
      opened = open_cluster_transaction_as(s, 185, "localhost", port, keys("west"), string("east"), opened_why,
                                           "localhost");
    });
    int err = 0;
    std::string proof;
    if (SocketConnection* c = listener->accept(-1, 5000, err)) {
      ZqStream s(c);
      TransHeader h;
      ASSERT_EQ(read_trans_header(s, h, why), HeaderRead::Ok);
      // At this point the name is only what the header claims; the proof that backs it is read
      // further down.
      EXPECT_STREQ(claimed_cluster(h).data(), "west");
      TransChallenge ch;
      ch.nonce = fresh_challenge();
      // The impostor signs as east would, with its own key.
      ASSERT_TRUE(cluster_sign(keys(answerer), cluster_receiver_payload(h, string("east")), ch.token, why));
      // The challenge carries the receiver's signature as well as its nonce, so the sender can
      // judge the receiver before sending any proof.
      ASSERT_TRUE(write_trans_challenge(s, ch, why));
      string token;
      // For the impostor this read is expected to fail, which leaves proof empty for the checks
      // after the join.
      if (read_trans_proof(s, token, why)) proof = token.data();
      if (!proof.empty()) {
        TransHeader named = h;
        // Checked with east's keys, because it is east's directory that authorises west, and over
        // the header as received and the nonce sent above.
        EXPECT_TRUE(cluster_verify(keys("east"), string("west"),
                                   cluster_sender_payload(named, string("west"), string("east"), ch.nonce),
                                   string(proof.c_str()), why))
            << why.data();
      }
    }
    // opened and opened_why are written by the thread and may be read only after this.
    sender.join();
    delete listener;
    if (std::string(answerer) == "east") {
      EXPECT_EQ(opened, 1) << opened_why.data();
      EXPECT_FALSE(proof.empty());
    } else {
      EXPECT_EQ(opened, 0);
      EXPECT_TRUE(proof.empty()) << "nothing is sent to a receiver that is not the cluster meant";
      EXPECT_NE(std::string(opened_why.data()).find("the receiver is not cluster east"), std::string::npos)
          << opened_why.data();
    }
  }
}

// No connection is made here: the identities are filled in by hand, as if the proof had already
// been done, and only the check on them is tested.
TEST_F(ClusterProof, TheHandlerHearsOnlyTheNamedClustersMachines) {
  Machine* here = Machine::get_machine("localhost");
  Machine* other = Machine::get_machine("elsewhere");
  ProvenIdentity west;
  west.method = ProvenIdentity::CLUSTER;
  west.cluster = "west";
  west.machine = here;
  west.host = here->name();
  ProvenIdentity munge = west;
  munge.method = ProvenIdentity::MUNGE;
  munge.cluster = "";
  // Uid 0 is root, and even that must not stand in for a proven cluster.
  munge.uid = 0;
  // Differs from west in the machine alone, so the cluster matches and the refusal must be about
  // the machine.
  ProvenIdentity from_other = west;
  from_other.machine = other;
  // The same one-machine list is passed for both kinds of sender; localhost is on it and elsewhere
  // is not.
  SimpleVector<string> cms;
  cms.insert(string("localhost"));
  struct Case {
    const char* what;
    const ProvenIdentity* id;
    const char* cluster;
    ClusterMachines which;
    const char* refusal;
  } cases[] = {
      {"its central manager", &west, "west", ClusterMachines::CENTRAL_MANAGERS, nullptr},
      {"its job queue daemon", &west, "west", ClusterMachines::JOB_QUEUE_DAEMONS, nullptr},
      {"another cluster than the one proven", &west, "north", ClusterMachines::CENTRAL_MANAGERS,
       "the sender proved cluster west, not north"},
      {"a machine not of the cluster", &from_other, "west", ClusterMachines::CENTRAL_MANAGERS,
       "the machine is not a central manager of the cluster"},
      {"a machine not among its job queue daemons", &from_other, "west", ClusterMachines::JOB_QUEUE_DAEMONS,
       "the machine is not a job queue daemon of the cluster"},
      {"this cluster's own credentials", &munge, "west", ClusterMachines::CENTRAL_MANAGERS,
       "the sender did not prove a cluster"},
  };
  for (const Case& c : cases) {
    string why;
    const int heard = is_cluster_sender(*c.id, string(c.cluster), cms, c.which, why);
    EXPECT_EQ(heard, c.refusal == nullptr ? 1 : 0) << c.what;
    // These reasons hold nothing that varies between runs, so the whole text is compared.
    if (c.refusal) { EXPECT_STREQ(why.data(), c.refusal) << c.what; }
  }
}

}  // namespace
