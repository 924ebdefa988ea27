// The backfill cycle in process, on the placement fixture's cluster: the per-step decision's
// rules and the texts each leaves in the step's messages, the machine search (a coscheduled
// group, whole node instances, a firm reservation's end), the top-dog search and the steps
// it lets start before the top dog, the picture of the cluster a cycle starts from, the
// reservation pass, the immediate steps refused at the end and the cycle number.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "cm/grallix/cmGxPartition.h"
#include "cm/model/Compare.h"
#include "cm/reservation/cmReservation.h"
#include "cm/model/JobNotRunCommand.h"
#include "cm/queues/StepQueues.h"
#include "lib/model/Reservation.h"
#include "lib/thread/Thread.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/PlacementFixture.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/model/JobCommandFile.h"
#include "zqapi/log/Debug.h"

namespace {

using zqtest::PlacementFixture;
using T = PreemptResourcesTracker;

class BackfillCycleTest : public PlacementFixture {
 protected:
  void SetUp() override {
    PlacementFixture::SetUp();
    daemon->max_top_dogs = 1;
    // The job queue daemon on localhost reported: it takes as many steps as come.
    local->max_jobs_scheduled = -1;
  }
  void TearDown() override {
    for (const std::string& id : reservations_) {
      string k = id.c_str();
      daemon->global_reservation_path.dequeue(&k);
    }
    PlacementFixture::TearDown();
  }

  // Execute machines on the server path, one starter and one "small" and "urgent" initiator each.
  std::vector<cmMachine*> machines(int n) {
    std::vector<cmMachine*> out;
    for (int i = 1; i <= n; ++i) {
      cmMachine* m = exec(("m" + std::to_string(i)).c_str(), 1, {{"small", 1}, {"urgent", 1}});
      daemon->server_path.insert(m);
      out.push_back(m);
    }
    return out;
  }
  // A step running on m until end, charged there by the step queues as a started step is.
  cmStep* running(const char* id, cmMachine* m, int64_t end) {
    cmStep* s = step(job((std::string(id) + ".job").c_str(), "alice"), id, Step::RUNNING, m);
    s->expected_end_time = end;
    return s;
  }
  // An idle step of cls asking for `count` machines for `limit` seconds.
  cmStep* waitingStep(const char* id, int count = 1, int64_t limit = 100, const char* cls = "small") {
    cmStep* s = idle(id, cls, {{1, count, count}});
    s->stepVars().wallClock()->hard = limit;
    return s;
  }
  // The cycle's start: V0 at now, the free initiators counted.
  void begin() {
    hard->initializeResources(kNow, hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
  }
  // One decision, under the locks the walk takes.
  void decide(cmStep* s, Reservation* r = nullptr) {
    int index = 0;
    int64_t t = 0;
    lockCollection();
    Step::writeLock(s, "test", __LINE__);
    hard->do_dispatching_schedule_step(s, index, t, r);
    Step::unlock(s, "test", __LINE__);
    unlockCollection();
  }
  // An idle step whose nodes and tasks are those the job command file's statements give, with
  // its wall clock limit.
  cmStep* fromCommandFile(const char* id, const std::string& statements) {
    const std::string text = statements + "# @ queue\n";
    Job* parsed = nullptr;
    ZqError* error = nullptr;
    EXPECT_EQ(zq_parse_jcf_text(text.data(), text.size(), "job.cmd", &parsed, 1, "localhost", &error, "/tmp",
                                "/tmp/job.cmd"),
              0);
    delete error;
    cmStep* s = new cmStep;
    s->stepId = id;
    s->stepVars().className = "small";
    s->stepVars().group = "staff";
    s->get_ref("test");
    UiLink<Step>* sl = nullptr;
    Step* from = parsed ? parsed->getFirstJobStep(sl) : nullptr;
    if (from) {
      s->jobType = from->jobType;
      UiLink<Node>* nl = nullptr;
      for (Node* n = from->getFirstNode(nl); n; n = from->getNextNode(nl)) {
        Node* copy = new Node;
        copy->index = n->index;
        copy->minInstances = n->minInstances;
        copy->maxInstances = n->maxInstances;
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list.next(tc); t; t = n->tasks.list.next(tc)) {
          Task* task = new Task;
          task->index = t->index;
          task->type = t->type;
          task->instanceCount = t->instanceCount;
          copy->addTask(task);
        }
        s->addNode(copy);
      }
    }
    const int64_t limit = from ? from->stepVars().wallClock()->hard : -1;
    if (parsed) parsed->rel_ref("zqparseM");
    cmStep* filed = file(s, job((std::string(id) + ".job").c_str(), "alice"), Step::IDLE, false);
    filed->stepVars().wallClock()->hard = limit;
    return filed;
  }
  // The one machine the search places a one-machine step on now, or null.
  cmMachine* startsNowOn(cmStep* s) {
    hard->create_vector_map(s);
    Accumulator* acc = hard->schedule_step(s, 0);
    cmMachine* m = nullptr;
    if (acc) {
      EXPECT_EQ(acc->runlist[0].count, 1);
      UiLink<Machine_Allocation>* at = nullptr;
      m = acc->runlist[0].next(at)->machine;
    }
    delete acc;
    return m;
  }
  static std::string messages(cmStep* s) { return s->getMessages().data(); }
  static bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  Reservation* reservation(const char* id, int mode, std::vector<cmStep*> bound) {
    auto* r = new cmReservation;
    r->id = id;
    r->state = RESERVATION_ACTIVE;
    r->mode = mode;
    r->startTime = kNow - 10;
    r->duration = 200;
    for (cmStep* s : bound) r->boundSteps.insert(s->id());
    string key = r->id;
    daemon->global_reservation_path.enqueue(r, &key);
    reservations_.push_back(id);
    return r;
  }

