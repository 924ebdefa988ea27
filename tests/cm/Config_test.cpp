// The negotiator's configuration in process: its settings with their defaults and the
// replacements of intervals below the minimum cycle delay, what the first reading logs and
// creates, what a rereading keeps, SIGHUP at once or through the negotiator thread, the
// per-share values of fair share, the debugging dumps' safe open, the machine walk of the
// queries, and the bounded wait for the main cluster at shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "cm/daemon/DebugDump.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/GroupRec.h"
#include "cm/machine/MachineGroup.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/model/UserRec.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/daemon/cmSettings.h"
#include "cm/model/cmStep.h"
#include "lib/model/ZqMCluster.h"
#include "lib/thread/Clock.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"

namespace {

// Gives each test its own directory and configuration file, found by the daemon through
// ZORQ_CONFIG. A test writes the file, runs the first reading with configure() or reads bare
// settings with read(), then may rewrite the file and call reconfig().
class NegotiatorConfig : public CaptureTest {
 protected:
  void SetUp() override {
    // Starts an empty capture for these log categories. Tests call it again midway to forget
    // earlier lines, without which a check that something was not logged could fail on old output.
    install(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_FAIRSHARE);
    // mkdtemp writes the real name over the six X characters, so the template must be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/zq_cmconf_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    conf = dir + "/Zorq_config";
    setenv("ZORQ_CONFIG", conf.c_str(), 1);
  }
  void TearDown() override {
    // The daemon goes before the known clusters and the files. A test that made none leaves a null
    // pointer here, which delete accepts.
    delete daemon;
    ZqMCluster::clear_known();
    unsetenv("ZORQ_CONFIG");
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
    CaptureTest::TearDown();
  }
  // Replaces the whole configuration. Without admin text no ADMIN_FILE line is written, so an
  // admin file left by an earlier call is no longer named. Each stream is a temporary that closes
  // at the end of its statement, so the text is on disk before the daemon reads it.
  void write(const std::string& text, const std::string& admin = "") {
    std::string extra;
    if (!admin.empty()) {
      std::ofstream(dir + "/Zorq_admin") << admin;
      extra = "ADMIN_FILE = " + dir + "/Zorq_admin\n";
    }
    std::ofstream(conf) << "MACHINE_LIST = localhost\n" << extra << text;
  }
  // The settings of text, read as the daemon reads them.
  cmSettings read(const std::string& text) {
    write(text);
    SemaphoreConfig& lock = ZqConfig::configLock();
    // The lock is held for writing from the load until the settings have been taken out of
    // this_cluster. They are returned by value and can be used after the release.
    config_write(lock, "test");
    EXPECT_EQ(ZqConfig::load("test"), 0);
    cmSettings s = cmSettings::read(*ZqConfig::this_cluster);
    config_release(lock, "test");
    return s;
  }
  // The first reading, as the frame runs it (the "Configuration" lock held for reading).
  void configure(cm* d) {
    daemon = d;
    SemaphoreConfig& lock = ZqConfig::configLock();
    config_read(lock, "test");
    daemon->config();
    config_release(lock, "test");
  }
  bool logged(const std::string& text) { return contains(lines(), text); }

