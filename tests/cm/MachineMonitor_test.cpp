// The monitoring of silent machines, in process over the machines' real queues: machines declared
// down, the machine-down list, MachineDown (2) to a fake job queue daemon and VerifyJobs (50) to a
// fake execute-node daemon, and the MonitorMachines timer on the fake clock.
#include "cm/machine/MachineMonitor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm/trans/StartdTransactions.h"
#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
#include "tests/cm/FakeStartd.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/ModelFixture.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/config/ZqConfig.h"

namespace {

using zqtest::FakePeer;
using zqtest::FakeStartd;

// A job queue daemon that takes MachineDown: the step id and the machine names, answered 1.
class FakeSchedd {
 public:
  // What one received notice held. Either member stays empty if its part could not be decoded.
  struct Down {
    std::string step;
    std::vector<std::string> machines;
  };
  FakeSchedd()
      : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
          // The low 24 bits hold the transaction number and the rest is masked off. Anything but 2
          // is neither recorded nor answered.
          if ((h.route_flag & 0xFFFFFF) != 2) return;
          Element* id = nullptr;
          Element* names = nullptr;
          Down d;
          // The chain keeps the order on the wire: the id comes first, and the names are read only
          // once the id has arrived.
          if (Element::route_decode(s, id) && id && Element::route_decode(s, names) && names) {
            string text;
            d.step = id->to_string(text).data();
            Vector<string> v;
            names->to_vector(v);
            for (int i = 0; i < v.size(); ++i) d.machines.push_back(v[i].data());
            // The rest of the inbound record is skipped before the stream turns to sending; the
            // answer is a record of its own.
            s.skiprecord();
            s.encode();
            int ack = 1;
            s.route(ack);
            s.endofrecord(1);
          }
          Element::free_elem(id);
          Element::free_elem(names);
          std::lock_guard<std::mutex> lk(m_);
          // Recorded even when decoding failed, so a malformed notice appears as an entry with
          // missing parts and upsets the tests' exact counts.
          downs_.push_back(d);
        }) {}
  int port() const { return peer_.port(); }
  bool ready() const { return peer_.ready(); }
  std::vector<Down> downs() {
    // The list is copied under the lock, so callers can examine the result while the peer goes on
    // adding.
    std::lock_guard<std::mutex> lk(m_);
    return downs_;
  }
  bool waitDowns(size_t n) {
    return zqtest::within(20, [&] { return downs().size() >= n; });
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m_);
    downs_.clear();
  }

 private:
  std::mutex m_;
  std::vector<Down> downs_;
  // Declared last, so that the mutex and the list exist before the handler can run and outlive the
  // peer at destruction.
  FakePeer peer_;
};

