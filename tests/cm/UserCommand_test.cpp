// The user-command frame and the negotiator's step scans: what each scan offers, in which
// order, with which references, and a command of the test's own that selects and processes
// steps over a real socket for the user the transport proved.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cm/model/ScanSteps.h"
#include "cm/trans/UserCommand.h"
#include "lib/stream/StreamConnection.h"
#include "zqapi/net/Socket.h"
#include "lib/trans/CommandDriver.h"
#include "tests/cm/QueuesFixture.h"
#include "tests/support/DaemonTest.h"

namespace {

using zqtest::QueuesFixture;

// Takes the steps whose ids are in wanted; records what it processed.
struct Picker : ScanSteps {
  // Looked up afresh on every call of check_step, so a test can erase an id between the scan and
  // the processing and get a different second answer.
  std::set<std::string> wanted;
  std::vector<std::string> processed;
  bool all = false;
  int check_step(cmStep* s) override { return all || wanted.count(s->id().data()); }
  void process_step(cmStep* s) override { processed.push_back(s->id().data()); }
};

// A command of the test: reads a job id and a user name that it must not believe, selects
// the job's steps owned by the proven user, processes them and answers the proven user's
// name and the processed steps' ids.
class ProcessOwnSteps : public UserCommand {
 public:
  enum { NUMBER = 250 };
  using UserCommand::UserCommand;
  // Ownership is decided against userName(), the name taken from the transport, and not against
  // the name in the request. A step without a job is refused before its credential is read.
  int check_step(cmStep* s) override {
    return s->job && strcmpx(s->job->credential().userName.data(), userName().data()) == 0;
  }
  void process_step(cmStep* s) override { done.insert(s->id()); }
  // Works in three parts: it reads the request, selects and processes under the queue lock, then
  // answers once the lock is released. The answer is the user's name, the number of processed
  // steps and their ids; a failed read or write leaves status 0.
  void do_command() override {
    ZqStream& s = stream();
    s.decode();
    string job_id, claimed_user;
    // The proof comes first, so without a proven user neither field is read. claimed_user has to
    // be read because it lies in the record after the job id, but nothing uses it afterwards.
    if (!take_proven_user("ProcessOwnSteps") || !s.route(job_id) || !s.route(claimed_user)) {
      status = 0;
      return;
    }
    cm* daemon = cm::thecm;
    Vector<cmStep*> list(0, 5);
    // Held across both the scan and the processing, so that the choice and the action see the same
    // queues. The reply waits until after unlockQueues, so a slow client cannot keep the queues
    // locked.
    daemon->lockQueues("ProcessOwnSteps");
    // Passing this makes the command its own filter: the scan asks its check_step, and
    // process_step_list asks it again before it calls process_step.
    daemon->scan_steps(&list, &job_id, this);
    process_step_list(&list);
    daemon->unlockQueues("ProcessOwnSteps");
    s.encode();
    string who = userName();
    int n = done.size();
    status = s.route(who) && s.route(n);
    // The status guard ends the loop at the first id that cannot be sent, and the record is then
    // not closed.
    for (int i = 0; status && i < done.size(); ++i) status = s.route(done[i]);
    status = status && s.endofrecord(1);
  }
  Vector<string> done{0, 5};
};

// A command that wants every step.
struct Everything : UserCommand {
  using UserCommand::UserCommand;
  void do_command() override {}
};

class UserCommandTest : public QueuesFixture {};

TEST_F(UserCommandTest, RefusingEveryStepLeavesNoReferences) {
  cmJob* j = job("localhost.1", "alice");
  std::vector<cmStep*> made = {step(j, "localhost.1.0"), step(j, "localhost.1.1")};
  std::vector<int> before;
  // Counted after the steps are made, so references held from their creation are part of the
  // baseline and any difference later comes from the scan.
  for (cmStep* s : made) before.push_back(s->display_ref());
  Picker none;
  Vector<cmStep*> list(0, 5);
  daemon->scan_steps(&list, &none);
  EXPECT_EQ(list.size(), 0);
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i]->display_ref(), before[i]);
}

