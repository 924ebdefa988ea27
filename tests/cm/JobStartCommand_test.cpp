// The start order leaves through the job queue daemon machine's real schedd queue and reaches
// a fake job queue daemon on loopback, which decodes it (step id, the scale-across fields,
// the step record) and answers 1, 0 or nothing. An acknowledged ordinary start moves the step
// from Pending to Starting; a refused one is not sent again and the step stays Pending; an
// unanswered one is retried a bounded number of times while the daemon is up and not at all
// once it is down, and the step then goes back to Idle.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/trans/JobIntake.h"
#include "cm/trans/JobStartCommand.h"
#include "cm/trans/StatusUpdates.h"
#include "lib/model/ZqMCluster.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/QueuesFixture.h"
#include "tests/cm/TestSteps.h"
#include "zqapi/util/Format.h"

namespace {

using zqtest::FakePeer;

// What the fake job queue daemon read of one start order.
// The protocol version of the fake job queue daemon.
std::atomic<int> scheddVersion{ZqStream::CURRENT_VERSION};

struct Received {
  int number = 0;
  unsigned route_flag = 0;
  std::string id;
  std::string cluster;
  int64_t when = 0;
  int cluster_count = -1;
  bool step_decoded = false;
  std::string step_id, home_host, master_address, netmask, physnet, usage_address;
};

enum class Answer { ONE, ZERO, NOTHING };

// One daemon object for the whole suite: stopping a daemon object stops every machine queue
// of the process for good. Each test's jobs and steps leave as terminated ones do.
class JobStartOrder : public zqtest::QueuesFixture {
 protected:
  static void SetUpTestSuite() {
    schedd = new FakePeer(&JobStartOrder::serve, 0, "127.0.0.1", true);
    startSuiteDaemon(
        "default: type = class\n\tmaxjobs = 100\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "default: type = machine\n"
        "localhost: type = machine\n"
        "east: type = cluster\n\tcentral_managers = localhost\n",
        // A completed job is kept an hour (as NEGOTIATOR_REMOVE_COMPLETED keeps it), so a test
        // reads its steps' final states before the inactive queue forgets them as Terminated.
        "CLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\nNEGOTIATOR_REMOVE_COMPLETED = 3600\n", schedd,
        "test_cm_jobstart");
  }
  static void TearDownTestSuite() {
    stopSuiteDaemon();
    delete schedd;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster->ready()) << cluster->error();
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(startd->ready());
    ASSERT_TRUE(schedd->ready());
    daemon = suite_daemon;
    local = machine("localhost");
    {
      std::lock_guard<std::mutex> lk(m);
      received.clear();
    }
    answer = Answer::ONE;
    local->setFlag(cmMachine::SCHEDD_UP);
  }
  void TearDown() override {
    release();
    releaseSuiteSteps();
  }

  static void serve(ZqStream& s, const TransHeader& h, const MungeCredential&) {
    Received r;
    r.route_flag = h.route_flag;
    r.number = static_cast<int>(h.route_flag & 0xFFFFFF);
    string id;
    if (!s.route(id)) return;
    r.id = id.data();
    if (r.number == 109) {
      // In the width both ends speak: an older job queue daemon reads 32 bits.
      s.setRemoteVersion(std::min(h.version, scheddVersion.load()));
      string name;
      if (!s.route(name) || !s.routeTime(r.when)) return;
      r.cluster = name.data();
    }
    if (r.number == 110) {
      Vector<string> names(0, 5);
      if (!s.route(names)) return;
      r.cluster_count = names.size();
    }
    Step* step = new Step;
    step->get_ref("test");
    Element* e = step;
    r.step_decoded = Element::route_decode(s, e) && e == step;
    r.step_id = step->id().data();
    r.home_host = step->network.view().homeHost.data();
    r.master_address = step->network.view().masterAddress.data();
    r.netmask = step->network.view().virtualNetmask.data();
    r.physnet = step->network.view().physnet.data();
    UiLink<Node>* link = nullptr;
    if (Node* n = step->getFirstNode(link)) {
      Node::MachineList::cursor_t cursor = nullptr;
      if (auto* a = n->machines.associations.next(cursor))
        r.usage_address = a->attribute->address.data();
    }
    step->rel_ref("test");
    {
      std::unique_lock<std::mutex> lk(m);
      received.push_back(r);
      if (!hold_id.empty() && hold_id == r.id) {
        held = true;
        cv.wait(lk, [] { return hold_id.empty(); });
        held = false;
      }
    }
    if (answer == Answer::NOTHING) return;
    s.encode();
    int ack = answer == Answer::ONE ? 1 : 0;
    s.route(ack);
    s.endofrecord(1);
  }