// One daemon, one configuration and two fake peers serve the whole suite, so machine records and
// the monitor's down list carry over between tests. SetUp drains that list, TearDown removes the
// steps, and most tests use machine names of their own.
class MachineMonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = new zqtest::TestCluster;
    startd = new FakeStartd;
    schedd = new FakeSchedd;
    // The fakes must be listening already, since their ports go into the configuration, and the
    // daemon is created only after that is loaded. conf stays in a local because src holds just a
    // pointer to its text.
    std::string conf =
        cluster->writeConfig("STARTD_STREAM_PORT = " + std::to_string(startd->port()) +
                             "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd->port()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_monitor", &src);
    daemon = new cm;
  }
  static void TearDownTestSuite() {
    // The daemon goes first, while the peers it sends to still exist.
    delete daemon;
    delete schedd;
    delete startd;
    delete cluster;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster->ready()) << cluster->error();
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(startd->ready() && schedd->ready());
    monitor = &daemon->machine_monitor;
    // Empty the down list a previous test left (its steps are gone from the machines).
    for (cmMachine* m : monitor->machineDownList()) m->setFlag(cmMachine::STARTD_UP);
    // The machines flagged up above count as returned, so this pass drops them without a notice.
    // The allowed silence of 2^30 seconds, about 34 years, keeps it from declaring recently heard
    // machines down.
    monitor->monitor_machines(1 << 30);
    ASSERT_TRUE(monitor->machineDownList().empty());
    scheddMachine = machine("localhost");
    // Notices go only to a job queue daemon that is up, so steps given this machine can be
    // reported.
    scheddMachine->setFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
    scheddMachine->setLastUpdate(now());
    schedd->clear();
  }
  void TearDown() override {
    for (cmMachine* m : on_) m->step_list.clear();
    on_.clear();
    for (cmStep* s : steps_) {
      // The step is taken out of the model while the test's reference still keeps it and its
      // stepId alive.
      cmModel::the().global_steppath.dequeue(&s->stepId);
      s->rel_ref("test");
    }
    steps_.clear();
  }

  // Follows whichever clock is current, so inside a FakeClockScope it gives the fake time.
  static int64_t now() { return Clock::current()->wall_s(); }
  // A machine of the current configuration with fresh flags.
  cmMachine* machine(const char* name) {
    // The lookup returns the one record of that name, not a new one, so marks from an earlier use
    // are wiped here.
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
    EXPECT_NE(m, nullptr);
    m->clearFlag(~0);
    m->down_count = 0;
    m->setLastUpdate(now());
    return m;
  }
  // A machine whose execute-node daemon was last heard from `ago` seconds ago.
  cmMachine* silent(const char* name, int ago) {
    cmMachine* m = machine(name);
    m->setFlag(cmMachine::STARTD_UP);
    m->setLastUpdate(now() - ago);
    return m;
  }
  cmStep* step(const char* id, std::vector<cmMachine*> machines, cmMachine* sch) {
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->stepId = id;
    s->state = Step::RUNNING;
    // The step gets a reference of its own on the machine; a null sch leaves it without a job
    // queue daemon.
    if (sch) {
      sch->get_ref("test");
      s->schedd_machine = sch;
    }
    // On each machine's step list, and known to the model.
    for (cmMachine* m : machines) {
      m->append_step(s->stepId);
      on_.push_back(m);
    }
    // The machines' step lists are given only the id, so the step itself has to be found through
    // the model.
    cmModel::the().global_steppath.enqueue(s, &s->stepId);
    steps_.push_back(s);
    return s;
  }

  static zqtest::TestCluster* cluster;
  static FakeStartd* startd;
  static FakeSchedd* schedd;
  static cm* daemon;
  static int loaded;
  MachineMonitor* monitor = nullptr;
  cmMachine* scheddMachine = nullptr;
  std::vector<cmMachine*> on_;  // machines whose step lists a test filled
  std::vector<cmStep*> steps_;
};
zqtest::TestCluster* MachineMonitorTest::cluster = nullptr;
FakeStartd* MachineMonitorTest::startd = nullptr;
FakeSchedd* MachineMonitorTest::schedd = nullptr;
cm* MachineMonitorTest::daemon = nullptr;
// SetUp accepts only 0, so -1 fails each test if the configuration was never loaded.
int MachineMonitorTest::loaded = -1;

bool listed(MachineMonitor* mon, cmMachine* m) {
  for (cmMachine* e : mon->machineDownList())
    if (e == m) return true;
  return false;
}

TEST_F(MachineMonitorTest, ASilentMachineGoesDownAndItsStepsAreReportedAtTheNextPass) {
  cmStep* s;
  cmMachine* m;
  cmMachine* edge;
  {
    // The first pass on the fake clock, so that "exactly the interval" stays exact.
    FakeClockScope fc;
    // The comparison is strict: 301 seconds against 300 is silence, 300 is not. On the real clock,
    // one tick before the pass would push the second machine over as well.
    m = silent("exec1", 301);
    edge = silent("exec2", 300);  // exactly the interval: not silent yet
    s = step("localhost.1.0", {m}, scheddMachine);
    step("localhost.2.0", {edge}, scheddMachine);
    monitor->monitor_machines(300);
    // Declaring the machine down stamps it with the current time although nothing was heard. This
    // is checked inside the scope, where now() stands still.
    EXPECT_EQ(m->lastUpdate(), now());
  }
  EXPECT_FALSE(m->hasFlag(cmMachine::STARTD_UP));
  EXPECT_EQ(std::string(m->startd_state.data()), "Down");
  EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_DOWN);
  EXPECT_EQ(m->onServerpath(), 0);
  EXPECT_TRUE(listed(monitor, m));
  EXPECT_TRUE(edge->hasFlag(cmMachine::STARTD_UP));
  EXPECT_FALSE(listed(monitor, edge));
  EXPECT_TRUE(schedd->downs().empty()) << "the steps are reported one interval later";

  // The machine is still listed and not up again, so this pass reports it. The notice travels
  // through the machine's queue, hence the wait.
  monitor->monitor_machines(300);
  ASSERT_TRUE(schedd->waitDowns(1));
  auto downs = schedd->downs();
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].step, "localhost.1.0");
  EXPECT_EQ(downs[0].machines, std::vector<std::string>{"exec1"});
  EXPECT_EQ(m->down_count, 1);
  EXPECT_TRUE(m->hasFlag(cmMachine::VERIFY_ON_RETURN));
  EXPECT_FALSE(listed(monitor, m));
  EXPECT_EQ(s->dispatch_part.view().down_machine_names.size(), 0) << "emptied after the notice";
}