  std::string dir, conf;
  cm* daemon = nullptr;
};

// An interval below the minimum cycle delay is replaced by a multiple of that delay, not by its
// usual default. With a delay of 10, a rescan of 5 becomes 30, three times the delay, and a
// parallel hold of 7 becomes 50, five times. The one that was not set keeps its 90 or 300.
TEST_F(NegotiatorConfig, SettingsTakeDefaultsAndReplaceIntervalsBelowTheMinimum) {
  struct Case {
    const char* text;
    int min, max, rescan, hold, reject;
    double loadavg;
    // Null where no particular message is expected; the numbers are compared all the same.
    const char* message;
  } cases[] = {
      {"", 1, 60, 90, 300, 120, 0.5, nullptr},
      {"NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 5\n", 10, 60, 30, 300, 120, 0.5,
       "Invalid Negotiator Rescan Queue Interval = 5 specified, default will be used."},
      {"NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_PARALLEL_HOLD = 7\n", 10, 60, 90, 50, 120, 0.5,
       "Negotiator Parallel Hold Interval not specified, default of 50 will be used."},
      // Equal to the minimum is kept.
      {"NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 10\n", 10, 60, 10, 300, 120, 0.5,
       nullptr},
      {"NEGOTIATOR_INTERVAL = 0\nNEGOTIATOR_REJECT_DEFER = 7\nNEGOTIATOR_LOADAVG_INCREMENT = 1.25\n",
       1, 0, 90, 300, 7, 1.25, nullptr},
      // Refused values: the defaults, with a report of each.
      {"NEGOTIATOR_INTERVAL = -5\nNEGOTIATOR_LOADAVG_INCREMENT = lots\n", 1, 60, 90, 300, 120,
       0.5, "NEGOTIATOR_LOADAVG_INCREMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so a message from the case before cannot satisfy this one.
    install(D_ALWAYS);
    cmSettings s = read(c.text);
    EXPECT_EQ(s.min_cycle_delay, c.min);
    EXPECT_EQ(s.max_cycle_delay, c.max);
    EXPECT_EQ(s.rescan_interval, c.rescan);
    EXPECT_EQ(s.parallel_hold_interval, c.hold);
    EXPECT_EQ(s.reject_defer_interval, c.reject);
    EXPECT_DOUBLE_EQ(s.loadavg_increment, c.loadavg);
    // No case sets these two, so their defaults must hold whatever the other settings are.
    EXPECT_EQ(s.max_top_dogs, 1);
    EXPECT_EQ(s.machine_update_interval, 300);
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
  }
}

TEST_F(NegotiatorConfig, FirstReadingLogsItsSettingsAndBannerAndTheRereadKeepsTheScheduler) {
  write("SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_INTERVAL = 0\n"
        "MACHINE_UPDATE_INTERVAL = 30\n");
  configure(new cm);
  for (const char* line :
       {"Min_CM_cycle_delay = 10", "Max_CM_cycle_delay = 0", "CM Rescan Queue Interval = 90",
        "Negotiator Parallel Hold Interval = 300", "CM Remove Completed Interval = 0",
        "CM Reject Defer Interval = 120", "CM Loadavg Increment = 0.500000",
        "Machine Update Interval = 30", "CM Recalculate sysprio Interval = 0",
        "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .",
        "\"MACHPRIO\" expression not specified in config file",
        "\"SYSPRIO\" expression not specified in config file",
        "***       ZORQ_NEGOTIATOR STARTING UP        ***"})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_FALSE(logged("Local CM polling Interval")) << "not a main cluster";
  ASSERT_NE(daemon->scheduler, nullptr);
  EXPECT_EQ(daemon->scheduler->kind(), Scheduler::BACKFILL);
  EXPECT_EQ(JobStartPreemptCollection::me->scheduler, daemon->scheduler);
  // The setting is in seconds and the timer's interval in milliseconds, so 30 becomes 30000.
  EXPECT_EQ(daemon->monitor_machines.interval(), 30000);
  EXPECT_EQ(daemon->min_cycle_delay, 10);
  // These are the expressions in force when the configuration names none, which the two "not
  // specified" lines above report.
  EXPECT_EQ(daemon->cluster().machprio, string("0 - (LoadAvg)"));
  EXPECT_EQ(daemon->cluster().sysprio, string("0"));

  // Kept to compare the pointer after the reread: the object itself must stay, not just its kind.
  Scheduler* first = daemon->scheduler;
  write("SCHEDULER_TYPE = API\nNEGOTIATOR_CYCLE_DELAY = 20\nMACHINE_UPDATE_INTERVAL = 0\n"
        "SYSPRIO = 0 - (QDate)\n");
  daemon->reconfig();
  EXPECT_TRUE(logged("Re reading config file"));
  EXPECT_EQ(daemon->scheduler, first) << "the scheduler chosen at start stays";
  // The new type API is not taken over, so the flag that goes with it must stay off as well.
  EXPECT_EQ(daemon->api_scheduler, 0);
  EXPECT_EQ(daemon->min_cycle_delay, 20);
  // The second file has no NEGOTIATOR_INTERVAL. A missing setting goes back to its default of 60
  // and does not keep the 0 of the first reading.
  EXPECT_EQ(daemon->max_cycle_delay, 60);
  EXPECT_EQ(daemon->monitor_machines.interval(), 0) << "0 stops the timer";
  EXPECT_EQ(daemon->cluster().sysprio, string("0 - (QDate)"));
}

TEST_F(NegotiatorConfig, RereadGivesUsersAndGroupsTheirNewLimits) {
  write("", "alice: type = user\n\tmaxjobs = 5\n\tmaxqueued = 8\n"
            "staff: type = group\n\tmaxjobs = 4\n");
  configure(new cm);
  // The model is shared by the whole process. Emptying it makes the lookups below create their
  // records anew, with limits from the configuration just read.
  cmModel::reset();
  UserRec* alice = cmModel::the().do_get_user("alice");
  GroupRec* staff = cmModel::the().do_get_group("staff");
  UserRec* bob = cmModel::the().do_get_user("bob");
  ASSERT_TRUE(alice && staff && bob);
  EXPECT_EQ(alice->maxjobs, 5);
  // Bob has no stanza and there is no default one yet, so he gets -1, which means no limit.
  EXPECT_EQ(bob->maxjobs, -1);

  // The second file drops maxqueued for alice and maxjobs for staff. Both must return to -1,
  // showing that a reread starts from the defaults and does not merge into the old values.
  write("", "default: type = user\n\tmaxjobs = 2\n"
            "alice: type = user\n\tmaxjobs = 3\n"
            "staff: type = group\n\tmax_total_tasks = 16\n");
  daemon->reconfig();
  EXPECT_EQ(alice->maxjobs, 3);
  EXPECT_EQ(alice->max_queued, -1) << "no longer set";
  EXPECT_EQ(bob->maxjobs, 2) << "from the default stanza";
  EXPECT_EQ(staff->maxjobs, -1);
  EXPECT_EQ(staff->max_total_tasks, 16);
  EXPECT_TRUE(logged("reconfig:: UserRec alice, max_steps_queued=-1, max_steps_idle=-1, "
                     "max_steps_running=3, max_total_tasks=-1"));
  EXPECT_TRUE(logged("reconfig:: GroupRec staff, max_steps_queued=-1, max_steps_idle=-1, "
                     "max_steps_running=-1, max_total_tasks=16"));
  // A running limit that was set and now lets more run: their steps are looked at again.
  EXPECT_TRUE(logged("Rescanning all steps for user alice"));
  EXPECT_TRUE(logged("Rescanning all steps for group staff")) << "4 to unlimited";
  // Bob goes from -1 to 2, from unlimited to limited, so no waiting step of his can gain from
  // another look.
  EXPECT_FALSE(logged("Rescanning all steps for user bob")) << "had no running limit";
  // Leaves no user or group records behind for the tests that follow in this process.
  cmModel::reset();
}

TEST_F(NegotiatorConfig, RereadTakesMachinesDownAndRescansForANewScheddLimit) {
  const std::string admin =
      "cfg-a: type = machine\n\tmax_jobs_scheduled = 2\n\tmaster_node_exclusive = true\n"
      "cfg-c: type = machine\n";
  // The two files are written directly because this test needs its own machine list and the
  // MACHINE_AUTHENTICATE line. It has cfg-b in the list but without a stanza.
  std::ofstream(dir + "/Zorq_admin") << admin;
  std::ofstream(conf) << "ADMIN_FILE = " << dir << "/Zorq_admin\nMACHINE_AUTHENTICATE = true\n"
                      << "MACHINE_LIST = localhost cfg-a cfg-b cfg-c\n";
  configure(new cm);
  // Gives null both for an unknown name and for a machine that is not a cmMachine; the assert
  // below catches either.
  auto machine = [](const char* n) { return dynamic_cast<cmMachine*>(Machine::find_machine(n)); };
  cmMachine *a = machine("cfg-a"), *b = machine("cfg-b"), *c = machine("cfg-c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->max_jobs_scheduled, 2);
  EXPECT_TRUE(a->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE));
  EXPECT_EQ(c->max_jobs_scheduled, -1) << "unlimited without a setting";
  // Puts the three machines in the state of having reported, so that the reread has something to
  // take away.
  for (cmMachine* m : {a, b, c}) {
    m->setFlag(cmMachine::HEARD_FROM | cmMachine::CONNECTED);
    m->schedd_state = ZqMachine::SCHEDD_AVAIL;
  }
  // A job queue daemon that is up is taken down, to be reset by its next contact.
  c->schedd_runs_here = 1;
  c->setFlag(cmMachine::SCHEDD_UP);

  // The new files leave out cfg-b, raise the limit of cfg-a from 2 to 5, give cfg-c its first
  // limit and drop the exclusive setting of cfg-a.
  std::ofstream(dir + "/Zorq_admin") << "cfg-a: type = machine\n\tmax_jobs_scheduled = 5\n"
                                        "cfg-c: type = machine\n\tmax_jobs_scheduled = 4\n";
  std::ofstream(conf) << "ADMIN_FILE = " << dir << "/Zorq_admin\nMACHINE_AUTHENTICATE = true\n"
                      << "MACHINE_LIST = localhost cfg-a cfg-c\n";
  install(D_ALWAYS | D_NEGOTIATE);
  daemon->reconfig();
  EXPECT_FALSE(b->hasFlag(cmMachine::HEARD_FROM)) << "left the configuration";
  EXPECT_FALSE(b->hasFlag(cmMachine::CONNECTED));
  EXPECT_EQ(b->schedd_state, ZqMachine::SCHEDD_DOWN);
  EXPECT_TRUE(logged("Schedd on cfg-b no longer available."));
  EXPECT_TRUE(a->hasFlag(cmMachine::HEARD_FROM));
  EXPECT_EQ(a->schedd_state, ZqMachine::SCHEDD_AVAIL);
  EXPECT_TRUE(c->hasFlag(cmMachine::HEARD_FROM));
  EXPECT_FALSE(c->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_EQ(c->schedd_state, ZqMachine::SCHEDD_DOWN);
  EXPECT_EQ(a->max_jobs_scheduled, 5);
  EXPECT_EQ(c->max_jobs_scheduled, 4);
  // The keyword is gone from the stanza, so the flag has to be cleared; a reread that could only
  // set flags would leave it on.
  EXPECT_FALSE(a->hasFlag(cmMachine::MASTER_NODE_EXCLUSIVE));
  // The limit rose from 2 to 5, so steps held back by it may now start. For cfg-c the change is
  // from -1 to 4, which frees nothing.
  EXPECT_TRUE(logged("Rescanning all steps for schedd cfg-a"));
  EXPECT_FALSE(logged("Rescanning all steps for schedd cfg-c")) << "it had no limit before";

  // Without the machine-list flag a machine that left keeps its contact.
  c->setFlag(cmMachine::HEARD_FROM);
  // Two things change together: cfg-c leaves the list and MACHINE_AUTHENTICATE is gone. The second
  // is why the reread leaves the contact flag alone, where cfg-b lost it above.
  std::ofstream(conf) << "ADMIN_FILE = " << dir << "/Zorq_admin\nMACHINE_LIST = localhost\n";
  daemon->reconfig();
  EXPECT_TRUE(c->hasFlag(cmMachine::HEARD_FROM));
}

TEST_F(NegotiatorConfig, EnforcementSettingsReachTheMachinesAtEveryReading) {
  cmSettings none = read("");
  EXPECT_EQ(none.enforcement.resources + none.enforcement.cpu + none.enforcement.memory +
                none.enforcement.vmemory + none.enforcement.large_page,
            0);
  EXPECT_EQ(none.consumable_memory_follows_total, 0);
  install(D_ALWAYS);
  // Shows that yes, on and 1 all read as true. The word maybe is refused, and the setting falls
  // back to its default of 0 with a report.
  cmSettings some = read("ENFORCE_RESOURCES = yes\nENFORCE_VIRTUAL_MEMORY = on\n"
                         "ENFORCE_CPU = maybe\nCONSUMABLE_MEMORY_FOLLOWS_TOTAL = 1\n");
  EXPECT_EQ(some.enforcement.resources, 1);
  EXPECT_EQ(some.enforcement.vmemory, 1);
  EXPECT_EQ(some.enforcement.cpu, 0) << "refused: the default";
  EXPECT_TRUE(logged("ENFORCE_CPU"));
  EXPECT_EQ(some.consumable_memory_follows_total, 1);

  // The cluster's values are every machine's defaults; a stanza (or the default machine
  // stanza) overrides them.
  const std::string list = "MACHINE_LIST = localhost cfg-a cfg-b\n";
  write(list + "ENFORCE_RESOURCES = true\nENFORCE_MEMORY = true\n"
               "CONSUMABLE_MEMORY_FOLLOWS_TOTAL = true\n",
        "cfg-a: type = machine\n\tenforce_cpu = true\n\tenforce_memory = false\n"
        "cfg-b: type = machine\n");
  configure(new cm);
  auto machine = [](const char* n) { return dynamic_cast<cmMachine*>(Machine::find_machine(n)); };
  cmMachine *a = machine("cfg-a"), *b = machine("cfg-b");
  ASSERT_TRUE(a && b);
  // The values come in the order resources, cpu, memory, virtual memory, large page, which is how
  // the expected lists below are to be read.
  auto settings = [](const cmMachine* m) {
    const MachineEnforcement& e = m->enforcement;
    return std::vector<int>{e.resources, e.cpu, e.memory, e.vmemory, e.large_page};
  };
  EXPECT_EQ(cmMachineGroup::config_enforce_resources, 1);
  EXPECT_EQ(consumable_memory_follows_total, 1);
  // Machine cfg-a takes resources from the cluster, switches cpu on by its stanza and switches the
  // cluster's memory setting off. Machine cfg-b sets nothing and shows the cluster's values,
  // resources and memory.
  EXPECT_EQ(settings(a), (std::vector<int>{1, 1, 0, 0, 0}));
  EXPECT_EQ(settings(b), (std::vector<int>{1, 0, 1, 0, 0}));

  // A reread takes the new values, switched off in the configuration too.
  write(list, "default: type = machine\n\tenforce_large_page_memory = true\n"
              "cfg-a: type = machine\n\tenforce_resources = true\n");
  daemon->reconfig();
  // The cluster's value is off again, yet cfg-a below still shows resources as 1, because its own
  // stanza sets it. The large page value of both machines comes from the default machine stanza.
  EXPECT_EQ(cmMachineGroup::config_enforce_resources, 0);
  EXPECT_EQ(consumable_memory_follows_total, 0);
  EXPECT_EQ(settings(a), (std::vector<int>{1, 0, 0, 0, 1}));
  EXPECT_EQ(settings(b), (std::vector<int>{0, 0, 0, 0, 1}));
}

TEST_F(NegotiatorConfig, RereadComputesTheSysprioOfEveryStep) {
  write("");
  configure(new cm);
  cmModel::reset();
  std::vector<cmStep*> steps;
  // One running, one completed and one waiting step, since the recalculation must not depend on
  // the state.
  const int states[] = {Step::RUNNING, Step::COMPLETED, Step::PENDING};
  for (int i = 0; i < 3; ++i) {
    auto* st = new cmStep;
    st->get_ref("test");
    st->stepId = ("cm1.example.org.1." + std::to_string(i)).c_str();
    st->state = states[i];
    // A starting value that the expression cannot give. After the reread both priorities must be
    // 7, and the queue priority replaced here, 99, must have moved to prevQueueSysPrio.
    st->sysPrio = st->queueSysPrio = 99;
    string key = st->id();
    ASSERT_EQ(cmModel::the().global_steppath.enqueue(st, &key), 1);
    steps.push_back(st);
  }
  write("SYSPRIO = 7\n");
  daemon->reconfig();
  for (cmStep* st : steps) {
    EXPECT_EQ(st->sysPrio, 7) << st->id().data();
    EXPECT_EQ(st->queueSysPrio, 7);
    EXPECT_EQ(st->prevQueueSysPrio, 99);
    string key = st->id();
    // The step leaves the path before the test drops its own reference, so the path does not end
    // up pointing at a freed step.
    cmModel::the().global_steppath.dequeue(&key);
    st->rel_ref("test");
  }
  cmModel::reset();
}

TEST_F(NegotiatorConfig, SchedulerKindsAndTheWorkloadManagerLimit) {
  write("SCHEDULER_TYPE = API\nWORKLOAD_MANAGER = true\n");
  configure(new cm);
  EXPECT_EQ(daemon->scheduler->kind(), Scheduler::API);
  EXPECT_EQ(daemon->api_scheduler, 1);
  EXPECT_EQ(daemon->max_steps_running_per_machine, 64);
  EXPECT_TRUE(logged("KDX(init_params): max_steps_running_per_machine is being set to 64."));
  // The second configure() overwrites the pointer, so the first daemon is deleted here. Setting it
  // to null keeps TearDown from deleting it again if the test stops before the next one is stored.
  delete daemon;
  daemon = nullptr;

  write("");
  configure(new cm);
  EXPECT_EQ(daemon->scheduler->kind(), Scheduler::HOLD_AND_DEFER);
  EXPECT_TRUE(logged("The Hold_and_Defer scheduler will be used."));
  // The largest 32-bit signed number, in effect no limit; the 64 above comes with
  // WORKLOAD_MANAGER.
  EXPECT_EQ(daemon->max_steps_running_per_machine, 2147483647);
}

TEST_F(NegotiatorConfig, SighupRereadsAtOnceWithIntervalZeroElseInTheNegotiatorThread) {
  write("NEGOTIATOR_INTERVAL = 0\n");
  configure(new cm);
  install(D_ALWAYS | D_NEGOTIATE);
  daemon->handleSighup();
  EXPECT_TRUE(logged("Re reading config file"));
  // The reading was done inside handleSighup() itself, so nothing may be left pending for a later
  // cycle.
  EXPECT_FALSE(daemon->needsReconfig());

  write("NEGOTIATOR_INTERVAL = 60\n");
  // Puts the interval of 60 in force. It also logs a reading, and the new capture below drops that
  // line before the signal is tried.
  daemon->reconfig();
  install(D_ALWAYS | D_NEGOTIATE);
  daemon->handleSighup();
  EXPECT_FALSE(logged("Re reading config file")) << "left for the negotiator thread";
  EXPECT_TRUE(daemon->needsReconfig());
  EXPECT_TRUE(logged("cm::handleSighup() requests NEGOTIATOR CYCLE"));
  // The posted flag and its code are read under the event's lock, as a pair. They show that the
  // request also wakes the negotiator thread and does not wait for its interval to run out.
  daemon->dispatch_event.lock.p();
  EXPECT_EQ(daemon->dispatch_event.posted, 1);
  EXPECT_EQ(daemon->dispatch_event.code, 1);
  daemon->dispatch_event.lock.v();

  // Does the pending reading, reports true and clears the request, so the second call below has
  // nothing to do and returns false.
  EXPECT_TRUE(daemon->performPendingReconfig());
  EXPECT_TRUE(logged("Reconfig is pending, perform the reconfig in the dispatch thread."));
  EXPECT_TRUE(logged("Re reading config file"));
  EXPECT_FALSE(daemon->performPendingReconfig());
}

TEST_F(NegotiatorConfig, PortsWithoutASettingAndTheMasterPort) {
  write("MASTER_STREAM_PORT = 19616\n");
  configure(new cm);
  EXPECT_EQ(daemon->masterPort(), 19616);
  EXPECT_EQ(daemon->netprocessStreamPort(), 9614);
  EXPECT_EQ(daemon->collectorPort(), 9612);
}

TEST(NegotiatorFairShare, PerShareValuesAndTheirChangeMessages) {
  // The sink writes into this vector, so the default printer has to be reset before the test
  // returns and the vector is gone.
  std::vector<std::string> lines;
  Printer::setDefPrinter(new Printer(new LineSink(&lines), D_ALWAYS | D_FAIRSHARE));
  cmFairShare::number_of_processors = 4;
  FairShare::fair_share_interval = 168;
  // With no shares there is nothing to divide by, and the value per share becomes DBL_MAX instead
  // of the result of a division by zero.
  FairShare::fair_share_total_shares = 0;
  cmFairShare::computePerShare("test");
  EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
  EXPECT_TRUE(contains(lines, "cpu_per_share has changed from"));
  EXPECT_TRUE(contains(lines, "total_effective_cpu = 0 seconds"));
  const size_t once = lines.size();
  cmFairShare::computePerShare("test");
  EXPECT_EQ(lines.size(), once) << "an unchanged value is not logged again";

  FairShare::fair_share_total_shares = 100;
  cmFairShare::computePerShare("test");
  // 4 processors times 168 times 1200 is 806400, and divided among 100 shares that gives 8064.
  EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 4 * 168 * 1200.0 / 100);
  EXPECT_DOUBLE_EQ(cmFairShare::cnode_seconds_per_share, 0);
  Printer::setDefPrinter(nullptr);
  // These are static values shared by the process, so they are put back to 0 for later tests.
  FairShare::fair_share_total_shares = 0;
  cmFairShare::number_of_processors = 0;
}

class DebugDumpOpen : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    char tmpl[] = "/tmp/zq_dump_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
    // The switch is global to the process; left on, it would let later tests write dumps.
    setDebugDumps(0);
    CaptureTest::TearDown();
  }
  std::string dir;
};