  // What the scheduler's start does before the order: the step, on this machine, to Pending
  // through the queue placement, with its dispatch time; then the order is built and queued.
  int start(cmStep* s, int64_t when) {
    lock();
    Step::writeLock(s, "test", __LINE__);
    daemon->dequeue_step(s);
    UiLink<Node>* link = nullptr;
    s->getFirstNode(link)->addMachine(local);
    s->first_machine = local;
    s->refreshMachineList();
    s->changeState(Step::PENDING, cmModel::now());
    daemon->enqueue_step(s);
    s->dispatched(when);
    const int rc = JobStartCommand::queueFor(s);
    Step::unlock(s, "test", __LINE__);
    unlock();
    return rc;
  }

  // The schedd queue lets go of every order about s; attempts are made at once instead of
  // after the queue's delays.
  bool driveRetries(cmStep* s) {
    return zqtest::within(30, [&] {
      if (s->pendingTransactionCount() > 0) local->scheddQueue(s)->drain();
      return s->pendingTransactionCount() == 0;
    });
  }
  static size_t receivedCount() {
    std::lock_guard<std::mutex> lk(m);
    return received.size();
  }
  static Received last() {
    std::lock_guard<std::mutex> lk(m);
    return received.empty() ? Received() : received.back();
  }

  // The order for step id is answered only once release() is called.
  static void hold(const std::string& id) {
    std::lock_guard<std::mutex> lk(m);
    hold_id = id;
  }
  static bool holding() {
    std::lock_guard<std::mutex> lk(m);
    return held;
  }
  static void release() {
    std::lock_guard<std::mutex> lk(m);
    hold_id.clear();
    cv.notify_all();
  }

  static inline FakePeer* schedd = nullptr;
  static inline std::mutex m;
  static inline std::condition_variable cv;
  static inline std::string hold_id;
  static inline bool held = false;
  static inline std::vector<Received> received;
  static inline std::atomic<Answer> answer{Answer::ONE};
};

// A socket stand-in that logs each write, so the log shows which writes happened while the
// order held the step's lock.
struct LoggedWrites : MemoryConnection {
  int write(const void* bytes, unsigned length) override {
    dprintfx(D_ALWAYS, "test: %u bytes written\n", length);
    return MemoryConnection::write(bytes, length);
  }
};

TEST_F(JobStartOrder, TheStepIsNotLockedWhileItsOrderGoesOverTheSocket) {
  cmStep* s = step(job("localhost.9", "alice"), "localhost.9.0");
  auto* order = new JobStartCommand(3, s);
  order->get_ref("test");
  std::vector<std::string> lines;
  {
    LogCapture log(D_ALWAYS | D_LOCKING);
    // A small buffer: the record goes out in many writes, as a large step would.
    ZqStream stream(new LoggedWrites, 128, 128);
    order->executeCommand(&stream);
    std::lock_guard<std::mutex> lk(log.out->mu);
    lines = log.out->lines;
  }
  order->rel_ref("test");
  bool locked = false;
  int writes = 0, lockedWrites = 0;
  for (const std::string& l : lines) {
    if (l.find("JobStartCommand::do_command(): Got Step write lock") != std::string::npos)
      locked = true;
    if (l.find("JobStartCommand::do_command()-") != std::string::npos &&
        l.find("Releasing lock on Step localhost.9.0") != std::string::npos)
      locked = false;
    if (l.find("test: ") != std::string::npos && l.find(" bytes written") != std::string::npos) {
      ++writes;
      lockedWrites += locked ? 1 : 0;
    }
  }
  EXPECT_GT(writes, 1);
  EXPECT_EQ(lockedWrites, 0);
}