TEST_F(MachineMonitorTest, AStepOnTwoMachinesThatGoDownTogetherGetsOneNoticeNamingBoth) {
  cmMachine* a = silent("exec3", 400);
  cmMachine* b = silent("exec4", 400);
  step("localhost.3.0", {a, b}, scheddMachine);
  // The first pass lists both machines; the second gathers their names on the step before sending.
  // A notice per machine would give two entries.
  monitor->monitor_machines(300);
  monitor->monitor_machines(300);
  ASSERT_TRUE(schedd->waitDowns(1));
  auto downs = schedd->downs();
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].machines, (std::vector<std::string>{"exec3", "exec4"}));
}

TEST_F(MachineMonitorTest, AMachineThatReturnsOrHasNoStepsIsNotReported) {
  cmMachine* back = silent("exec5", 400);
  cmMachine* idle = silent("exec6", 400);
  step("localhost.5.0", {back}, scheddMachine);
  monitor->monitor_machines(300);
  EXPECT_TRUE(listed(monitor, back));
  EXPECT_FALSE(idle->hasFlag(cmMachine::STARTD_UP)) << "declared down all the same";
  EXPECT_FALSE(listed(monitor, idle)) << "nothing to report for a machine without steps";

  back->setFlag(cmMachine::STARTD_UP);  // its execute-node daemon reported meanwhile
  back->setLastUpdate(now());
  // The pass finds the machine up again and takes it off the list without raising its down count.
  monitor->monitor_machines(300);
  EXPECT_FALSE(listed(monitor, back));
  EXPECT_EQ(back->down_count, 0);
  EXPECT_TRUE(schedd->downs().empty());
}

TEST_F(MachineMonitorTest, AMachineNeverHeardFromWithStepsIsReportedAtTheNextPass) {
  cmMachine* m = machine("exec7");
  // An update time of 0 stands for never heard from. The machine was not up either, so nothing
  // goes down here, yet its step still puts it on the list.
  m->setLastUpdate(0);
  step("localhost.7.0", {m}, scheddMachine);
  monitor->monitor_machines(300);
  EXPECT_TRUE(listed(monitor, m));
  monitor->monitor_machines(300);
  ASSERT_TRUE(schedd->waitDowns(1));
  EXPECT_EQ(schedd->downs()[0].machines, std::vector<std::string>{"exec7"});
}

TEST_F(MachineMonitorTest, NoNoticeGoesToADownJobQueueDaemonOrAStepWithout) {
  cmMachine* m = silent("exec8", 400);
  // machine() has cleared the flags and none is set again, which is what makes this daemon count
  // as down.
  cmMachine* downSchedd = machine("exec9");  // its job queue daemon is not up
  cmStep* a = step("exec9.1.0", {m}, downSchedd);
  cmStep* b = step("nowhere.1.0", {m}, nullptr);
  monitor->monitor_machines(300);
  monitor->monitor_machines(300);
  EXPECT_EQ(m->down_count, 1);
  // Unlike in the first test, where a notice went out, the mark to verify stays off, although the
  // down count rises in both.
  EXPECT_FALSE(m->hasFlag(cmMachine::VERIFY_ON_RETURN));
  // The names are emptied even with no notice sent, so they cannot turn up in a later one.
  EXPECT_EQ(a->dispatch_part.view().down_machine_names.size(), 0);
  EXPECT_EQ(b->dispatch_part.view().down_machine_names.size(), 0);
  EXPECT_TRUE(schedd->downs().empty());
}

