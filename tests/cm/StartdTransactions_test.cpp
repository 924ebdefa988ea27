// The negotiator's exchanges with execute-node daemons, in process: reports and shutdown
// notices driven through the transaction driver on memory transports with chosen proven
// senders, and the orders VerifyJobs and StepLimit delivered by a machine's real startd queue
// to a fake daemon on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/machine/MachineGroup.h"
#include "cm/sched/Scheduler.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmFairShare.h"
#include "cm/machine/cmMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/ModelFixture.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/object/RecordBuffer.h"

namespace {

using zqtest::FakeStartd;

// The records of a request: one holding the report's buffer, or an empty one.
std::vector<char> request(const FakeStartd::Report* report) {
  // A null report routes nothing, so the request is a record without a buffer. That is the form 27
  // is sent in here, and for 120 it serves as a list that never came.
  return zqtest::records([&](ZqStream& out) {
    if (!report) return;
    datum d = FakeStartd::encodeReport(*report);
    out.route(&d);
    // The encoded bytes belong to this function, and they may be freed only once route has written
    // them into the stream.
    delete[] d.dptr;
  });
}

class StartdTransactions : public ::testing::Test {
 protected:
  // The order matters: the fake daemon must exist before the configuration is written, because its
  // port goes into STARTD_STREAM_PORT, and the configuration is loaded before the cm object is
  // made.
  static void SetUpTestSuite() {
    // A daemon object that went stops every machine queue of the process: this suite's
    // machines are made afresh, whatever ran before it.
    Machine::clear_registry();
    cluster = new zqtest::TestCluster;
    startd = new FakeStartd;
    std::string admin = cluster->writeFile("Zorq_admin", "default: type = class\n");
    // Only localhost and exec7 are configured machines. A name outside this list, such as
    // stranger, can still be registered but must not be heard.
    std::string conf = cluster->writeConfig("MACHINE_LIST = localhost exec7\nSTARTD_STREAM_PORT = " +
                                            std::to_string(startd->port()) +
                                            "\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " + admin +
                                            "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    // The result is kept for SetUp to assert, so a failed load shows as a failure of each test
    // instead of being lost here.
    loaded = ZqConfig::load("test_cm_startd", &src);
    daemon = new cm;
  }
  static void TearDownTestSuite() {
    // The daemon goes first, while the fake daemon its queues connect to and the files it was
    // configured from still exist.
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
    // The machine record is shared by the tests of this suite, so the flags an earlier test left
    // are cleared. Other fields, such as cpus, keep their values, and a test that checks one has
    // to report a value of its own.
    machine->clearFlag(~0);
    daemon->max_cycle_delay = 60;
    // Starts the count of posted cycles afresh, so that a test can expect exactly one.
    daemon->dispatch_event.reset();
  }

  // With uid 0 the sender passes as the machine's own daemon; another uid gives a user's program
  // on the same machine, which must be refused.
  ProvenIdentity sender(Machine* m, uid_t uid = 0) { return zqtest::provenSender(m, uid); }
  // Runs T as the negotiator does; the reports it queues are applied before it returns.
  template <class T>
  std::vector<char> run(int number, const std::vector<char>& in, const ProvenIdentity& id,
                        Machine* peer, int version = ZqStream::CURRENT_VERSION) {
    std::vector<char> out = zqtest::runInbound<T>(number, in, id, peer, version);
    // The transaction leaves the report on the machine's local queue. Without the drain a test
    // could read the record before the report had changed it.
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
// Stays at -1 until a load has run, so SetUp's check for 0 also catches a suite that was never
// configured.
int StartdTransactions::loaded = -1;

// Follows one machine through both states. The report must set the flags and copy the values, and
// the shutdown must undo the availability. The machine never enters the server path here, because
// its report names no class.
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
  // Each sender tries both a shutdown and a report, and each time the flags start in the opposite
  // state to the one an accepted request would leave.
  for (Case& c : cases) {
    c.peer->clearFlag(~0);
    // With STARTD_UP as the one flag set, an accepted shutdown would show twice: this flag would
    // go and HEARD_FROM would appear.
    c.peer->setFlag(cmMachine::STARTD_UP);
    run<StartdShutdownCommand>(27, request(nullptr), c.id, c.peer);
    EXPECT_TRUE(c.peer->hasFlag(cmMachine::STARTD_UP)) << c.what;
    EXPECT_FALSE(c.peer->hasFlag(cmMachine::HEARD_FROM)) << c.what;

    c.peer->clearFlag(~0);
    FakeStartd::Report r;
    // The report names the peer itself, so a refusal can only come from the sender's identity and
    // not from a report about another machine.
    r.name = c.peer->name().data();
    run<StartdInfoInboundTransaction>(20, request(&r), c.id, c.peer);
    EXPECT_FALSE(c.peer->hasFlag(cmMachine::STARTD_UP)) << c.what;
  }

  // The right sender with a report about another machine.
  FakeStartd::Report other;
  other.name = "stranger";
  // 77 serves as a marker: it may turn up neither on the machine that sent the report nor on the
  // one the report names.
  other.cpus = 77;
  run<StartdInfoInboundTransaction>(20, request(&other), sender(machine), machine);
  run<SendAllAdaptersInboundTransaction>(120, request(&other), sender(machine), machine);
  EXPECT_FALSE(machine->hasFlag(cmMachine::STARTD_UP));
  EXPECT_NE(machine->cpus, 77);
  EXPECT_NE(stranger->cpus, 77);

  // A buffer that holds no machine record, and a request without any buffer.
  std::vector<char> garbage = zqtest::records([](ZqStream& s) {
    char bytes[] = "\0\0\0\x11\xff\xff\xff\xff not a record";
    // The length comes from sizeof because the bytes contain zeros, at which a string length would
    // stop.
    datum d{bytes, static_cast<int>(sizeof bytes)};
    s.route(&d);
  });
  run<StartdInfoInboundTransaction>(20, garbage, sender(machine), machine);
  // Version 91 is one that does get settings after a good list, so the empty reply here is due to
  // the missing buffer and not to the version.
  EXPECT_TRUE(
      run<SendAllAdaptersInboundTransaction>(120, request(nullptr), sender(machine), machine, 91)
          .empty())
      << "no settings for a list that never came";
  EXPECT_FALSE(machine->hasFlag(cmMachine::STARTD_UP));
}

// The version decides only the reply: 90 gets none and 91 gets the settings. The two requests
// report different processor counts, 16 and 32, so that each can be seen to have been applied.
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
  // Reads the reply back as the daemon would. It is a list of pairs, an integer specification
  // followed by an element, closed by an integer that has no element after it.
  ZqStream in(new MemoryConnection(reply.data(), static_cast<unsigned>(reply.size())));
  in.decode();
  ASSERT_TRUE(in.skiprecord());
  int expected[][2] = {{17038, 1}, {17080, 0}};  // backfill; no preemption support
  for (auto& e : expected) {
    // The value starts at -1, which neither expected setting has, so an element that was not
    // converted cannot pass for a 0.
    int spec = 0, value = -1;
    Element* element = nullptr;
    ASSERT_TRUE(in.route(spec));
    EXPECT_EQ(spec, e[0]);
    ASSERT_TRUE(Element::route_decode(in, element));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->type(), KIND_Integer);
    element->to_int(value);
    // The decoded element is the caller's to free, and its value has to be taken out before that.
    Element::free_elem(element);
    EXPECT_EQ(value, e[1]) << spec;
  }
  int end = 0;
  ASSERT_TRUE(in.route(end));
  // The end marker stands where the next specification would be, which proves that the reply holds
  // these two settings and no third.
  EXPECT_EQ(end, 4001);
}

TEST_F(StartdTransactions, OrdersReachTheDaemon) {
  // The fake daemon keeps the orders of the whole suite, so the test looks only at those that
  // arrive after this count.
  size_t before = startd->orders().size();
  machine->queueStartd(new VerifyJobsOutboundTransaction);
  machine->queueStartd(
      new StepLimitOutboundTransaction(StepLimitOutboundTransaction::HARD_LIMIT, "h.7.0"));
  machine->queueStartd(
      new StepLimitOutboundTransaction(StepLimitOutboundTransaction::SOFT_LIMIT, "h.7.1"));
  // Delivery runs on the queue's own thread and over a real connection, so the test has to wait
  // for the three orders instead of reading them at once.
  ASSERT_TRUE(zqtest::within(10, [&] { return startd->orders().size() >= before + 3; }));
  std::vector<FakeStartd::Order> all = startd->orders();
  std::vector<FakeStartd::Order> got(all.begin() + static_cast<long>(before), all.end());
  ASSERT_EQ(got.size(), 3u);
  // The orders must arrive in the order they were queued: 50 for VerifyJobs, then 90 twice for
  // StepLimit, with kind 2 for the hard limit and 3 for the soft one.
  EXPECT_EQ(got[0].number, 50);
  EXPECT_TRUE(got[0].read);
  EXPECT_EQ(got[1].number, 90);
  EXPECT_EQ(got[1].step_id, "h.7.0");
  EXPECT_EQ(got[1].kind, 2);
  EXPECT_EQ(got[2].step_id, "h.7.1");
  EXPECT_EQ(got[2].kind, 3);
  // The queue is emptied before it is counted, as an order may have reached the daemon while its
  // transaction was still finishing.
  machine->startdQueue()->drain();
  EXPECT_EQ(machine->startdQueue()->queuedCount(), 0) << "each delivered once, none retried";
}

TEST_F(StartdTransactions, DaemonAskedToVerifyOnReturnGetsVerifyJobs) {
  size_t before = startd->orders().size();
  // SetUp has cleared STARTD_UP, so the report below is that of a machine coming back, which is
  // when this flag leads to an order.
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
  // An order wrongly queued by the second report would be delivered by this drain, so the count
  // after it really shows that none was sent.
  machine->startdQueue()->drain();
  EXPECT_EQ(startd->orders().size(), before + 1);
}

}  // namespace

