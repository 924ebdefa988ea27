// The negotiator's exchanges with execute-node daemons, in process: reports and shutdown
// notices driven through the transaction driver on memory transports with chosen proven
// senders, and the orders VerifyJobs and StepLimit delivered by a machine's real startd queue
// to a fake daemon on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/MachineGroup.h"
#include "cm/Scheduler.h"
#include "cm/StartdTransactions.h"
#include "cm/cm.h"
#include "cm/cmFairShare.h"
#include "cm/cmMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/MemoryTransport.h"
#include "zqapi/config/ZqConfig.h"

namespace {

using zqtest::FakeStartd;

// The records of a request: one holding the report's buffer, or an empty one.
std::vector<char> request(const FakeStartd::Report* report) {
  return zqtest::records([&](ZqStream& out) {
    if (!report) return;
    datum d = FakeStartd::encodeReport(*report);
    out.route(&d);
    delete[] d.dptr;
  });
}

class StartdTransactions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = new zqtest::TestCluster;
    startd = new FakeStartd;
    std::string conf = cluster->writeConfig("STARTD_STREAM_PORT = " +
                                            std::to_string(startd->port()) +
                                            "\nSCHEDULER_TYPE = BACKFILL\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_startd", &src);
    daemon = new cm;
  }
  static void TearDownTestSuite() {
    delete daemon;
    delete startd;
    delete cluster;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster->ready()) << cluster->error();
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(startd->ready());
    machine = dynamic_cast<cmMachine*>(Machine::get_machine("localhost"));
    ASSERT_NE(machine, nullptr);
    machine->clearFlag(~0);
    daemon->max_cycle_delay = 60;
    daemon->dispatch_event.reset();
  }

  ProvenIdentity sender(Machine* m, uid_t uid = 0) { return zqtest::provenSender(m, uid); }
  // Runs T as the negotiator does; the reports it queues are applied before it returns.
  template <class T>
  std::vector<char> run(int number, const std::vector<char>& in, const ProvenIdentity& id,
                        Machine* peer, int version = ZqStream::CURRENT_VERSION) {
    std::vector<char> out = zqtest::runInbound<T>(number, in, id, peer, version);
    if (auto* m = dynamic_cast<cmMachine*>(peer)) m->localQueue()->drain();
    return out;
  }

  static zqtest::TestCluster* cluster;
  static FakeStartd* startd;
  static cm* daemon;
  static int loaded;
  cmMachine* machine = nullptr;
};
zqtest::TestCluster* StartdTransactions::cluster = nullptr;
FakeStartd* StartdTransactions::startd = nullptr;
cm* StartdTransactions::daemon = nullptr;
int StartdTransactions::loaded = -1;

TEST_F(StartdTransactions, ReportMakesTheDaemonAvailableAndShutdownTakesItBack) {
  FakeStartd::Report r;
  r.state = "Busy";
  r.cpus = 8;
  EXPECT_TRUE(run<StartdInfoInboundTransaction>(20, request(&r), sender(machine), machine).empty())
      << "20 is not answered";
  EXPECT_TRUE(machine->hasFlag(cmMachine::STARTD_UP));
  EXPECT_TRUE(machine->hasFlag(cmMachine::HEARD_FROM));
  EXPECT_TRUE(machine->hasFlag(cmMachine::STARTD_UPDATED));
  EXPECT_EQ(machine->cpus, 8);
  EXPECT_EQ(std::string(machine->startd_state.data()), "Busy");
  EXPECT_EQ(machine->onServerpath(), 0) << "no run class reported: no initiators to offer";
  EXPECT_EQ(daemon->dispatch_event.posted, 1) << "a machine that becomes available wants a cycle";

  run<StartdShutdownCommand>(27, request(nullptr), sender(machine), machine);
  EXPECT_FALSE(machine->hasFlag(cmMachine::STARTD_UP));
  EXPECT_EQ(std::string(machine->startd_state.data()), "Down");
  EXPECT_EQ(machine->startd_running, 0);
  EXPECT_EQ(machine->onServerpath(), 0);
  EXPECT_GT(machine->lastUpdate(), 0);
}