// The step's record carries its machines' records, which the cycle changes under each
// machine's own lock (the steps filed under it): the order encodes them only under that lock,
// never beside such a change (freed memory read in the negotiator under load).
TEST_F(JobStartOrder, TheStepsMachinesAreEncodedUnderTheirLocks) {
  cmStep* s = step(job("localhost.10", "alice"), "localhost.10.0");
  Step::writeLock(s, "test", __LINE__);
  UiLink<Node>* link = nullptr;
  s->getFirstNode(link)->addMachine(local);
  s->first_machine = local;
  s->refreshMachineList();
  Step::unlock(s, "test", __LINE__);
  auto* order = new JobStartCommand(3, s);
  order->get_ref("test");
  LogCapture log(D_ALWAYS | D_LOCKING);
  local->writeLock("test");
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // As a queue's delivery thread: without the execution lock.
    TransAction::setDispatchControl(0);
    ZqStream stream(new MemoryConnection);
    order->executeCommand(&stream);
    done = true;
  });
  const bool asked = zqtest::within(10, [&] {
    return log.contains(
        "LOCK: (virtual void JobStartCommand::do_command()) Attempting to lock cm_machine for read");
  });
  const bool early = done.load();
  local->unlock("test");
  sender.join();
  order->rel_ref("test");
  EXPECT_TRUE(asked) << "the order never asked for its machine's lock";
  EXPECT_FALSE(early) << "the order was encoded while its machine was being changed";
}

TEST_F(JobStartOrder, AcknowledgedStartMovesThePendingStepToStarting) {
  struct Case {
    int64_t when;
    bool unknown;  // the sent line names no time
  } cases[] = {{1700000000, false}, {0, true}};
  cmJob* j = job("localhost.1", "alice");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    const std::string id = "localhost.1." + std::to_string(n++);
    cmStep* s = step(j, id.c_str());
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    const size_t before = receivedCount();
    ASSERT_EQ(start(s, c.when), 1);
    ASSERT_TRUE(driveRetries(s));
    EXPECT_EQ(s->state, Step::STARTING);
    EXPECT_EQ(s->previousState, Step::PENDING);
    EXPECT_EQ(s->lastStateSet, Step::STARTING);
    EXPECT_EQ(
        log.count("ZQ: Step " + id + ": state change Idle(old)->Pending(cur)->Starting(new)"), 1);
    ASSERT_EQ(receivedCount(), before + 1) << "acknowledged: sent once";
    const Received r = last();
    EXPECT_EQ(r.number, 3);
    EXPECT_EQ(r.route_flag, 0x32000003u);
    EXPECT_EQ(r.id, id);
    EXPECT_TRUE(r.step_decoded);
    EXPECT_EQ(r.step_id, id);
    EXPECT_EQ(s->dispatch_part.view().job_key_text.data(), std::to_string(s->job_key));
    char buf[NLS_TIME_BUF];
    const std::string sent = "Sent JobStart (3) to schedd on localhost for step " + id +
                             ", dispatched at " +
                             (c.unknown ? "UNKNOWN" : NLS_Time_r(buf, c.when));
    EXPECT_EQ(log.count(sent), 1) << sent;
    EXPECT_EQ(log.count("Received ack=1 from JobStart for " + id), 1);
  }
}