  std::vector<std::string> reservations_;
};

// --- The decision ---

TEST_F(BackfillCycleTest, StepsTheDecisionPassesOverKeepTheirMessagesAndConsideredTime) {
  machines(1);
  begin();
  struct Case {
    const char* name;
    void (*prepare)(cmStep*);
    const char* logged;  // empty: nothing particular
  };
  const Case cases[] = {
      {"just arrived", [](cmStep* s) { s->step_flags |= cmStep::JUST_ARRIVED; },
       "skipping newly arrived step"},
      {"already a top dog", [](cmStep* s) { s->top_dog = reinterpret_cast<TopDog*>(s); },
       "because it is already a top dog"},
      {"held by the start collection", [](cmStep* s) { s->in_start_collection = 1; },
       "is on the JobStartPreemptCollection, skipping it"},
      {"preempt pending", [](cmStep* s) { s->state = Step::PREEMPT_PENDING; }, "skipping this PREEMPT_PENDING step"},
      {"running", [](cmStep* s) { s->state = Step::RUNNING; },
       "expected step in PREEMPTED or IDLE state, but got step in state Running"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = waitingStep(("m1." + std::to_string(++n) + ".0").c_str());
    c.prepare(s);
    s->setMessages("as before\n");
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    decide(s);
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_EQ(messages(s), "as before\n");
    EXPECT_EQ(s->consideredTime, 0);
    s->top_dog = nullptr;
  }
}

TEST_F(BackfillCycleTest, AStepBelowTheSysprioThresholdIsNotConsideredOneAtItIs) {
  machines(2);
  begin();
  hard->sysprio_threshold = 5;
  struct {
    int sysprio;
    bool refused;
  } rows[] = {{4, true}, {5, false}, {6, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sysprio);
    // Three machines: it cannot start, so a considered step is searched and waits.
    cmStep* s = waitingStep(("t." + std::to_string(r.sysprio) + ".0").c_str(), 3);
    s->queueSysPrio = r.sysprio;
    decide(s);
    const std::string text = "Step " + std::string(s->id().data()) + " can not be run because its q_sysprio (" +
                             std::to_string(r.sysprio) +
                             ") is below the threshold (5) specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n";
    if (r.refused)
      EXPECT_EQ(messages(s), text);
    else
      EXPECT_NE(messages(s).find("Not enough resources to start now.\n"), std::string::npos) << messages(s);
    EXPECT_EQ(s->consideredTime, kNow);
  }
}

// No machine has a free initiator and the top dogs are used up: a step that could preempt is
// still searched (the preemption planning's), any other waits without a search.
TEST_F(BackfillCycleTest, WithoutFreeInitiatorsOnlyAStepThatMayPreemptIsSearched) {
  std::vector<cmMachine*> ms = machines(1);
  running("r.1.0", ms[0], kNow + 50);
  daemon->max_top_dogs = 0;
  begin();
  ASSERT_EQ(hard->free_initiator_machines, 0);
  const std::string limit = "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n";
  struct {
    const char* cls;
    bool searched;
  } rows[] = {{"small", false}, {"urgent", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cls);
    cmStep* s = waitingStep((std::string(r.cls) + ".1.0").c_str(), 1, 100, r.cls);
    LogCapture log(D_ALWAYS);
    decide(s);
    EXPECT_TRUE(endsWith(messages(s), limit)) << messages(s);
    EXPECT_EQ(log.contains("There are no machines with available initiators, skipping step"), !r.searched);
    EXPECT_EQ(messages(s).find("Not enough resources for this step to be backfilled.\n") != std::string::npos,
              r.searched)
        << messages(s);
  }
}

// The step that cannot start now and the limit that keeps it from a reserved start.
TEST_F(BackfillCycleTest, EachTopDogLimitIsNamedInTheMessage) {
  std::vector<cmMachine*> ms = machines(2);
  running("r.1.0", ms[0], kNow + 50);
  struct Case {
    const char* name;
    int global, forClass;
    bool reservation;
    const char* tail;
  };
  const Case cases[] = {
      {"global limit 0", 0, 1, false,
       "Not enough resources for this step to be backfilled.\n"
       "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n"},
      {"class limit 0", 1, 0, false,
       "Not enough resources for this step to be backfilled.\n"
       "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"small\".\n"},
      {"inside a reservation", 1, 1, true,
       "Not enough resources for this step to be backfilled.\n"
       "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound steps.\n"},
      {"a top dog", 1, 1, false, "This step is a top-dog.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->max_top_dogs = c.global;
    begin();
    cmStep* s = waitingStep(("lim." + std::to_string(++n) + ".0").c_str(), 2);
    s->class_rec->max_top_dogs = c.forClass;
    Reservation* r = c.reservation ? reservation("res.1.r", 0, {}) : nullptr;
    decide(s, r);
    EXPECT_TRUE(endsWith(messages(s), c.tail)) << messages(s);
    EXPECT_NE(messages(s).find("Not enough resources to start now.\n"), std::string::npos);
    EXPECT_EQ(s->consideredTime, kNow);
    s->class_rec->max_top_dogs = 1;
    hard->do_dispatching_post_process();
  }
}

// --- The top-dog search and backfill ---

// m1 runs a step until 1100; a step for both machines gets a reserved start when it ends
// (with the 5 s the time line adds). A lower step that would still run then does not fit
// now; one that ends before it does, on the free machine.
TEST_F(BackfillCycleTest, ATopDogStartsWhenTheRunningStepEndsAndOnlyShorterStepsFitBeforeIt) {
  std::vector<cmMachine*> ms = machines(2);
  running("r.1.0", ms[0], kNow + 100);
  begin();
  cmStep* wide = waitingStep("wide.1.0", 2, 100);
  LogCapture log(D_ALWAYS);
  decide(wide);
  ASSERT_TRUE(endsWith(messages(wide), "This step is a top-dog.\n")) << messages(wide);
  ASSERT_NE(wide->top_dog, nullptr);
  EXPECT_EQ(wide->top_dog->getStartTime(), kNow + 105);
  EXPECT_TRUE(log.contains("BF PR: TopDog = wide.1.0, now = 1000, future = 1105"));
  EXPECT_EQ(hard->countOfTopDogs(), 1);
  EXPECT_EQ(virtual_spaces()->current, 0) << "the decision leaves the present as it found it";

  struct {
    const char* id;
    int64_t limit;
    bool fits;
  } rows[] = {{"long.1.0", 3600, false}, {"edge.1.0", 106, false}, {"short.1.0", 60, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    cmMachine* m = startsNowOn(waitingStep(r.id, 1, r.limit));
    EXPECT_EQ(m != nullptr, r.fits);
    if (m) {
      EXPECT_EQ(m, ms[1]);
    }
  }
}

// m1 runs until 1100, m2 until 1300; m3 and m4 are free. A step of three nodes of one task
// each, as the job command file asks for it (its master task beside the task), needs one
// initiator on each of three machines: it is planned at m1's end, 1105, on m1, m3 and m4.
// Before it, only a step that ends by 1105 starts, on m3 or m4.
TEST_F(BackfillCycleTest, AStepOfThreeNodesOfOneTaskIsPlannedWhereThreeMachinesOfOneInitiatorFreeUp) {
  std::vector<cmMachine*> ms = machines(4);
  running("r.1.0", ms[0], kNow + 100);
  running("r.2.0", ms[1], kNow + 300);
  begin();
  cmStep* wide = fromCommandFile("wide.1.0",
                                 "# @ job_type = parallel\n# @ node = 3,3\n# @ tasks_per_node = 1\n"
                                 "# @ wall_clock_limit = 100\n# @ class = small\n");
  decide(wide);
  ASSERT_TRUE(endsWith(messages(wide), "This step is a top-dog.\n")) << messages(wide);
  EXPECT_NE(messages(wide).find("Minimum initiators needed: 1 per machine, 3 total.\n"), std::string::npos)
      << messages(wide);
  ASSERT_NE(wide->top_dog, nullptr);
  EXPECT_EQ(wide->top_dog->getStartTime(), kNow + 105);
  const std::vector<bool> planned{true, false, true, true};
  for (size_t i = 0; i < ms.size(); ++i) {
    SCOPED_TRACE(ms[i]->name().data());
    const std::vector<TopDog*>& dogs = ms[i]->top_dogs;
    EXPECT_EQ(std::find(dogs.begin(), dogs.end(), wide->top_dog) != dogs.end(), planned[i]);
  }

  struct {
    const char* id;
    int64_t limit;
    bool fits;
  } rows[] = {{"long.1.0", 3600, false}, {"short.1.0", 60, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    cmMachine* m = startsNowOn(waitingStep(r.id, 1, r.limit));
    EXPECT_EQ(m != nullptr, r.fits);
    if (m) {
      EXPECT_TRUE(m == ms[2] || m == ms[3]) << m->name().data();
    }
  }
}

TEST_F(BackfillCycleTest, WithNothingOnTheTimeLineThereIsNoTopDog) {
  machines(1);
  begin();
  cmStep* s = waitingStep("big.1.0", 2);
  LogCapture log(D_ALWAYS);
  decide(s);
  EXPECT_TRUE(log.contains("BF PR: TopDog = big.1.0, now = 1000, NO SOLUTION :-("));
  EXPECT_TRUE(endsWith(messages(s), "Not enough resources for this step as top-dog.\n")) << messages(s);
  EXPECT_EQ(s->top_dog, nullptr);
  EXPECT_EQ(virtual_spaces()->count, 1) << "the search's own space went with it";
}

// The top dog fits only after the last of three steps has ended.
TEST_F(BackfillCycleTest, AStepThatFitsOnlyAfterTheLastContainerStartsAtItsEnd) {
  std::vector<cmMachine*> ms = machines(3);
  running("r.1.0", ms[0], kNow + 100);
  running("r.2.0", ms[1], kNow + 300);
  running("r.3.0", ms[2], kNow + 200);
  begin();
  cmStep* s = waitingStep("all.1.0", 3);
  decide(s);
  ASSERT_NE(s->top_dog, nullptr) << messages(s);
  EXPECT_EQ(s->top_dog->getStartTime(), kNow + 305);
}

// --- The machine search ---

TEST_F(BackfillCycleTest, ACoscheduledGroupWhoseLastMemberCannotBePlacedGetsOnlyTheGroupReason) {
  std::vector<cmMachine*> ms = machines(2);
  begin();
  cmJob* j = job("cs", "alice");
  cmStep* a = idle("cs.1", "small", {{1, 1, 1}}, j, true);
  idle("cs.2", "small", {{1, 1, 1}}, j, true);
  idle("cs.3", "small", {{1, 1, 1}}, j, true);
  hard->create_vector_map(a);
  Step::writeLock(a, "test", __LINE__);
  Accumulator* acc = hard->schedule_step(a, 0);
  Step::unlock(a, "test", __LINE__);
  EXPECT_EQ(acc, nullptr);
  EXPECT_EQ(reasons(),
            (std::vector<std::string>{"Not enough resources to start all job steps in the set of coscheduled job steps.\n"}));
  for (cmMachine* m : ms) EXPECT_EQ(all(m->tasks_running), (std::vector<int>{0, 0})) << "given back";
}

TEST_F(BackfillCycleTest, TooFewEligibleMachinesRefuseTheStepBeforeAnyMachineIsLookedAt) {
  machines(3);
  begin();
  cmStep* s = idle("two.1.0", "small", {{1, 2, 2}, {1, 2, 2}});
  hard->create_vector_map(s);
  Accumulator acc(2);
  LogCapture log(D_NEGOTIATE | D_LOCKING);
  EXPECT_EQ(hard->schedule_by_nodes(s, &acc, 0, 0), -1);
  EXPECT_TRUE(hasReason("Not enough machines to start step two.1.0, available = 3, needed = 4\n"));
  EXPECT_FALSE(log.contains("is looking at Machine"));
}

// The networks of the machines' adapters are the fabrics a step that needs one tries: the
// first try moves one network on with each search, so successive steps start on alternating
// networks; a step whose first request names every switch network tries only one; with no
// network such a step tries none.
TEST_F(BackfillCycleTest, FabricTriesRotateOverTheNetworksOfTheMachines) {
  std::vector<cmMachine*> ms = machines(2);
  adapter(ms[0], "sw0")->network_id = 20;
  adapter(ms[1], "sw0")->network_id = 10;
  begin();
  int n = 0;
  // The fabric of each try of one search for a step asking for `request`, and its result.
  auto tries = [&](const char* request, bool* found = nullptr) {
    cmStep* s = waitingStep(("fab." + std::to_string(++n) + ".0").c_str());
    s->addAdapterReq(new AdapterReq(request, "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0));
    hard->create_vector_map(s);
    LogCapture log(D_FULLDEBUG);
    Step::writeLock(s, "test", __LINE__);
    Accumulator* acc = hard->do_schedule_step(s, 0);
    Step::unlock(s, "test", __LINE__);
    if (found) *found = acc != nullptr;
    delete acc;
    std::vector<std::string> fabrics;
    for (const std::string& line : log.out->lines) {
      const size_t at = line.find("Attempting fabric number ");
      if (at != std::string::npos) fabrics.push_back(line.substr(at + 25, line.find(" for step") - at - 25));
    }
    return fabrics;
  };
  const std::vector<std::string> first = tries("sw0"), second = tries("sw0"), third = tries("sw0");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(third.empty());
  EXPECT_NE(first[0], second[0]) << "the second step starts on the other network";
  EXPECT_EQ(first[0], third[0]);
  for (const auto& t : {first, second, third})
    if (t.size() > 1) {
      EXPECT_EQ(t, (std::vector<std::string>{t[0], t[0] == "10 [0]" ? "20 [1]" : "10 [1]"}));
    }
  EXPECT_EQ(tries("sn_all"), std::vector<std::string>{"10 [0]"});
  EXPECT_EQ(tries("sn_all"), std::vector<std::string>{"10 [0]"}) << "one try, whatever the rotation";

  // Without networks a step that needs one is tried on none.
  for (cmMachine* m : ms) {
    ContextList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter* a = m->adapters.list.next(c); a; a = m->adapters.list.next(c)) a->network_id = 0;
  }
  begin();
  bool found = true;
  EXPECT_TRUE(tries("sw0", &found).empty());
  EXPECT_FALSE(found);
}

TEST_F(BackfillCycleTest, AFirmlyBoundStepThatWouldRunPastItsReservationIsNotPlaced) {
  machines(1);
  begin();
  struct {
    int64_t limit;
    bool placed;
  } rows[] = {{185, true}, {186, false}};  // the end is 1000 + limit + 5; the reservation's 1190
  for (const auto& r : rows) {
    SCOPED_TRACE(r.limit);
    SchedulingReasons::clear();
    cmStep* s = waitingStep(("res." + std::to_string(r.limit) + ".0").c_str(), 1, r.limit);
    reservation(("host." + std::to_string(r.limit) + ".r").c_str(), 0, {s});
    s->reservationId = ("host." + std::to_string(r.limit) + ".r").c_str();
    s->reservationBinding = Step::BIND_FIRM;
    EXPECT_EQ(hard->stepWCLLessThanReservationDuration(s, 0), r.placed);
    EXPECT_EQ(hasReason("Step end time is beyond its reservation's end time.\n"), !r.placed);
  }
}

// A Grallix step is placed on an execute machine as a serial step is, and only a complete
// placement has its partition searched (here Grallix is not configured: that search's reason).
// A firm reservation that holds a Grallix partition binds the partition, not the machine; one
// without a partition keeps the step to its machines.
TEST_F(BackfillCycleTest, AGrallixStepGetsAMachineBeforeItsPartitionIsSearched) {
  const std::string noGrallix = "No resource available. Grallix is not configured.\n";
  struct {
    const char* what;
    int reservation;  // 0 none, 1 one holding a Grallix partition, 2 one of no machine
    bool machineReason, grallixReason, outsideReason;
  } rows[] = {
      {"no machine", 0, true, false, false},
      {"a free machine", 0, false, true, false},
      {"bound to a Grallix reservation", 1, false, true, false},
      {"bound to a reservation of no machine", 2, true, false, true},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The first row runs before the cluster has its machine.
    if (n == 1) machines(1);
    begin();
    SchedulingReasons::clear();
    const std::string id = "gx." + std::to_string(++n) + ".0", res = "host.gx" + std::to_string(n) + ".r";
    cmStep* s = waitingStep(id.c_str());
    s->jobType = Step::JOB_GRALLIX;
    s->stepVars().grallix.make().gxSize = 512;
    if (r.reservation != 0) {
      auto* bound = static_cast<cmReservation*>(reservation(res.c_str(), 0, {s}));
      if (r.reservation == 1) {
        auto* p = new cmGxPartition(nullptr);
        p->get_ref(nullptr);
        bound->setReservationGxPartition(p);
        p->rel_ref(nullptr);
      }
      s->reservationId = res.c_str();
      s->reservationBinding = Step::BIND_FIRM;
    }
    hard->create_vector_map(s);
    Accumulator* acc = hard->schedule_step(s, 0);
    EXPECT_EQ(acc, nullptr);
    delete acc;
    EXPECT_EQ(hasReason("Not enough machines to start step " + id + ", available = 0, needed = 1\n"), r.machineReason)
        << ::testing::PrintToString(reasons());
    EXPECT_EQ(hasReason(noGrallix), r.grallixReason) << ::testing::PrintToString(reasons());
    EXPECT_EQ(hasReason("Machine m1 is not in reservation " + res + ".\n"), r.outsideReason)
        << ::testing::PrintToString(reasons());
  }
}

// A master-node-exclusive machine serves only as the master of a step whose class needs one,
// at the front of node 0's machines; no other step is placed on it.
TEST_F(BackfillCycleTest, AMasterExclusiveMachineServesOnlyAsTheMaster) {
  std::vector<cmMachine*> ms;
  for (const char* n : {"m1", "m2", "m3"}) {
    cmMachine* m = exec(n, 1, {{"small", 1}, {"first", 1}});
    daemon->server_path.insert(m);
    ms.push_back(m);
  }
  ms[2]->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
  begin();
  struct {
    const char* cls;
    int count;
    std::vector<cmMachine*> placed;  // node 0's machines in order; empty: not placed
  } rows[] = {{"first", 2, {ms[2], ms[0]}}, {"small", 2, {ms[0], ms[1]}}, {"small", 3, {}}};
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.cls) + " x" + std::to_string(r.count));
    cmStep* s = waitingStep(("ex." + std::to_string(++n) + ".0").c_str(), r.count, 100, r.cls);
    hard->create_vector_map(s);
    Accumulator* acc = hard->schedule_step(s, 0);
    std::vector<cmMachine*> got;
    if (acc) {
      UiLink<Machine_Allocation>* at = nullptr;
      for (Machine_Allocation* a = acc->runlist[0].next(at); a; a = acc->runlist[0].next(at)) got.push_back(a->machine);
    }
    EXPECT_EQ(got, r.placed);
    delete acc;
  }
}

// A preempted step that fits where it is resumes there: its record becomes a resumption and
// it is handed to the start collection, which sends the resume order.
TEST_F(BackfillCycleTest, APreemptedStepThatFitsOnItsMachinesResumesWithAResumptionRecord) {
  std::vector<cmMachine*> ms = machines(1);
  cmStep* s = step(job("pm.1", "alice"), "pm.1.0", Step::PREEMPTED, ms[0]);
  begin();
  decide(s);
  EXPECT_EQ(s->state, Step::RESUME_PENDING) << messages(s);
  const std::string history = s->preempt_log.view().preemption_history.data();
  EXPECT_EQ(history.compare(0, 2, "R#"), 0) << history;
  EXPECT_NE(history.find("#N/A#"), std::string::npos) << history;
  EXPECT_TRUE(endsWith(history, "#PM#\n")) << history;
}

// The deadline is looked at after each step: a walk whose deadline has passed decides one
// step and leaves the rest for the next cycle.
TEST_F(BackfillCycleTest, AWalkPastItsDeadlineStopsAfterTheStepItDecided) {
  machines(1);
  begin();
  std::vector<cmStep*> waiting;
  for (int i = 1; i <= 3; ++i) {
    cmStep* s = waitingStep(("dl." + std::to_string(i) + ".0").c_str(), 2);
    waiting.push_back(s);
  }
  BTreeManager<cmStep, cmStep> path{step_compare};
  for (cmStep* s : waiting) path.enqueue(s, s);
  hard->cycle_time_limit = 1;
  struct {
    int64_t deadline;
    int decided;
  } rows[] = {{kNow - 1, 1}, {0, 3}, {kNow, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.deadline);
    for (cmStep* s : waiting) s->consideredTime = 0;
    int64_t deadline = r.deadline;
    hard->do_dispatching(path, deadline, nullptr);
    int decided = 0;
    for (cmStep* s : waiting) decided += s->consideredTime == kNow;
    EXPECT_EQ(decided, r.decided);
    hard->do_dispatching_post_process();
    begin();
  }
  for (cmStep* s : waiting) path.dequeue(s);
}

// A fast-path step arrives while a step is being decided: the decision gives the step up, the
// handler decides the fast-path step, then the step it cut short, within the same turn.
TEST_F(BackfillCycleTest, AFastPathInterruptServesTheNewStepAndThenTheInterruptedOne) {
  machines(1);
  begin();
  cmStep* slow = waitingStep("slow.1.0", 2);
  cmStep* fast = waitingStep("fast.1.0", 2);
  fast->step_flags |= cmStep::JUST_ARRIVED;
  lock();
  queues().enqueue_fastpath(fast);
  unlock();
  daemon->fastpath_arrived = 1;
  LogCapture log(D_NEGOTIATE);
  decide(slow);
  EXPECT_TRUE(log.contains("FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)"));
  EXPECT_EQ(slow->consideredTime, 0) << "given up";
  EXPECT_TRUE(hard->fastpath_interrupted_step);
  int index = 0;
  int64_t deadline = 0;
  lockCollection();
  hard->do_dispatching_process_interrupt(slow, index, deadline, nullptr);
  unlockCollection();
  EXPECT_TRUE(log.contains("FASTPATH: do_dispatching processing fastpath interrupt"));
  EXPECT_FALSE(fast->step_flags & cmStep::JUST_ARRIVED);
  EXPECT_EQ(fast->consideredTime, kNow) << "the fast-path step was decided";
  EXPECT_TRUE(endsWith(messages(fast), "Not enough resources for this step as top-dog.\n")) << messages(fast);
  EXPECT_EQ(slow->consideredTime, kNow) << "then the interrupted one again";
  EXPECT_FALSE(hard->fastpath_interrupted_step);
  EXPECT_TRUE(hard->fastpath_interrupts_allowed);
  EXPECT_EQ(daemon->fastpath_arrived.load(), 0);
  lock();
  queues().dequeue_fastpath(fast);
  unlock();
}

TEST_F(BackfillCycleTest, AnEqualReasonIsKeptOnceAtThePlaceOfTheFirst) {
  SchedulingReasons::clear();
  for (const char* r : {"a\n", "b\n", "a\n", "b\n", "c\n"}) SchedulingReasons::addReason(string(r));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
  EXPECT_STREQ(SchedulingReasons::joined().data(), "a\nb\nc\n");
  SchedulingReasons::clear();
  EXPECT_EQ(SchedulingReasons::has("a\n"), 0);
  SchedulingReasons::addReason(string("a\n"));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"a\n"})) << "the set was emptied with the list";
}