TEST_F(MachineMonitorTest, MissingInitiatorsBringAVerificationAtTheSecondPass) {
  cmMachine* m = machine("localhost");
  // This is the record SetUp prepared as scheddMachine; machine() cleared its flags, so SCHEDD_UP
  // is set again.
  m->setFlag(cmMachine::STARTD_UP | cmMachine::INITIATORS_MISSING | cmMachine::SCHEDD_UP);
  m->setLastUpdate(now());
  auto verifications = [] {
    int n = 0;
    for (auto& o : startd->orders()) n += o.number == 50;
    return n;
  };
  // The fake keeps its orders for the whole suite, so only the increase over this count matters.
  const int before = verifications();
  // The mark alternates: pass 1 sets it, pass 2 sends the verification and clears it, pass 3 sets
  // it again.
  monitor->monitor_machines(300);
  EXPECT_TRUE(m->hasFlag(cmMachine::VERIFY_JOBS_NEXT));
  monitor->monitor_machines(300);
  EXPECT_FALSE(m->hasFlag(cmMachine::VERIFY_JOBS_NEXT));
  ASSERT_TRUE(zqtest::within(20, [&] { return verifications() == before + 1; }));
  monitor->monitor_machines(300);
  EXPECT_TRUE(m->hasFlag(cmMachine::VERIFY_JOBS_NEXT)) << "every second pass while missing";
  m->clearFlag(cmMachine::INITIATORS_MISSING | cmMachine::VERIFY_JOBS_NEXT);
}

TEST_F(MachineMonitorTest, TheTimerRunsThePassWithItsIntervalAsTheAllowedSilence) {
  cmMachine* m = silent("exec10", 0);
  FakeClockScope fc;
  // Set again under the fake clock, whose time need not match the real one used above. 100 seconds
  // is within the interval, so only the advance makes the machine silent.
  m->setLastUpdate(now() - 100);
  // The timer takes milliseconds, while the pass it runs counts silence in seconds.
  daemon->monitor_machines.update_interval(120 * 1000);
  ASSERT_TRUE(advance_settled(fc.clock, 120 * 1000));
  ASSERT_TRUE(spin_until([&] { return !m->hasFlag(cmMachine::STARTD_UP); }))
      << "220 s of silence against an interval of 120 s";
  // The flag can drop while the pass is still running, so it is waited for and the timer stopped
  // before the fake clock goes out of scope.
  daemon->monitor_machines.wait_till_inactive();
  daemon->monitor_machines.stop();
}

TEST_F(MachineMonitorTest, ASilentJobQueueDaemonIsTakenDownWithItsWaitingSteps) {
  cmMachine* m = machine("exec11");
  // STARTD_UP is left out on purpose: only the job queue daemon can go down here, which keeps the
  // machine off the down list.
  m->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
  m->schedd_state = ZqMachine::SCHEDD_AVAIL;
  m->setLastUpdate(now() - 400);
  LogCapture log(D_ALWAYS);
  monitor->monitor_machines(300);
  EXPECT_FALSE(m->hasFlag(cmMachine::CONNECTED));
  EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_DOWN);
  EXPECT_TRUE(log.contains("Schedd on exec11 no longer available."));
  EXPECT_TRUE(log.contains("Schedd on machine exec11 is down")) << "its steps are requeued";
  EXPECT_FALSE(listed(monitor, m)) << "no execute-node daemon ran there";
}

TEST_F(MachineMonitorTest, AReportWithoutAMachineRecordIsRefusedAndLogged) {
  LogCapture log(D_ALWAYS);
  std::vector<char> in = zqtest::records([](ZqStream&) {});
  for (int number : {20, 27}) {
    // Both reports come with an empty identity that names no machine, and each must log its own
    // refusal, hence the count of 2.
    if (number == 20)
      zqtest::runInbound<StartdInfoInboundTransaction>(number, in, ProvenIdentity{}, nullptr);
    else
      zqtest::runInbound<StartdShutdownCommand>(number, in, ProvenIdentity{}, nullptr);
  }
  EXPECT_EQ(log.count("refused: the sender is not a proven machine."), 2);
}

}  // namespace