namespace {

TEST_F(StartdTransactions, AMachinesProcessorsCountOnceAndItIsGroupedAfterEachReport) {
  // The backfill scheduler, as reading the configuration makes it.
  ASSERT_EQ(daemon->scheduler, nullptr);
  daemon->scheduler = new Hard;
  // Deletes the scheduler however the test is left, including the early return of a failed ASSERT.
  // If it stayed, the next test that expects no scheduler would fail at its start.
  struct Restore {
    cm* d;
    ~Restore() {
      delete d->scheduler;
      d->scheduler = nullptr;
    }
  } restore{daemon};
  FakeStartd::Report r;
  r.cpus = 6;
  // The total is shared by the whole process and earlier tests may have added to it, so the checks
  // are relative to this value.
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
  // The second report changes the machine's own count from 6 to 10, but the total stays at before
  // + 6: neither the difference of 4 nor another 10 is added.
  EXPECT_EQ(cmFairShare::number_of_processors, before + 6) << "only the first report counts";
  ASSERT_NE(machine->getMachineGroup(), nullptr);
  EXPECT_FALSE(machine->getMachineGroup()->isPending(machine));
}

// Takes a machine with something to offer through its whole course: a first report, a new adapter
// list, the report that regroups it, and the shutdown. Each stage relies on the state the one
// before it left.
TEST_F(StartdTransactions, AnOfferingMachineJoinsTheServerPathGroupedAndAsksACycle) {
  ASSERT_EQ(daemon->scheduler, nullptr);
  daemon->scheduler = new Hard;
  struct Restore {
    cm* d;
    ~Restore() {
      delete d->scheduler;
      d->scheduler = nullptr;
    }
  } restore{daemon};
  // A machine of its own: the run policy a report brings stays with the record for good.
  auto* offering = dynamic_cast<cmMachine*>(Machine::get_machine("exec7"));
  ASSERT_NE(offering, nullptr);
  FakeStartd::Report r;
  r.name = "exec7";
  r.state = "Idle";
  // The run policy with two tasks and two initiators of class small is what gives the machine an
  // offer; a report without one leaves a machine off the server path, as the first test shows.
  r.runpolicy = true;
  r.max_tasks = 2;
  r.classes = {{"small", 2, 0, 0}};
  run<StartdInfoInboundTransaction>(20, request(&r), sender(offering), offering);
  // The server path is changed on another thread, so membership can be checked only once that work
  // is idle. The same holds after the shutdown.
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  EXPECT_TRUE(offering->onServerpath());
  EXPECT_EQ(offering->max_starters, 2);
  EXPECT_EQ(daemon->dispatch_event.posted, 1) << "a machine that joins the path wants a cycle";
  cmMachineGroup* group = offering->getMachineGroup();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->summaries().runclass().count("small"), 1u) << "the group's summary is the offer";
  EXPECT_FALSE(offering->summaries.allBuilt()) << "the machine's own are freed after grouping";