TEST_F(StartdTransactions, OnlyTheMachinesOwnDaemonIsHeard) {
  cmMachine* stranger = dynamic_cast<cmMachine*>(Machine::get_machine("stranger"));
  ASSERT_NE(stranger, nullptr) << "registered, but not a configured machine";
  struct Case {
    const char* what;
    ProvenIdentity id;
    cmMachine* peer;
  } cases[] = {
      {"unproven sender", ProvenIdentity{}, machine},
      {"a user's program", sender(machine, 4242), machine},
      {"a machine outside the configuration", sender(stranger), stranger},
  };
  for (Case& c : cases) {
    c.peer->clearFlag(~0);
    c.peer->setFlag(cmMachine::STARTD_UP);
    run<StartdShutdownCommand>(27, request(nullptr), c.id, c.peer);
    EXPECT_TRUE(c.peer->hasFlag(cmMachine::STARTD_UP)) << c.what;
    EXPECT_FALSE(c.peer->hasFlag(cmMachine::HEARD_FROM)) << c.what;

    c.peer->clearFlag(~0);
    FakeStartd::Report r;
    r.name = c.peer->name().data();
    run<StartdInfoInboundTransaction>(20, request(&r), c.id, c.peer);
    EXPECT_FALSE(c.peer->hasFlag(cmMachine::STARTD_UP)) << c.what;
  }

  // The right sender with a report about another machine.
  FakeStartd::Report other;
  other.name = "stranger";
  other.cpus = 77;
  run<StartdInfoInboundTransaction>(20, request(&other), sender(machine), machine);
  run<SendAllAdaptersInboundTransaction>(120, request(&other), sender(machine), machine);
  EXPECT_FALSE(machine->hasFlag(cmMachine::STARTD_UP));
  EXPECT_NE(machine->cpus, 77);
  EXPECT_NE(stranger->cpus, 77);

  // A buffer that holds no machine record, and a request without any buffer.
  std::vector<char> garbage = zqtest::records([](ZqStream& s) {
    char bytes[] = "\0\0\0\x11\xff\xff\xff\xff not a record";
    datum d{bytes, static_cast<int>(sizeof bytes)};
    s.route(&d);
  });
  run<StartdInfoInboundTransaction>(20, garbage, sender(machine), machine);
  EXPECT_TRUE(
      run<SendAllAdaptersInboundTransaction>(120, request(nullptr), sender(machine), machine, 91)
          .empty())
      << "no settings for a list that never came";
  EXPECT_FALSE(machine->hasFlag(cmMachine::STARTD_UP));
}

TEST_F(StartdTransactions, AdapterListIsAnsweredByTheDaemonsVersion) {
  FakeStartd::Report r;
  r.cpus = 16;
  EXPECT_TRUE(
      run<SendAllAdaptersInboundTransaction>(120, request(&r), sender(machine), machine, 90)
          .empty());
  EXPECT_EQ(machine->cpus, 16) << "the record is applied for every version";

  r.cpus = 32;
  std::vector<char> reply =
      run<SendAllAdaptersInboundTransaction>(120, request(&r), sender(machine), machine, 91);
  EXPECT_EQ(machine->cpus, 32);
  ZqStream in(new MemoryConnection(reply.data(), static_cast<unsigned>(reply.size())));
  in.decode();
  ASSERT_TRUE(in.skiprecord());
  int expected[][2] = {{17038, 1}, {17080, 0}};  // backfill; no preemption support
  for (auto& e : expected) {
    int spec = 0, value = -1;
    Element* element = nullptr;
    ASSERT_TRUE(in.route(spec));
    EXPECT_EQ(spec, e[0]);
    ASSERT_TRUE(Element::route_decode(in, element));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->type(), KIND_Integer);
    element->to_int(value);
    Element::free_elem(element);
    EXPECT_EQ(value, e[1]) << spec;
  }
  int end = 0;
  ASSERT_TRUE(in.route(end));
  EXPECT_EQ(end, 4001);
}