// The job queue daemon keeps each started step before it answers: a slow answer for one step
// must not hold back the start of the others.
TEST_F(JobStartOrder, AnUnansweredOrderHoldsBackNoOtherStep) {
  cmJob* j = job("localhost.2", "alice");
  cmStep* slow = step(j, "localhost.2.0");
  hold("localhost.2.0");
  ASSERT_EQ(start(slow, 1700000000), 1);
  ASSERT_TRUE(zqtest::within(20, [] { return holding(); }));
  // Two more steps: some of them gets its order through beside the held one.
  std::vector<cmStep*> others = {step(j, "localhost.2.1"), step(j, "localhost.2.2")};
  for (cmStep* s : others) ASSERT_EQ(start(s, 1700000000), 1);
  EXPECT_TRUE(zqtest::within(20, [&] {
    for (cmStep* s : others)
      if (stateOf(s) == Step::STARTING) return true;
    return false;
  }));
  EXPECT_EQ(stateOf(slow), Step::PENDING);
  release();
  EXPECT_TRUE(driveRetries(slow));
  EXPECT_EQ(stateOf(slow), Step::STARTING);
  for (cmStep* s : others) {
    EXPECT_TRUE(driveRetries(s));
    EXPECT_EQ(stateOf(s), Step::STARTING);
  }
}

// The job queue daemon answered: whatever the answer, the order is done. Sent again it would
// be a second start of the step, and giving the step back would dispatch it a second time;
// the daemon's reports move it on.
TEST_F(JobStartOrder, ARefusedStartIsNotSentAgainAndTheStepStaysPending) {
  answer = Answer::ZERO;
  cmStep* s = step(job("localhost.30", "alice"), "localhost.30.0");
  LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_NEGOTIATE);
  ASSERT_EQ(start(s, 1700000000), 1);
  ASSERT_TRUE(driveRetries(s));
  EXPECT_EQ(receivedCount(), 1u);
  EXPECT_EQ(log.count("Received ack=0 from JobStart for localhost.30.0"), 1);
  EXPECT_EQ(log.count("will retry"), 0);
  EXPECT_EQ(log.count("Giving up"), 0);
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(s->dispatchTime, 1700000000);
}

TEST_F(JobStartOrder, UndeliveredStartIsRetriedBoundedThenTheStepIsIdleAgain) {
  struct Case {
    Answer answer;
    bool up;
    size_t attempts;
  } cases[] = {
      // Bounded even while the job queue daemon is marked up.
      {Answer::NOTHING, true, 6},
      // Not retried once it is marked down.
      {Answer::NOTHING, false, 1},
  };
  int n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    {
      std::lock_guard<std::mutex> lk(m);
      received.clear();
    }
    answer = c.answer;
    c.up ? local->setFlag(cmMachine::SCHEDD_UP) : local->clearFlag(cmMachine::SCHEDD_UP);
    const std::string jobId = "localhost." + std::to_string(n++);
    const std::string id = jobId + ".0";
    cmStep* s = step(job(jobId.c_str(), "alice"), id.c_str());
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_NEGOTIATE);
    ASSERT_EQ(start(s, 1700000000), 1);
    if (c.up) {
      // Unanswered, the step is not started and stays Pending for the next try.
      ASSERT_TRUE(zqtest::within(20, [&] {
        local->scheddQueue(s)->drain();
        return log.count("will retry. Retry count = 1.") == 1;
      }));
      EXPECT_EQ(s->state, Step::PENDING);
    }
    ASSERT_TRUE(driveRetries(s));
    EXPECT_EQ(receivedCount(), c.attempts);
    EXPECT_EQ(last().id, id);
    EXPECT_EQ(log.count("will retry"), static_cast<int>(c.attempts - 1));
    EXPECT_EQ(log.count("times, Giving up."), c.up ? 1 : 0);
    EXPECT_EQ(log.count("because schedd is down.  Job Start will not be retried."), c.up ? 0 : 1);
    // Back in the idle queues without dispatch time or job key, and a cycle is asked for.
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(log.count("ZQ: Step " + id + ": state change Idle(old)->Pending(cur)->Idle(new)"), 1);
    EXPECT_EQ(s->dispatchTime, 0);
    EXPECT_EQ(s->job_key, -1);
    EXPECT_TRUE(queues().inGlobalWait(s));
    EXPECT_EQ(log.count("JobStartCommand::reInit: requests NEGOTIATOR CYCLE"), 1);
    EXPECT_EQ(log.count("Received ack=1"), 0);
  }
}