TEST_F(DebugDumpOpen, CreatesPrivateEmptiesOwnAndRefusesLinksOthersAndSpecials) {
  const std::string fresh = dir + "/CM.ZqStep";
  FILE* f = open_debug_dump(fresh.c_str());
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Only the owner may read or write
  // the dump.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(fresh) << "old contents";
  // An existing file of one's own is given wider rights and some content. Opening it must both
  // empty it and narrow the rights back to 0600, as the mode passed to open has no effect on a
  // file that already exists.
  chmod(fresh.c_str(), 0644);
  f = open_debug_dump(fresh.c_str());
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the dump's name: refused, its target untouched.
  const std::string target = dir + "/precious", link = dir + "/CM.ZqReservation";
  // The link points at a file of the same user, so a check of the owner alone would let it
  // through; it is the link itself that must be refused. The content is read back to show that
  // nothing was truncated before the refusal.
  std::ofstream(target) << "keep me";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(open_debug_dump(link.c_str()), nullptr);
  EXPECT_EQ(zqtest::readFile(target), "keep me");

  const std::string fifo = dir + "/fifo";
  // A plain open for writing on a FIFO without a reader blocks, so the refusal has to come without
  // such a wait or this test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(open_debug_dump(fifo.c_str()), nullptr);

  // Giving a file to another user takes root rights, so this part is left out for an ordinary
  // user.
  if (geteuid() == 0) {
    const std::string theirs = dir + "/theirs";
    std::ofstream(theirs) << "their data";
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(open_debug_dump(theirs.c_str()), nullptr);
    EXPECT_EQ(zqtest::readFile(theirs), "their data");
    EXPECT_TRUE(contains(lines(), "belongs to another user"));
  }
}