TEST_F(StartdTransactions, OrdersReachTheDaemon) {
  size_t before = startd->orders().size();
  machine->queueStartd(new VerifyJobsOutboundTransaction);
  machine->queueStartd(
      new StepLimitOutboundTransaction(StepLimitOutboundTransaction::HARD_LIMIT, "h.7.0"));
  machine->queueStartd(
      new StepLimitOutboundTransaction(StepLimitOutboundTransaction::SOFT_LIMIT, "h.7.1"));
  ASSERT_TRUE(zqtest::within(10, [&] { return startd->orders().size() >= before + 3; }));
  std::vector<FakeStartd::Order> all = startd->orders();
  std::vector<FakeStartd::Order> got(all.begin() + static_cast<long>(before), all.end());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].number, 50);
  EXPECT_TRUE(got[0].read);
  EXPECT_EQ(got[1].number, 90);
  EXPECT_EQ(got[1].step_id, "h.7.0");
  EXPECT_EQ(got[1].kind, 2);
  EXPECT_EQ(got[2].step_id, "h.7.1");
  EXPECT_EQ(got[2].kind, 3);
  machine->startdQueue()->drain();
  EXPECT_EQ(machine->startdQueue()->queuedCount(), 0) << "each delivered once, none retried";
}

TEST_F(StartdTransactions, DaemonAskedToVerifyOnReturnGetsVerifyJobs) {
  size_t before = startd->orders().size();
  machine->setFlag(cmMachine::VERIFY_ON_RETURN);
  FakeStartd::Report r;
  run<StartdInfoInboundTransaction>(20, request(&r), sender(machine), machine);
  ASSERT_TRUE(zqtest::within(10, [&] { return startd->orders().size() > before; }));
  EXPECT_EQ(startd->orders()[before].number, 50);
  EXPECT_FALSE(machine->hasFlag(cmMachine::VERIFY_ON_RETURN));
  EXPECT_FALSE(machine->hasFlag(cmMachine::VERIFYING_JOBS))
      << "no starter in use: the same report ends the verification";

  // Once available, a further report asks for nothing.
  machine->setFlag(cmMachine::VERIFY_ON_RETURN);
  run<StartdInfoInboundTransaction>(20, request(&r), sender(machine), machine);
  machine->startdQueue()->drain();
  EXPECT_EQ(startd->orders().size(), before + 1);
}

}  // namespace

namespace {

TEST_F(StartdTransactions, AMachinesProcessorsCountOnceAndItIsGroupedAfterEachReport) {
  // The backfill scheduler, as reading the configuration makes it.
  ASSERT_EQ(daemon->scheduler, nullptr);
  daemon->scheduler = new Hard;
  struct Restore {
    cm* d;
    ~Restore() {
      delete d->scheduler;
      d->scheduler = nullptr;
    }
  } restore{daemon};
  FakeStartd::Report r;
  r.cpus = 6;
  const int before = cmFairShare::number_of_processors;
  run<StartdInfoInboundTransaction>(20, request(&r), sender(machine), machine);
  EXPECT_EQ(cmFairShare::number_of_processors, before + 6);
  // The backfill scheduler groups the machine; its group answers for it again.
  cmMachineGroup* group = machine->getMachineGroup();
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->isPending(machine));

  r.cpus = 10;
  run<StartdInfoInboundTransaction>(20, request(&r), sender(machine), machine);
  EXPECT_EQ(machine->cpus, 10);
  EXPECT_EQ(cmFairShare::number_of_processors, before + 6) << "only the first report counts";
  ASSERT_NE(machine->getMachineGroup(), nullptr);
  EXPECT_FALSE(machine->getMachineGroup()->isPending(machine));
}

}  // namespace