TEST_F(JobStartOrder, GivenUpStartLeavesAStepThatIsNoLongerPending) {
  answer = Answer::NOTHING;
  local->clearFlag(cmMachine::SCHEDD_UP);
  cmStep* s = step(job("localhost.3", "alice"), "localhost.3.0");
  LogCapture log(D_ALWAYS);
  MachineQueue* queue = local->scheddQueue(s);
  queue->block();
  ASSERT_EQ(start(s, 1700000000), 1);
  // The job queue daemon's report moved the step on before the order failed.
  Step::writeLock(s, "test", __LINE__);
  s->changeState(Step::STARTING, cmModel::now());  // the same queues as Pending
  Step::unlock(s, "test", __LINE__);
  queue->unBlockQueue(local);
  ASSERT_TRUE(driveRetries(s));
  EXPECT_EQ(s->state, Step::STARTING);
  EXPECT_EQ(log.count("Step localhost.3.0 is not pending when JobStart command aborted."), 1);
  EXPECT_NE(s->dispatchTime, 0);
}

// The step's rejection came back (Idle, no dispatch time) while its order was failing: the
// order is not sent again, so a job queue daemon that restarted meanwhile cannot take it.
TEST_F(JobStartOrder, AnOrderWhoseStepWasRejectedMeanwhileIsNotRetried) {
  answer = Answer::NOTHING;
  local->setFlag(cmMachine::SCHEDD_UP);
  cmStep* s = step(job("localhost.7", "alice"), "localhost.7.0");
  LogCapture log(D_ALWAYS);
  {
    std::lock_guard<std::mutex> lk(m);
    received.clear();
  }
  MachineQueue* queue = local->scheddQueue(s);
  queue->block();
  ASSERT_EQ(start(s, 1700000000), 1);
  lock();
  Step::writeLock(s, "test", __LINE__);
  daemon->dequeue_step(s);
  s->changeState(Step::IDLE, cmModel::now());
  daemon->enqueue_step(s);
  s->dispatched(0);
  Step::unlock(s, "test", __LINE__);
  unlock();
  queue->unBlockQueue(local);
  ASSERT_TRUE(driveRetries(s));
  EXPECT_EQ(receivedCount(), 1u) << "sent once, not again";
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(log.count("Step localhost.7.0 is not pending when JobStart command aborted."), 1);
}