  // A new adapter list: pending in its group until its next report regroups it.
  run<SendAllAdaptersInboundTransaction>(120, request(&r), sender(offering), offering);
  EXPECT_TRUE(group->isPending(offering));
  run<StartdInfoInboundTransaction>(20, request(&r), sender(offering), offering);
  // The group is asked for again because regrouping may have put the machine into a different one;
  // the earlier pointer is not used from here on.
  ASSERT_NE(offering->getMachineGroup(), nullptr);
  EXPECT_FALSE(offering->getMachineGroup()->isPending(offering));

  // 27 takes it off the path again.
  run<StartdShutdownCommand>(27, request(nullptr), sender(offering), offering);
  ASSERT_TRUE(daemon->server_path.waitIdle(10000));
  EXPECT_FALSE(offering->onServerpath());
}

}  // namespace

namespace {

// A machine record outside the registry, with consumable resources.
struct Record {
  // The record is created by the member initializer below, before this body runs. The reference
  // taken here is held until the destructor gives it back, so pointers from add are for use within
  // the life of the Record.
  Record() {
    m->get_ref("test");
    m->setName("exec9");
  }
  ~Record() { m->rel_ref("test"); }
  ZqResource* add(const char* name, uint64_t initial) {
    auto* r = new ZqResource(name, initial);
    ContextList<ZqResource>::cursor_t c = nullptr;
    m->resources.insert_last(r, c);
    return r;
  }
  cmMachine* m = new cmMachine;
};

// Sets the configuration's enforcement switch for one test and puts the old value back at the end.
// The follows-total setting is not saved but returned to 0, so a test that sets it needs a scope
// around it.
struct EnforceScope {
  explicit EnforceScope(int on) : was(cmMachineGroup::config_enforce_resources.exchange(on)) {}
  ~EnforceScope() {
    cmMachineGroup::config_enforce_resources = was;
    consumable_memory_follows_total = 0;
  }
  int was;
};

// Each limit is the smaller of the configured and the reported amount. In the first case memory
// goes from 2048 to the real 1024, virtual memory from 4000 to 3072 + 0 swap, and large pages from
// 100 to 32 pages of 2 MB, which is 64. Smaller amounts, such as 512, stay as they are.
TEST(StartdReportTrimming, EnforcedConsumablesAreLoweredToTheReportAndNeverRaised) {
  struct Case {
    const char* what;
    int config, machine;       // resource enforcement in the configuration and on the machine
    int follows_total;         // ConsumableMemory follows the total real memory
    uint64_t memory;           // ConsumableMemory initial
    uint64_t expect_memory;
    uint64_t vmemory, expect_vmemory;
    uint64_t lpmemory, expect_lpmemory;
  } cases[] = {
      {"lowered to the real memory", 1, 1, 0, 2048, 1024, 4000, 3072, 100, 64},
      {"kept when below", 1, 1, 0, 512, 512, 1000, 1000, 10, 10},
      {"follows the total real memory", 1, 1, 1, 4096, 3072, 4000, 3072, 100, 64},
      {"not enforced in the configuration", 0, 1, 0, 2048, 2048, 4000, 4000, 100, 100},
      {"not enforced on the machine", 1, 0, 0, 2048, 2048, 4000, 4000, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnforceScope scope(c.config);
    consumable_memory_follows_total = c.follows_total;
    Record rec;
    cmMachine& m = *rec.m;
    // The first value is the machine's own switch. When it is 0 the four ones after it have no
    // effect, which the last case checks.
    m.enforcement = {c.machine, 1, 1, 1, 1};
    m.real_memory = 1024;
    m.total_real_memory = 3072;
    m.swap_space = 0;  // no swap: the virtual memory is the total real memory
    m.large_page_count = 32;
    m.large_page_size = 2 << 20;  // 64 MB of large pages
    ZqResource* mem = rec.add("ConsumableMemory", c.memory);
    ZqResource* vmem = rec.add("ConsumableVirtualMemory", c.vmemory);
    ZqResource* lp = rec.add("ConsumableLargePageMemory", c.lpmemory);
    EXPECT_EQ(trimConsumables(m), 0) << "lowered memory does not change the scheduler's view";
    EXPECT_EQ(mem->initial, c.expect_memory);
    EXPECT_EQ(vmem->initial, c.expect_vmemory);
    EXPECT_EQ(lp->initial, c.expect_lpmemory);
  }
}

TEST(StartdReportTrimming, ConsumableCpusFollowTheSmallerOfProcessorsAndTheConfiguredCount) {
  EnforceScope scope(1);
  Record rec;
  cmMachine& m = *rec.m;
  m.enforcement = {1, 1, 0, 0, 0};
  m.cpus = 4;
  m.consumable_cpus = 8;
  ZqResource* cpus = rec.add("ConsumableCpus", 8);
  m.swap_space = 2048;
  m.total_real_memory = 100;
  ZqResource* vmem = rec.add("ConsumableVirtualMemory", 1000);
  // Processors, unlike memory, are reported back to the caller: the smaller of 4 and 8 replaces
  // the initial 8, and the result is 1 because the value changed.
  EXPECT_EQ(trimConsumables(m), 1) << "the scheduler is told";
  EXPECT_EQ(cpus->initial, 4u);
  EXPECT_EQ(vmem->initial, 1000u) << "virtual memory not enforced";
  EXPECT_EQ(trimConsumables(m), 0) << "already at the reported value";

  // Swap counts in KB-to-MB steps beside the real memory once enforced.
  m.enforcement.vmemory = 1;
  trimConsumables(m);
  // Swap is held in KB and memory in MB: 2048 / 1024 + 100 gives 102, which is below the
  // configured 1000.
  EXPECT_EQ(vmem->initial, 102u);
  // A report of negative large pages lowers nothing.
  m.enforcement.large_page = 1;
  // A count of -1 would make a negative amount, which as an unsigned limit could not be compared
  // sensibly, so the configured 50 must survive.
  m.large_page_count = -1;
  m.large_page_size = 1 << 20;
  ZqResource* lp = rec.add("ConsumableLargePageMemory", 50);
  trimConsumables(m);
  EXPECT_EQ(lp->initial, 50u);
}

TEST(StartdReportBaselineTest, OneChangedWindowCountTellsOnceAndSmtIsCompared) {
  Record rec;
  cmMachine& m = *rec.m;
  ZqSwitchAdapter* sw[3];
  for (int i = 0; i < 3; ++i) {
    sw[i] = new ZqSwitchAdapter;
    sw[i]->name = ("sw" + std::to_string(i)).c_str();
    sw[i]->total_windows = 16;
    m.addAdapter(sw[i]);
  }
  // The baseline is taken after the adapters are added and compared with an unchanged machine, to
  // show that it reports no difference by itself.
  const StartdReportBaseline same(m);
  EXPECT_EQ(same.adaptersChanged(m), 0);
  EXPECT_EQ(same.smtChanged(m), 0);

  // This baseline must keep the old counts itself, since the adapters are changed in place after
  // it is taken; the log line below names the 16 it remembered.
  const StartdReportBaseline before(m);
  sw[1]->total_windows = 8;
  sw[2]->total_windows = 4;
  m.affinity.smt = SMT_ENABLED;
  LogCapture log(D_NEGOTIATE);
  // Two adapters differ, yet the result is 1 and not a count of them, and the log tells only of
  // sw1, the first one found.
  EXPECT_EQ(before.adaptersChanged(m), 1);
  EXPECT_EQ(log.count("Adapter window count of"), 1) << "the first changed adapter only";
  EXPECT_EQ(log.count("of sw1 on exec9 has changed from 16 to 8"), 1);
  EXPECT_EQ(before.smtChanged(m), 1);
}

}  // namespace

namespace {

// Enforcement as a reading of the configuration sets it, worked by the machine's next report.
class ConfiguredEnforcement : public ::testing::Test {
 protected:
  // Fresh machine records with open queues: an earlier daemon object stopped the old ones.
  void SetUp() override { Machine::clear_registry(); }
  // The variable is removed as well, because it names a file of this test's own cluster and would
  // otherwise mislead a later reading of the configuration.
  void TearDown() override {
    delete daemon;
    unsetenv("ZORQ_CONFIG");
  }
  // Reads conf, with admin as the administration file, as the daemon does at start, then as
  // it does on SIGHUP.
  void configure(const std::string& conf, const std::string& admin) {
    std::string a = cluster.writeFile("Zorq_admin", "default: type = class\n" + admin);
    // Replaces the path set by an earlier call, so that the reading below finds the new file.
    // setenv copies the string, so the temporary may go.
    setenv("ZORQ_CONFIG", cluster.writeConfig(conf + "ADMIN_FILE = " + a + "\n").c_str(), 1);
    // The first call in a test makes the daemon; later ones make the same daemon read again, so
    // settings of an earlier case must give way to the new ones.
    if (daemon) {
      daemon->reconfig();
      return;
    }
    daemon = new cm;
    SemaphoreConfig& lock = ZqConfig::configLock();
    // config() runs with the configuration lock held for reading, and the lock is released
    // straight after it.
    config_read(lock, "test");
    daemon->config();
    config_release(lock, "test");
  }
  // Sends the execute-node daemon's report: 1024 MB of memory, 3072 in all, no swap, and
  // ConsumableMemory 4096 and ConsumableVirtualMemory 8000 configured on the machine.
  void report(cmMachine* m) {
    // The amounts are larger than any limit they are trimmed to. Each report brings them in full
    // again, which matters because trimming never raises a value: after a case that lowered memory
    // to 1024, the next could not otherwise reach 3072.
    auto* r = new ZqMachine;
    r->get_ref(nullptr);
    r->setName("localhost");
    r->set_startd_state("Idle");
    r->set_cpus(4);
    r->set_real_memory(1024);
    r->set_total_real_memory(3072);
    ContextList<ZqResource>::cursor_t c = nullptr;
    r->resources.insert_last(new ZqResource("ConsumableMemory", 4096), c);
    r->resources.insert_last(new ZqResource("ConsumableVirtualMemory", 8000), c);
    datum* d = record_buffer(r);
    r->rel_ref(nullptr);
    std::vector<char> in = zqtest::records([&](ZqStream& out) { out.route(d); });
    // The record is already released at this point; the buffer has bytes of its own, and these are
    // freed apart from the datum that points to them.
    delete[] d->dptr;
    delete d;
    zqtest::runInbound<StartdInfoInboundTransaction>(20, in, zqtest::provenSender(m), m);
    m->localQueue()->drain();
  }
  uint64_t initial(cmMachine* m, const char* name) {
    ContextList<ZqResource>::cursor_t c = nullptr;
    for (ZqResource* r = m->resources.list.next(c); r; r = m->resources.list.next(c))
      if (strcmpx(r->name.data(), name) == 0) return r->initial;
    // No resource of that name gives 0, which no case expects, so a resource that got lost fails
    // the check.
    return 0;
  }

