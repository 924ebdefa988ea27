// Queries relayed from another cluster, at this cluster's inbound job queue daemon as a
// program: the request comes as 142 from a job queue daemon of cluster alpha (127.0.0.2,
// proven with alpha's key), the daemon asks its (fake) central manager or a job queue daemon
// of its cluster, and the reply record goes back as 136 to alpha's fake daemon. The fake
// central manager answers as each case scripts it: the records, an attempt broken off, every
// attempt broken off, an answer larger than another cluster is sent.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/CmdParms.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ReturnData.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/net/Socket.h"

using namespace zqtest;

namespace {

// A reply as alpha's daemon received it.
struct Reply {
  int rc = 0, flags = 0, cmd = 0, socketport = 0;
  std::string desthost, messages, version, kind;
  std::vector<std::string> names;  // the records' names
  std::vector<std::string> cms;    // clusters: the central manager each names
  std::vector<std::string> classNames, localClassNames;
  int classEntries = 0;
  bool gxMachine = false;
};

// What the fake central manager does with one query.
using Script = std::function<void(ZqStream& s, int number, int attempt)>;

class RelayedQueries : public ScheddFixture {
 protected:
  RelayedQueries() { debug = "D_SCHEDD D_MUSTER D_FULLDEBUG"; }
  void TearDown() override {
    ScheddFixture::TearDown();
    alpha.reset();
    if (!keys.empty()) system(("rm -rf '" + keys + "'").c_str());
    if (!bin.empty()) system(("rm -rf '" + bin + "'").c_str());
  }
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    const int number = static_cast<int>(h.number());
    int attempt = 0;
    {
      std::lock_guard<std::mutex> g(m);
      attempt = ++asked[number];
    }
    if (!dropRequest(s)) return;
    if (script) script(s, number, attempt);
  }
  // Alpha's fake job queue daemon takes the replies (136); beta is the daemon under test.
  void startBeta(const std::string& extra = "") {
    register_shared_records();
    ZqMachine::register_model_kinds();
    keys = makeTrustingClusterKeys("zq_relayq_keys", {"alpha", "beta"});
    ASSERT_FALSE(keys.empty());
    alphaPort = freePort();
    alpha = std::make_unique<FakePeer>(
        [this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
          if (h.number() != 136) return;
          s.decode();
          Element* e = nullptr;
          if (!Element::route_decode(s, e) || e == nullptr) return;
          s.skiprecord();
          s.encode();
          int one = 1;
          if (s.route(one)) s.endofrecord(1);
          take(e);
        },
        alphaPort, "127.0.0.2", true);
    ASSERT_TRUE(alpha->ready());
    alpha->setClusterKeys(ClusterKeys{"alpha", string((keys + "/alpha").c_str())});
    const std::string me = hostName();
    ASSERT_TRUE(launch("CLUSTER_NAME = beta\nCLUSTER_AUTH_DIR = " + keys + "/beta\n" + extra, [&] {
      admin = cluster.writeFile(
          "Zorq_admin", "default: type = user\ndefault: type = group\n" + classStanzas +
                            "beta: type = cluster\n\tlocal = true\n\tcentral_managers = localhost\n"
                            "\tinbound_schedds = " + me + "\n"
                            "alpha: type = cluster\n\tcentral_managers = 127.0.0.2\n\tinbound_schedds = 127.0.0.2\n"
                            "\toutbound_schedds = 127.0.0.2\n\tinbound_schedd_port = " +
                            std::to_string(alphaPort) + "\n");
    })) << (daemon ? daemon->output() : "");
  }
  void take(Element* e) {
    Reply r;
    if (auto* d = dynamic_cast<ReturnData*>(e)) {
      r.rc = d->rc;
      r.flags = d->flags;
      r.cmd = d->cmd;
      r.socketport = d->socketport;
      r.desthost = d->desthostname.data();
      r.messages = d->messages.data();
      r.kind = d->type_name();
    }
    if (auto* d = dynamic_cast<QmachineReturnData*>(e))
      for (int i = 0; i < d->records.size(); ++i) r.names.push_back(d->records[i]->name().data());
    if (auto* d = dynamic_cast<QclusterReturnData*>(e))
      for (int i = 0; i < d->records.size(); ++i) {
        r.names.push_back(d->records[i]->cluster_name.data());
        r.cms.push_back(d->records[i]->active_cm.data());
      }
    if (auto* d = dynamic_cast<QJobReturnData*>(e))
      for (int i = 0; i < d->records.size(); ++i) r.names.push_back(d->records[i]->name.data());
    if (auto* d = dynamic_cast<QMclusterReturnData*>(e)) {
      for (int i = 0; i < d->records.size(); ++i) r.names.push_back(d->records[i]->name.data());
      r.version = d->version.data();
    }
    if (auto* d = dynamic_cast<QclassReturnData*>(e)) {
      for (int i = 0; i < d->classNames.size(); ++i) r.classNames.push_back(d->classNames[i].data());
      for (int i = 0; i < d->localClassNames.size(); ++i) r.localClassNames.push_back(d->localClassNames[i].data());
      r.classEntries = d->maxSlots.size();
    }
    if (auto* d = dynamic_cast<QgxReturnData*>(e)) r.gxMachine = d->machine() != nullptr;
    Element::free_elem(e);
    std::lock_guard<std::mutex> g(m);
    replies.push_back(r);
    cv.notify_all();
  }
  // Waits for n replies in all; the last one.
  bool waitReplies(size_t n, int seconds, Reply& last) {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(seconds), [&] { return replies.size() >= n; })) return false;
    last = replies[n - 1];
    return true;
  }
  size_t replyCount() {
    std::lock_guard<std::mutex> g(m);
    return replies.size();
  }
  int askedOf(int number) {
    std::lock_guard<std::mutex> g(m);
    return asked[number];
  }
  // Sends query (issued as issued) as 142 from alpha's job queue daemon; its acknowledgement.
  int relay(QueryParms& q, int issued, const std::string& targetHost = "") {
    auto* env = new RemoteCmdParms;
    env->get_ref("test");
    env->origHost = "tool.alpha.example";
    env->socketPort = 4711;
    env->origCluster = "alpha";
    env->origSchedd = "127.0.0.2";
    env->targetCluster = "beta";
    env->issuedCommand = issued;
    env->targetHost = targetHost.c_str();
    q.setRemote(env);
    env->rel_ref("test");
    q.issuedCommand = issued;
    const passwd* pw = getpwnam("nobody");
    q.userName = "nobody";
    q.uid = pw ? static_cast<int>(pw->pw_uid) : 65534;
    q.cmdNumber = 142;
    enCryptData(&q, q.integrity);
    SocketConnection* c = connectTcpFrom("127.0.0.2", port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(20);
    string why;
    // A fresh stream has no record to skip, but the decoder must be positioned first.
    s.decode();
    s.skiprecord();
    s.encode();
    if (!open_cluster_transaction_as(s, 142, hostName().c_str(), port,
                                     ClusterKeys{"alpha", string((keys + "/alpha").c_str())}, "beta", why,
                                     "127.0.0.2")) {
      ADD_FAILURE() << why.data() << daemon->output();
      return -9;
    }
    s.encode();
    Element* e = &q;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return -9;
    s.decode();
    int ack = -9;
    return s.route(ack) ? ack : -9;
  }
  // The query header of the requests relay() sends, and the messages' prefix made of it.
  static std::string head(const std::string& targetHost = "") {
    std::string h = "[tool.alpha.example]->[alpha:127.0.0.2]->[beta:" + hostName() + "]";
    if (!targetHost.empty()) h += "->[" + targetHost + "]";
    return h;
  }
  static std::string header() { return head() + ": "; }
  // The answer of a list query: the records, then the ending integer.
  static void answerRecords(ZqStream& s, std::vector<Element*> records, RouteFlag_t flag = 0) {
    if (flag) s.setRouteFlag(flag);
    for (Element* r : records) {
      Element::route_element(s, r);
      Element::free_elem(r);
    }
    Element* end = Element::allocate_int(9);
    Element::route_element(s, end);
    Element::free_elem(end);
    s.endofrecord(1);
  }
  static Element* machine(const char* name) {
    auto* m = new ZqMachine;
    m->setName(name);
    return m;
  }

  std::string keys, bin, classStanzas = "batch: type = class\n";
  int alphaPort = 0;
  std::unique_ptr<FakePeer> alpha;
  Script script;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Reply> replies;
  std::map<int, int> asked;
};