// The dispatch time goes in 64 bits to a job queue daemon of this protocol version, and to an
// older one in its 32 bits, held at their limit: the version its challenge names, whatever
// was known of it before (it may have been upgraded or gone back since); a daemon whose
// challenge names none is as old as it was known to be.
TEST_F(JobStartOrder, ScaleAcrossStartOutsideAMulticlusterSendsAnEmptyNameAndThePeersTime) {
  ZqMCluster::clear_known();  // this cluster has no multicluster record
  const int current = ZqStream::CURRENT_VERSION;
  const int older = ZqStream::WIDE_TIME_VERSION - 1;
  const int64_t late = (int64_t{1} << 40) + 5;
  struct Case {
    int known;      // the daemon's version as last heard
    int announced;  // named by its challenge (0: none)
    int reads;      // the daemon's own
    int64_t when;
    int64_t sent;
  } cases[] = {{current, current, current, 1700000000, 1700000000},
               {current, current, current, late, late},
               {older, older, older, 1700000000, 1700000000},
               {older, older, older, late, INT_MAX},
               {older, current, current, late, late},  // upgraded since last heard
               {current, older, older, late, INT_MAX},  // gone back
               {older, 0, older, late, INT_MAX}};       // an older daemon's challenge
  cmJob* j = job("localhost.4", "alice");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.known) + " " + std::to_string(c.announced) + " " + std::to_string(c.when));
    const std::string id = "localhost.4." + std::to_string(n++);
    cmStep* s = step(j, id.c_str());
    s->stepVars().flags |= StepVars::SCALE_ACROSS;
    local->setLastKnownVersion(c.known);
    schedd->setVersion(c.announced);
    scheddVersion = c.reads;
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(start(s, c.when), 1);
    ASSERT_TRUE(driveRetries(s));
    EXPECT_EQ(local->getLastKnownVersion(), c.announced ? c.announced : c.known);
    local->setLastKnownVersion(current);
    schedd->setVersion(current);
    scheddVersion = current;
    const Received r = last();
    EXPECT_EQ(r.number, 109);
    EXPECT_EQ(r.route_flag, 0x3200006Du);
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.cluster, "");
    EXPECT_EQ(r.when, c.sent);
    EXPECT_TRUE(r.step_decoded);
    EXPECT_EQ(r.step_id, id);
    EXPECT_EQ(log.count("Unable to find local cluster information to send with transaction "
                        "LocalResourcesTx for step " + id + " to schedd at localhost."),
              1);
    EXPECT_EQ(s->state, Step::PENDING) << "its job queue daemon's reports move it on";
  }
}

TEST_F(JobStartOrder, ScaleAcrossStartFromTheMainClusterWithoutRunClustersSendsAnEmptyList) {
  ZqMCluster::load();
  ZqMCluster* east = ZqMCluster::find("east");
  ASSERT_NE(east, nullptr);
  east->flags |= ZqMCluster::MAIN_CLUSTER;
  cmStep* s = step(job("localhost.5", "alice"), "localhost.5.0");
  s->stepVars().flags |= StepVars::SCALE_ACROSS;
  ASSERT_EQ(start(s, 1700000000), 1);
  ASSERT_TRUE(driveRetries(s));
  east->flags &= ~ZqMCluster::MAIN_CLUSTER;
  east->rel_ref("test");
  const Received r = last();
  EXPECT_EQ(r.number, 110);
  EXPECT_EQ(r.cluster_count, 0) << "no run clusters: an empty list";
  EXPECT_TRUE(r.step_decoded);
  EXPECT_EQ(r.step_id, "localhost.5.0");
  EXPECT_EQ(s->state, Step::PENDING);
}

TEST_F(JobStartOrder, DrovaneAdapterInformationTravelsWithTheStep) {
  auto* eth = new ZqAdapter;
  eth->adapter_name = "eth0";
  eth->interface_name = "localhost";
  eth->interface_address = "10.1.2.3";
  eth->netmask = "255.255.0.0";
  local->addAdapter(eth);
  struct Case {
    bool interactive;
    const char* home, *address, *netmask, *physnet;
  } cases[] = {
      {false, "localhost", "10.1.2.3", "255.255.0.0", "10.1.0.0"},
      // Its submitting host is unknown here: started all the same, without the information.
      {true, "", "", "", ""},
  };
  int n = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interactive);
    const std::string jobId = "localhost." + std::to_string(n++);
    const std::string id = jobId + ".0";
    cmJob* j = job(jobId.c_str(), "alice");
    j->interactive = c.interactive;
    j->submitHost = "elsewhere";
    cmStep* s = step(j, id.c_str());
    s->jobType = Step::JOB_PARALLEL;
    s->stepVars().flags |= StepVars::DROVANE;
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(start(s, 1700000000), 1);
    ASSERT_TRUE(driveRetries(s));
    EXPECT_EQ(s->state, Step::STARTING);
    const Received r = last();
    EXPECT_EQ(r.step_id, id);
    EXPECT_EQ(r.home_host, c.home);
    EXPECT_EQ(r.master_address, c.address);
    EXPECT_EQ(r.netmask, c.netmask);
    EXPECT_EQ(r.physnet, c.physnet);
    EXPECT_EQ(r.usage_address, c.address);
    EXPECT_EQ(log.count("Cannot find machine elsewhere."), c.interactive ? 1 : 0);
  }
}