TEST_F(UserCommandTest, JobScanLeavesOutWhatTheNegotiatorDoesNotHold) {
  cmJob* j = job("localhost.2", "root");
  step(j, "localhost.2.0");
  // A step of the job the negotiator never took in (not in the global step path).
  cmStep* stray = new cmStep;
  // The test's own reference keeps the stray step alive past removeStep; the rel_ref at the end of
  // the test is its counterpart.
  stray->get_ref("test");
  stray->stepId = "localhost.2.1";
  // Added between two steps that are queued, so the scan has to pass over it and still reach
  // localhost.2.2.
  j->addStep(stray);
  step(j, "localhost.2.2");

  auto* c = new zqtest::IdentifiedMemory(std::vector<char>{});
  ZqStream s(c);
  Everything every(s, local);
  struct Case {
    const char* job;
    // An unknown job id such as localhost.99 gives an empty list, not an error.
    std::vector<std::string> expected;
  } cases[] = {{"localhost.2", {"localhost.2.0", "localhost.2.2"}}, {"localhost.99", {}}};
  for (Case& k : cases) {
    Vector<cmStep*> list(0, 5);
    string id = k.job;
    lock();
    daemon->scan_steps(&list, &id, &every);
    unlock();
    EXPECT_EQ(QueuesFixture::idsOf(list), k.expected) << k.job;
  }
  j->removeStep(stray);
  stray->rel_ref("test");
}

TEST_F(UserCommandTest, AllStepsInQueueOrderAndOnlyCurrentMachines) {
  cmMachine* gone = machine("gone.example.org");
  cmJob* j = job("localhost.3", "alice");
  cmStep* running = step(j, "localhost.3.0", Step::RUNNING, local);
  // Runs on the machine that goes stale below, which makes it the one step of the seven made here
  // that the scan has to leave out.
  cmStep* elsewhere = step(j, "localhost.3.1", Step::RUNNING, gone);
  step(j, "localhost.3.2");
  cmJob* k = job("localhost.4", "bob");
  // The steps of this job are made in an order unlike the expected one: localhost.4.0 comes first
  // here and last in the result, so following the job's own step list would fail the test.
  step(k, "localhost.4.0", Step::COMPLETED);
  step(k, "localhost.4.1", Step::IDLE, nullptr, Step::USER_HOLD);
  step(k, "localhost.4.2");
  // A step whose start date lies ahead waits on the daemon's deferred queue.
  cmStep* later = step(k, "localhost.4.3");
  lock();
  Step::writeLock(later, "test", __LINE__);
  // The step is taken off its queue before its start date changes and put back afterwards, because
  // enqueue_step picks the queue from the date it finds. The queue lock is taken before the step's
  // lock and released after it.
  daemon->dequeue_step(later);
  later->stepVars().startDate = cmModel::now() + 3600;
  daemon->enqueue_step(later);
  Step::unlock(later, "test", __LINE__);
  unlock();
  ASSERT_EQ(later->state, Step::DEFERRED);
  ASSERT_EQ(running->state, Step::RUNNING);
  ASSERT_EQ(elsewhere->state, Step::RUNNING);

  // A new reading of the configuration leaves every machine record stale until it is read
  // again: the one that was not has left the configuration.
  ZqConfigSources src;
  std::string conf = cluster->dir() + "/Zorq_config";
  src.config_file = conf.c_str();
  ASSERT_EQ(ZqConfig::load("test_cm_queues", &src), 0);
  ASSERT_EQ(local->reInit(), 1);
  ASSERT_EQ(gone->isCurrent(), 0);

  Picker all;
  all.all = true;
  Vector<cmStep*> list(0, 5);
  daemon->scan_steps(&list, &all);
  // The running step of the current machine, the waiting steps class by class, the deferred
  // one, the held one, the completed one: each queue walked once.
  EXPECT_EQ(QueuesFixture::idsOf(list),
            (std::vector<std::string>{"localhost.3.0", "localhost.3.2", "localhost.4.2",
                                      "localhost.4.3", "localhost.4.1", "localhost.4.0"}));
}

TEST_F(UserCommandTest, ProcessingAsksAgainAndSkipsTerminatedSteps) {
  cmJob* j = job("localhost.5", "alice");
  cmStep* a = step(j, "localhost.5.0");
  cmStep* b = step(j, "localhost.5.1");
  cmStep* c = step(j, "localhost.5.2");
  Picker pick;
  pick.wanted = {"localhost.5.0", "localhost.5.1", "localhost.5.2"};
  Vector<cmStep*> list(0, 5);
  // Every step put on the list carries a reference taken for it, which process_step_list gives
  // back whether or not the step is processed.
  daemon->scan_steps(&list, &pick);
  ASSERT_EQ(list.size(), 3);
  // Read after the scan, so it includes the list's reference; that is why the check at the end
  // expects one less.
  const int ref_b = b->display_ref();
  // Meanwhile one step stopped being wanted and one terminated.
  pick.wanted.erase("localhost.5.0");
  // Written straight into the field, with the id still in pick.wanted, so the state alone can keep
  // this step out of processed. It is put back by hand below.
  c->state = Step::TERMINATED;
  lock();
  pick.process_step_list(&list);
  unlock();
  c->state = Step::IDLE;
  EXPECT_EQ(pick.processed, std::vector<std::string>{"localhost.5.1"});
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(b->display_ref(), ref_b - 1) << "every listed step's reference is released";
  (void)a;
}