// The central manager's records go back whole, to the process the envelope names; the
// clusters name this daemon's central manager, whatever the answer said.
TEST_F(RelayedQueries, TheCentralManagersRecordsGoBackInTheReply) {
  script = [](ZqStream& s, int number, int) {
    if (number == 32) answerRecords(s, {machine("node1"), machine("node2")});
    if (number == 18) {
      auto* c = new ZqCluster;
      c->cluster_name = "beta";
      c->active_cm = "someone.else";
      answerRecords(s, {c});
    }
  };
  ASSERT_NO_FATAL_FAILURE(startBeta());
  QueryParms machines, clusters;
  ASSERT_EQ(relay(machines, 32), 0);
  Reply r;
  ASSERT_TRUE(waitReplies(1, 30, r)) << daemon->output();
  EXPECT_EQ(r.kind, "QmachineReturnData");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.flags, 1);
  EXPECT_EQ(r.desthost, "tool.alpha.example");
  EXPECT_EQ(r.socketport, 4711);
  EXPECT_EQ(r.names, (std::vector<std::string>{"node1", "node2"}));
  EXPECT_EQ(r.messages, "");

  ASSERT_EQ(relay(clusters, 18), 0);
  ASSERT_TRUE(waitReplies(2, 30, r)) << daemon->output();
  EXPECT_EQ(r.kind, "QclusterReturnData");
  EXPECT_EQ(r.names, (std::vector<std::string>{"beta"}));
  EXPECT_EQ(r.cms, (std::vector<std::string>{"localhost"}));
}