// The main road as the negotiator sees it: the job queue daemon announces a job (7), the
// negotiator thread files its step Idle, the start path orders it (3) and the acknowledgement
// makes it Starting, then the daemon's reports (114, 9, 10) carry it to Completed with the
// exit status the daemon read.
TEST_F(JobStartOrder, AJobTravelsFromArrivalThroughItsStartToCompletion) {
  daemon->max_cycle_delay = 60;  // taps only wake the negotiator thread; the test plays it
  const ProvenIdentity from = zqtest::provenSender(local);
  auto inbound = [&](std::vector<char> bytes) { return zqtest::answerOf(std::move(bytes)); };
  auto applyPending = [&] { daemon->processPendingWork(); };

  cmJob* arriving = new cmJob;
  arriving->name = "localhost.40";
  arriving->scheddHost = "localhost";
  arriving->queueDate = 1000;
  arriving->credential().userName = "alice";
  arriving->addStep(cmtest::oneNodeStep("localhost.40.0"));
  const std::vector<char> announce = zqtest::records([&](ZqStream& out) {
    Element* e = arriving;
    Element::route_element(out, e);
    Element* end = Element::allocate_int(0);
    Element::route_element(out, end);
    Element::free_elem(end);
  });
  delete arriving;
  ASSERT_EQ(inbound(zqtest::runInbound<JobNewCommand>(7, announce, from, local)), 1);
  applyPending();

  string key = "localhost.40.0";
  cmStep* s = cmModel::the().global_steppath.find(&key);  // the test's reference
  ASSERT_NE(s, nullptr);
  steps_.push_back(s);
  jobs_.push_back(s->cm_job);
  s->cm_job->get_ref("test");
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(s->schedd_machine, local);

  const int64_t when = 1700000000;
  ASSERT_EQ(start(s, when), 1);
  ASSERT_TRUE(driveRetries(s));
  EXPECT_EQ(last().number, 3);
  EXPECT_EQ(last().step_id, "localhost.40.0");
  EXPECT_EQ(s->state, Step::STARTING);

  auto report = [&](auto tag, int number, std::function<void(ZqStream&)> rest) {
    using T = typename decltype(tag)::type;
    const std::vector<char> bytes = zqtest::records([&](ZqStream& out) {
      string id = "localhost.40.0";
      out.route(id);
      if (rest) rest(out);
    });
    const int answer = inbound(zqtest::runInbound<T>(number, bytes, from, local));
    applyPending();
    return answer;
  };
  auto time = [&](ZqStream& out) {
    int t = static_cast<int>(when);
    out.route(t);
  };
  EXPECT_EQ(report(std::type_identity<JobStartingInboundTransaction>{}, 114, nullptr), 1);
  EXPECT_EQ(s->state, Step::STARTING);
  EXPECT_EQ(report(std::type_identity<JobStartedCommand>{}, 9, time), 1);
  EXPECT_EQ(s->state, Step::RUNNING);
  EXPECT_EQ(report(std::type_identity<JobCompletedCommand>{}, 10,
                   [&](ZqStream& out) {
                     time(out);
                     int code = 256;
                     out.route(code);
                   }),
            1);
  EXPECT_EQ(s->state, Step::COMPLETED);
  EXPECT_EQ(s->exitStatus, 256);
  EXPECT_EQ(s->dispatchTime, 0) << "the run's dispatch is over";
}

}  // namespace