  zqtest::TestCluster cluster;
  cm* daemon = nullptr;
};

// Three settings act together: the configuration's switch, the machine's switch, and the choice
// for each resource, where the stanza wins over the cluster. In the fourth case memory stays at
// 4096 because the stanza turns it off, and virtual memory falls from 8000 to 3072. In the last,
// the machine's switch alone does nothing.
TEST_F(ConfiguredEnforcement, TheClusterKeywordsAndTheMachineStanzaDecideWhatIsTrimmed) {
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  struct Case {
    const char* what;
    std::string conf, stanza;
    uint64_t memory, vmemory;
  } cases[] = {
      {"nothing enforced by default", "", "", 4096, 8000},
      {"memory, to the real memory", "ENFORCE_RESOURCES = true\nENFORCE_MEMORY = true\n", "",
       1024, 8000},
      {"memory, to the total real memory",
       "ENFORCE_RESOURCES = true\nENFORCE_MEMORY = true\nCONSUMABLE_MEMORY_FOLLOWS_TOTAL = true\n",
       "", 3072, 8000},
      {"the machine's own choice over the cluster's",
       "ENFORCE_RESOURCES = true\nENFORCE_MEMORY = true\n",
       "\tenforce_memory = false\n\tenforce_virtual_memory = true\n", 4096, 3072},
      {"a machine that does not enforce", "ENFORCE_RESOURCES = true\nENFORCE_MEMORY = true\n",
       "\tenforce_resources = false\n", 4096, 8000},
      {"the configuration's switch off", "ENFORCE_MEMORY = true\n",
       "\tenforce_resources = true\n", 4096, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.conf, "localhost: type = machine\n" + c.stanza);
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine("localhost"));
    ASSERT_NE(m, nullptr);
    report(m);
    EXPECT_EQ(initial(m, "ConsumableMemory"), c.memory);
    EXPECT_EQ(initial(m, "ConsumableVirtualMemory"), c.vmemory);
  }
}

}  // namespace