// An attempt whose answer breaks off is tried again; the reply of the next one carries its
// message. When every attempt breaks off, the sixth failure gives up with 2539-858 after the
// six messages, rc -5 (the last reading failed).
TEST_F(RelayedQueries, FailedAttemptsReachTheAskerWithTheReply) {
  script = [](ZqStream& s, int number, int attempt) {
    if (number == 32 && attempt >= 2) answerRecords(s, {machine("node1")});
    // 18: never answered; 32 on its first attempt: broken off.
  };
  ASSERT_NO_FATAL_FAILURE(startBeta());
  const std::string failedRead = header() + "2539-859 The Machine route from the central manager failed. Will retry.\n";
  QueryParms machines;
  ASSERT_EQ(relay(machines, 32), 0);
  Reply r;
  ASSERT_TRUE(waitReplies(1, 60, r)) << daemon->output();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"node1"}));
  EXPECT_EQ(r.messages, failedRead);
  EXPECT_EQ(askedOf(32), 2);

  QueryParms clusters;
  ASSERT_EQ(relay(clusters, 18), 0);
  ASSERT_TRUE(waitReplies(2, 120, r)) << daemon->output();
  std::string expected;
  for (int i = 0; i < 6; ++i)
    expected += header() + "2539-859 The Cluster route from the central manager failed. Will retry.\n";
  expected += header() + "2539-858 The remote Schedd tried to send the remote request to the central manager 6 "
                         "times. Giving up.\n";
  EXPECT_EQ(r.messages, expected);
  EXPECT_EQ(r.rc, -5);
  EXPECT_EQ(r.flags, 1);
  EXPECT_TRUE(r.names.empty());
  EXPECT_EQ(askedOf(18), 6);
  EXPECT_EQ(replyCount(), 2u) << "one reply each";
}

// What a daemon of this cluster answers is bounded before it goes to another cluster: an
// answer over the bound is not asked again and not sent on.
TEST_F(RelayedQueries, AnAnswerOverTheBoundIsRefusedOnce) {
  script = [](ZqStream& s, int number, int) {
    if (number != 119) return;
    SimpleVector<string> names(0, 5);
    SimpleVector<int> many(200001, 5);  // room for all: growing by 5 would copy it 40,000 times
    names.insert(string("batch"));
    for (int i = 0; i < 200001; ++i) many.insert(1);
    SimpleVector<int> one(0, 5);
    one.insert(1);
    std::vector<Element*> lists{Element::allocate_array(KIND_String, names), Element::allocate_array(KIND_Integer, many),
                                Element::allocate_array(KIND_Integer, one), Element::allocate_array(KIND_Integer, one)};
    answerRecords(s, lists);
  };
  ASSERT_NO_FATAL_FAILURE(startBeta());
  QueryParms classes;
  ASSERT_EQ(relay(classes, 119), 0);
  Reply r;
  ASSERT_TRUE(waitReplies(1, 60, r)) << daemon->output();
  EXPECT_EQ(r.rc, -5);
  EXPECT_EQ(r.classEntries, 0);
  EXPECT_EQ(r.messages, header() + "2539-859 The maximumSlots route from the central manager failed. Will retry.\n");
  EXPECT_EQ(askedOf(119), 1);
}

// The class answer carries this cluster's class names beside the central manager's lists.
TEST_F(RelayedQueries, TheClassAnswerNamesThisClustersClasses) {
  script = [](ZqStream& s, int number, int) {
    if (number != 119) return;
    SimpleVector<string> names(0, 5);
    names.insert(string("batch"));
    SimpleVector<int> one(0, 5);
    one.insert(4);
    answerRecords(s, {Element::allocate_array(KIND_String, names), Element::allocate_array(KIND_Integer, one),
                      Element::allocate_array(KIND_Integer, one), Element::allocate_array(KIND_Integer, one)});
  };
  classStanzas = "batch: type = class\nsmall: type = class\n";
  ASSERT_NO_FATAL_FAILURE(startBeta());
  QueryParms classes;
  ASSERT_EQ(relay(classes, 119), 0);
  Reply r;
  ASSERT_TRUE(waitReplies(1, 60, r)) << daemon->output();
  EXPECT_EQ(r.kind, "QclassReturnData");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.classNames, (std::vector<std::string>{"batch"}));
  EXPECT_EQ(r.classEntries, 1);
  EXPECT_EQ(r.localClassNames, (std::vector<std::string>{"batch", "small"}));
}