TEST_F(DebugDumpOpen, DumpsAreWrittenOnlyWhenSwitchedOn) {
  const std::string path = dir + "/CM.ZqStep";
  // With the switch off the call must not even create an empty file.
  print_cmStep(path.c_str());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  setDebugDumps(1);
  print_cmStep(path.c_str());
  // No step in either path: only the blank lines between them.
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(zqtest::readFile(path), "\n\n");
}

TEST_F(DebugDumpOpen, TheReservationDumpWritesEachReservationInIdOrder) {
  cm daemon;
  const std::string path = dir + "/CM.ZqReservation";
  std::vector<cmReservation*> made;
  // Queued in the reverse of id order, so the order found in the dump cannot be just the order of
  // insertion.
  for (const char* id : {"h.2.r", "h.1.r"}) {
    auto* r = new cmReservation;
    r->id = id;
    r->owner = "alice";
    string key = r->id;
    ASSERT_TRUE(daemon.global_reservation_path.enqueue(r, &key));
    made.push_back(r);
  }
  print_cmReservation(path.c_str());
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "not switched on";
  setDebugDumps(1);
  print_cmReservation(path.c_str());
  const std::string text = zqtest::readFile(path);
  const size_t first = text.find("h.1.r"), second = text.find("h.2.r");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_NE(text.find("RES: resnodespath.count() = 0"), std::string::npos) << text;
  for (cmReservation* r : made) {
    // The reservations are taken out of the path while the daemon, a local object, still exists.
    string key = r->id;
    daemon.global_reservation_path.dequeue(&key);
  }
}