TEST_F(UserCommandTest, ScheddAndUserScans) {
  cmJob* here = job("localhost.6", "alice");
  // Belongs to alice like localhost.6 but to another machine, so the scan by machine must pick it
  // alone and the scan by user must return both jobs' steps.
  cmJob* there = job("other.7", "alice", "other.example.org");
  cmJob* bobs = job("localhost.8", "bob");
  step(here, "localhost.6.0");
  step(there, "other.7.0");
  step(bobs, "localhost.8.0");
  Picker all;
  all.all = true;
  Vector<cmStep*> list(0, 5);
  daemon->scan_steps(&list, machine("other.example.org"), &all);
  EXPECT_EQ(QueuesFixture::idsOf(list), std::vector<std::string>{"other.7.0"});

  auto* c = new zqtest::IdentifiedMemory(std::vector<char>{});
  ZqStream s(c);
  Everything every(s, local);
  string alice = "alice";
  lock();
  daemon->scan_steps(&list, cmModel::the().userpath.find(const_cast<char*>(alice.data())), &every);
  unlock();
  std::vector<std::string> ids = QueuesFixture::idsOf(list);
  // Compared as a set because the order in which a user's jobs are visited is not part of what is
  // tested.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"localhost.6.0", "other.7.0"}));
}

TEST_F(UserCommandTest, OnlyTappingCommandsStartACycleAndOnlyWhenAsked) {
  daemon->max_cycle_delay = 60;
  auto* c = new zqtest::IdentifiedMemory(std::vector<char>{});
  ZqStream s(c);
  struct Tapping : TappingUserCommand {
    using TappingUserCommand::TappingUserCommand;
    void do_command() override {}
  };
  struct Case {
    const char* what;
    bool tapping;
    int requested;
    int posted;
  } cases[] = {{"a query-like command", false, 1, 0},
               {"a tapping command without a request", true, 0, 0},
               {"a tapping command that asked for a cycle", true, 1, 1}};
  for (const Case& k : cases) {
    // Cleared for each case, so a post left by one case cannot be counted in the next.
    daemon->dispatch_event.reset();
    daemon->cycle_requested = k.requested;
    // The command is deleted as soon as it is made and do_command never runs, so a post can come
    // only from its construction or destruction.
    if (k.tapping)
      delete new Tapping(s, local);
    else
      delete new Everything(s, local);
    EXPECT_EQ(daemon->dispatch_event.posted, k.posted) << k.what;
  }
  daemon->cycle_requested = 0;
}

TEST(UserCommandAdmin, AdministratorsAreTheConfiguredOnes) {
  zqtest::TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  std::string conf = cluster.writeConfig("ZORQ_ADMIN = opadmin root\n");
  ZqConfigSources src;
  src.config_file = conf.c_str();
  ASSERT_EQ(ZqConfig::load("test_cm_admin", &src), 0);
  EXPECT_EQ(is_administrator("opadmin"), 1);
  EXPECT_EQ(is_administrator("root"), 1);
  // Names must match whole and in case: opadmin2 merely begins with a configured name, and OPADMIN
  // differs from one only in its letters' case.
  EXPECT_EQ(is_administrator("opadmin2"), 0);
  EXPECT_EQ(is_administrator("OPADMIN"), 0);
  EXPECT_EQ(is_administrator(""), 0);
}