// --- The cycle's picture of the cluster ---

TEST_F(BackfillCycleTest, AFullMachineCountsNowhereAndOneSpaceIsLeft) {
  std::vector<cmMachine*> ms = machines(2);
  running("r.1.0", ms[0], kNow + 100);
  spacesAt({kNow, kNow + 50, kNow + 80});
  hard->initializeResources(kNow + 7, hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                            hard->number_of_domains, false, nullptr);
  EXPECT_EQ(virtual_spaces()->count, 1);
  EXPECT_EQ(virtual_spaces()->timeOf(0), kNow + 7);
  EXPECT_EQ(hard->free_initiator_machines, 1);
  EXPECT_EQ(hard->idle_machines.getReal(), 2) << "m2 and the job queue daemon's machine, which has no starter";
  ClassRec* small = ms[0]->find_runclass("small")->class_rec;
  EXPECT_EQ(small->num_node_avail.getReal(), 1) << "only the free machine has a slot";
  EXPECT_EQ(small->num_init_avail.getReal(), 1);
  EXPECT_EQ(small->top_dog_count, 0);
}

// --- The reservation pass ---

TEST_F(BackfillCycleTest, AnIdleReservationIsRemovedOrSharedByItsMode) {
  std::vector<cmMachine*> ms = machines(1);
  begin();
  struct Case {
    const char* name;
    int mode;
    bool runningStep;
    int state;
    bool freed;
  };
  const Case cases[] = {
      {"shared and remove on idle, nothing bound: removed", RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE, false,
       RESERVATION_CANCEL, true},
      {"shared, its steps all running: shared", RESERVATION_SHARED, true, RESERVATION_ACTIVE_SHARED, true},
      {"remove on idle with a running step: stays", RESERVATION_REMOVE_ON_IDLE, true, RESERVATION_ACTIVE, false},
      {"neither mode", 0, false, RESERVATION_ACTIVE, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rv." + std::to_string(++n);
    std::vector<cmStep*> bound;
    if (c.runningStep) bound.push_back(placed((id + ".0").c_str(), Step::RUNNING, {{ms[0]}}));
    Reservation* r = reservation((id + ".r").c_str(), c.mode, bound);
    int64_t deadline = 0;
    EXPECT_EQ(hard->do_dispatching_reservation(deadline), c.freed);
    EXPECT_EQ(r->state, c.state);
    string key = r->id;
    daemon->global_reservation_path.dequeue(&key);
    reservations_.pop_back();
  }
}

// --- The end of the cycle ---

TEST_F(BackfillCycleTest, AnImmediateStepThatDidNotStartIsNotRunWithItsMessageKept) {
  machines(1);
  begin();
  struct Case {
    const char* name;
    const char* before;
    bool arrived;
    const char* after;  // null: the default text
    int state;
  };
  const Case cases[] = {
      {"no message", "", false, nullptr, Step::NOT_RUN},
      {"its own message", "kept reason\n", false, "kept reason\n", Step::NOT_RUN},
      {"arrived during the cycle", "", true, "", Step::IDLE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmJob* j = job(("im." + std::to_string(++n)).c_str(), "alice");
    cmStep* s = step(j, ("im." + std::to_string(n) + ".0").c_str());
    s->flags |= cmStep::IMMEDIATE;
    s->setMessages(c.before);
    if (c.arrived) s->step_flags |= cmStep::JUST_ARRIVED;
    daemon->interactive_steps.insert(s);
    LogCapture log(D_ALWAYS);
    lock();
    hard->interactive_steps_post_process();
    unlock();
    EXPECT_EQ(s->state, c.state);
    const std::string text = c.after ? c.after
                                     : "Step " + std::string(s->id().data()) +
                                           " was not considered to be run in this scheduling cycle due to its "
                                           "relatively low priority or because there are not enough free resources.\n";
    EXPECT_EQ(messages(s), text);
    EXPECT_EQ(log.contains("Sent JobNotRunCommand to schedd on localhost for immediate step"), !c.arrived);
    EXPECT_EQ(daemon->interactive_steps.size(), c.arrived ? 1 : 0) << "an arrived step waits for the next cycle";
    daemon->interactive_steps.clear();
  }
}

TEST_F(BackfillCycleTest, TheCycleNumberReturnsToZeroInsteadOfOverflowing) {
  machines(1);
  hard->cycle_number = INT_MAX;
  LogCapture log(D_ALWAYS);
  hard->do_dispatching();
  EXPECT_EQ(hard->cycle_number, 0);
  EXPECT_TRUE(log.contains("Cycle 2147483647 End."));
  hard->do_dispatching();
  EXPECT_EQ(hard->cycle_number, 1);
  EXPECT_EQ(Thread::hasControl(), 0) << "a cycle entered without the execution lock leaves without it";
  Thread::gainControl();
  hard->do_dispatching();
  EXPECT_EQ(Thread::hasControl(), 1) << "and one entered with it keeps it";
  Thread::loseControl();
}

}  // namespace