// The query walk over machines that contacted the negotiator.
TEST(NegotiatorMachineWalk, VisitsContactedCurrentMachinesUntilACallbackSaysStop) {
  cm daemon;
  std::vector<cmMachine*> mine;
  for (const char* n : {"walk-a", "walk-b", "walk-c", "walk-quiet"}) {
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(n));
    ASSERT_NE(m, nullptr);
    m->init(m->name());
    mine.push_back(m);
  }
  // The walk's contract with its callback: arg is passed through unchanged, a non-zero result
  // continues and 0 stops the walk.
  auto count = [](cmMachine*, void* arg) {
    ++*static_cast<int*>(arg);
    return 1;
  };
  int visits = 0;
  EXPECT_EQ(daemon.send_status(count, &visits), 1) << "no machine: 1";
  EXPECT_EQ(visits, 0);

  // The first three are marked as having reported and walk-quiet is left out, so the next walk
  // must make three calls for four known machines.
  for (int i = 0; i < 3; ++i) mine[i]->setFlag(cmMachine::HEARD_FROM);
  EXPECT_EQ(daemon.send_status(count, &visits), 1);
  EXPECT_EQ(visits, 3) << "the configured machine that never called is skipped";

  struct Stop {
    int visits = 0;
  } stop;
  // The count goes up before it is compared: the first visit gives 1 and continues, the second
  // gives 0 and stops. Since three machines qualify, a total of 2 shows that the walk really ended
  // early and passed the 0 on.
  auto second = [](cmMachine*, void* arg) {
    return ++static_cast<Stop*>(arg)->visits == 2 ? 0 : 1;
  };
  EXPECT_EQ(daemon.send_status(second, &stop), 0);
  EXPECT_EQ(stop.visits, 2);

  int calls = 0;
  EXPECT_EQ(daemon.send_cluster_status(count, &calls), 1);
  EXPECT_EQ(calls, 1);
}