// A job query goes to the central manager without a target host; the multicluster query to
// this daemon itself. A host this cluster does not know, and a query kind that is not relayed,
// are answered at once instead of leaving the asker waiting.
TEST_F(RelayedQueries, JobAndMulticlusterQueriesAndTheOnesAnsweredAtOnce) {
  script = [](ZqStream& s, int number, int) {
    if (number != 31) return;
    JobSpec spec;
    spec.host = "beta-node";
    spec.number = 7;
    Job* j = makeJob(spec);
    s.setRouteFlag(0x2100001F);
    Element* e = j;
    Element::route_element(s, e);
    j->rel_ref("test");
    answerRecords(s, {});
  };
  ASSERT_NO_FATAL_FAILURE(startBeta());
  QueryParms jobs;
  jobs.flags = QueryParms::QUERY_ALL;
  ASSERT_EQ(relay(jobs, 31), 0);
  Reply r;
  ASSERT_TRUE(waitReplies(1, 60, r)) << daemon->output();
  EXPECT_EQ(r.kind, "QJobReturnData");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.cmd, 31);
  EXPECT_EQ(r.names, (std::vector<std::string>{"beta-node.7"}));

  QueryParms mc;
  ASSERT_EQ(relay(mc, 141), 0);
  ASSERT_TRUE(waitReplies(2, 60, r)) << daemon->output();
  EXPECT_EQ(r.kind, "QMclusterReturnData");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(r.version.substr(r.version.size() - 5), "  191") << r.version;

  struct AtOnce {
    int issued;
    const char* host;
    int rc;
    std::string text;
  } cases[] = {
      {31, "no-such-host.invalid", -3,
       head("no-such-host.invalid") + ":ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host "
                                        "no-such-host.invalid could not be found in cluster beta.\n"},
      {141, "no-such-host.invalid", -3,
       head("no-such-host.invalid") + ":ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host "
                                        "no-such-host.invalid could not be found in cluster beta.\n"},
      {77, "", -9, header() + "The query 77 is not relayed in cluster beta.\n"},
  };
  size_t n = 2;
  for (const AtOnce& c : cases) {
    SCOPED_TRACE(c.issued);
    QueryParms q;
    ASSERT_EQ(relay(q, c.issued, c.host), 0);
    ASSERT_TRUE(waitReplies(++n, 30, r)) << daemon->output();
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.flags, 1);
    EXPECT_EQ(r.messages, c.text);
  }
}

// zqq -s is run here, as the user the request acts for, with the lists' ids; a list entry
// that is an option runs nothing and is a failure for the asker.
TEST_F(RelayedQueries, TheAnalysisRunsTheJobQueryToolHere) {
  char tmpl[] = "/tmp/zq_relayq_bin_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  bin = tmpl;
  ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
  std::ofstream(bin + "/zqq") << "#!/bin/sh\necho \"$(id -un): $*\"\necho why >&2\n";
  ASSERT_EQ(chmod((bin + "/zqq").c_str(), 0755), 0);
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_NO_FATAL_FAILURE(startBeta("BIN = " + bin + "\n"));
  QueryParms q;
  q.flags = QueryParms::QUERY_ANALYSIS | QueryParms::QUERY_STEPID;
  q.steps.insert(string("beta-node.7.0"));
  q.jobs.insert(string("beta-node.8"));
  ASSERT_EQ(relay(q, 31), 0);
  Reply r;
  ASSERT_TRUE(waitReplies(1, 60, r)) << daemon->output();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.flags, 1);
  EXPECT_NE(r.messages.find("nobody: -s beta-node.7.0 beta-node.8\n"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("why\n"), std::string::npos) << r.messages;
  EXPECT_EQ(askedOf(31), 0) << "nothing was relayed";

  QueryParms option;
  option.flags = QueryParms::QUERY_ANALYSIS;
  option.jobs.insert(string("-l"));
  ASSERT_EQ(relay(option, 31), 0);
  ASSERT_TRUE(waitReplies(2, 60, r)) << daemon->output();
  EXPECT_EQ(r.rc, -1);
  EXPECT_NE(r.messages.find("zqq: 2539-833"), std::string::npos) << r.messages;
  EXPECT_EQ(r.messages.find("nobody:"), std::string::npos) << r.messages;
}

}  // namespace