// Last: the frame's listener is stopped for good.
TEST_F(UserCommandTest, CommandActsForTheProvenUserOverASocket) {
  cmJob* mine = job("localhost.9", "root");
  step(mine, "localhost.9.0");
  step(mine, "localhost.9.1");
  cmJob* hers = job("localhost.10", "mallory");
  step(hers, "localhost.10.0");
  // Ties the number sent in the request header to the driver that runs ProcessOwnSteps; it is done
  // before the listener starts, so no connection can arrive ahead of it.
  daemon->registerCommand(ProcessOwnSteps::NUMBER, "ProcessOwnSteps",
                          CommandDriver<ProcessOwnSteps>::run, 1);
  ASSERT_GE(daemon->startStreamConnectionThread(), 0);
  const int port = daemon->netprocessStreamPort();
  // The listener runs in its own thread, so the test waits until the port accepts connections
  // before it connects.
  ASSERT_TRUE(zqtest::within(10, [&] { return zqtest::listening(port); }));

  struct Case {
    const char* job;
    std::vector<std::string> expected;
  } cases[] = {{"localhost.9", {"localhost.9.0", "localhost.9.1"}},
               {"localhost.10", {}}};  // the request's "mallory" is not believed
  for (Case& k : cases) {
    SocketConnection* c = zqtest::connectTcp(port);
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    ASSERT_TRUE(zqtest::sendHeader(s, ProcessOwnSteps::NUMBER, true));
    string id = k.job, claimed = "mallory";
    // The fields go out in the order do_command reads them, job id and then user name, and
    // endofrecord closes the request before the stream turns to reading.
    ASSERT_TRUE(s.route(id) && s.route(claimed) && s.endofrecord(1));
    s.decode();
    string who;
    int n = -1;
    ASSERT_TRUE(s.route(who) && s.route(n)) << k.job;
    EXPECT_EQ(std::string(who.data()), "root");
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) {
      string sid;
      ASSERT_TRUE(s.route(sid));
      got.push_back(sid.data());
    }
    // localhost.10 does exist and belongs to mallory, so its empty answer shows that ownership was
    // checked against root and not that the job was unknown.
    EXPECT_EQ(got, k.expected) << k.job;
  }
  // The qualified name calls the version in ZqNetProcess directly, even where the daemon's class
  // overrides it.
  daemon->ZqNetProcess::shutdown();
}

}  // namespace

namespace {

// A command whose check_step refuses the steps named in refused.
struct Refusing : UserCommand {
  using UserCommand::UserCommand;
  std::set<std::string> refused;
  int check_step(cmStep* s) override { return refused.count(s->id().data()) ? 0 : 1; }
  void do_command() override {}
};

TEST_F(UserCommandTest, CoscheduledStepsAreTakenAllTogetherOrNotAtAll) {
  cmJob* j = job("localhost.5", "alice");
  cmStep* plain = step(j, "localhost.5.0");
  cmStep* c1 = step(j, "localhost.5.1");
  cmStep* c2 = step(j, "localhost.5.2");
  // The flag alone separates c1 and c2 from plain, which is in the same job but must be neither
  // pulled in nor dropped with them.
  c1->stepVars().flags |= StepVars::COSCHEDULED;
  c2->stepVars().flags |= StepVars::COSCHEDULED;
  const std::vector<int> before = {plain->display_ref(), c1->display_ref(), c2->display_ref()};
  struct Case {
    const char* name;
    std::vector<cmStep*> selected;
    std::set<std::string> refused;
    std::vector<std::string> expected;
  } cases[] = {
      {"one of a set brings the set", {plain, c2}, {}, {"localhost.5.0", "localhost.5.1", "localhost.5.2"}},
      {"both of a set: the set once", {c1, c2}, {}, {"localhost.5.1", "localhost.5.2"}},
      {"a refused sibling drops the whole set", {c1, plain}, {"localhost.5.2"}, {"localhost.5.0"}},
      {"no co-scheduled step: unchanged", {plain}, {"localhost.5.1"}, {"localhost.5.0"}},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto* c = new zqtest::IdentifiedMemory(std::vector<char>{});
    ZqStream s(c);
    Refusing cmd(s, local);
    cmd.refused = k.refused;
    Vector<cmStep*> list(0, 5);
    for (cmStep* st : k.selected) {
      // Does by hand what a scan does for a step it lists, so that release_refs has one reference
      // to give back for each entry.
      st->get_ref("ScanSteps::update_step_list");
      list.insert(st);
    }
    // May lengthen or shorten the list, and has to keep the references in step. With plain and c2
    // selected, c1 is added with a reference of its own; with c1 selected and c2 refused, c1 is
    // removed and its reference released. Otherwise the counts after release_refs would differ
    // from before.
    cmd.check_for_coschedule_steps(&list);
    EXPECT_EQ(QueuesFixture::idsOf(list), k.expected);
    UserCommand::release_refs(&list);
    EXPECT_EQ(plain->display_ref(), before[0]);
    EXPECT_EQ(c1->display_ref(), before[1]);
    EXPECT_EQ(c2->display_ref(), before[2]);
  }
}

}  // namespace