// A local cluster of a scale-across multicluster whose stop order is queued but never
// answered, or answered.
class LocalCluster : public cm {
 public:
  // Keeps the waiter's semaphore in place of sending anything, so the test decides when, or
  // whether, the answer comes. The names are stored before the atomic pointer; a thread that sees
  // the pointer set can therefore read both strings without a lock.
  int queueLocalCMShutdown(ZqMCluster* main, Semaphore* w, const string& cluster) override {
    main_name = main->name.data();
    sent_name = cluster.data();
    waiter.store(w);
    return 1;
  }
  std::string main_name, sent_name;
  std::atomic<Semaphore*> waiter{nullptr};
};

// One administration text for both roles. Whether the daemon under test is the main cluster or the
// local one depends on the CLUSTER_NAME that the test writes.
const char* const kLocalAdmin =
    "mainc: type = cluster\n\tmain_scale_across_cluster = true\n\tcentral_managers = localhost\n"
    "localc: type = cluster\n\tallow_scale_across_jobs = true\n";

TEST_F(NegotiatorConfig, ShutdownWaitForTheMainClusterIsBounded) {
  write("CLUSTER_NAME = localc\nSCALE_ACROSS_SCHEDULING = true\n", kLocalAdmin);
  auto* local = new LocalCluster;
  configure(local);
  FakeClock clock;
  // Installed before the waiting thread starts, so its 30 seconds are measured on the fake clock
  // from the beginning.
  Clock::install(&clock);
  // The async policy forces a thread of its own. A deferred call would not start until its result
  // was asked for, and the wait for the semaphore below would fail.
  auto done = std::async(std::launch::async, [&] { local->notifyMainClusterOfShutdown(30000); });
  ASSERT_TRUE(zqtest::within(10, [&] { return local->waiter.load() != nullptr; }));
  EXPECT_EQ(local->main_name, "mainc");
  EXPECT_EQ(local->sent_name, "") << "sent at shutdown without a name";
  // Stops one millisecond short of the 30000 allowed, where the call must still be waiting. The
  // single millisecond that follows brings it to the limit and ends it.
  clock.advance(29999);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(1);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "an unanswered main cluster cannot hold the shutdown";
  EXPECT_TRUE(logged("no answer from the main cluster mainc within 30 seconds"));
  // The late answer still finds its waiter.
  local->waiter.load()->v();

  // Forgets the first semaphore. Otherwise the next check would succeed at once on the old
  // pointer, and the answer would go to a wait that is already over.
  local->waiter.store(nullptr);
  auto answered = std::async(std::launch::async, [&] { local->notifyMainClusterOfShutdown(30000); });
  ASSERT_TRUE(zqtest::within(10, [&] { return local->waiter.load() != nullptr; }));
  local->waiter.load()->v();
  // The fake clock has not moved since the second call began, so it is the answer and not the time
  // limit that ends this wait.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Clock::install(nullptr);
}

TEST_F(NegotiatorConfig, NoStopOrderOutsideAScaleAcrossLocalCluster) {
  write("CLUSTER_NAME = mainc\nSCALE_ACROSS_SCHEDULING = true\nLOCAL_CM_POLLING_INTERVAL = 45\n",
        kLocalAdmin);
  auto* main = new LocalCluster;
  configure(main);
  EXPECT_TRUE(logged("Local CM polling Interval = 45"));
  // Seconds in the configuration, milliseconds in the timer, as for the machine monitor.
  EXPECT_EQ(main->monitor_local_cms.interval(), 45000);
  // Called directly on the test's thread, without a fake clock or anyone to answer. A main cluster
  // has nobody to notify, so the call must return without queueing an order, which the null waiter
  // below confirms.
  main->notifyMainClusterOfShutdown(30000);
  EXPECT_EQ(main->waiter.load(), nullptr);
}

}  // namespace
