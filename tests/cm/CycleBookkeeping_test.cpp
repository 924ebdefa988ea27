// What the backfill cycle keeps on its steps and how it begins and ends: the query messages,
// considered-at times and quota bits of single and coscheduled steps, the cycle's time limit,
// the top-dog reports; the just-arrived marks, the cycle positions and the leader of a
// coscheduled group; the preemption candidates; the post-processing that carries top dogs
// from cycle to cycle and leaves one virtual space.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm/queues/StepQueues.h"
#include "lib/model/Reservation.h"
#include "lib/model/StepScheduleResult.h"
#include "tests/cm/PlacementFixture.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"

namespace {

using zqtest::PlacementFixture;

// Each helper that queues a step or enters a reservation also records it in a list below, and
// TearDown uses these lists to undo exactly what the test entered.
class CycleBookkeepingTest : public PlacementFixture {
 protected:
  // Steps leave their queues and reservations leave the path before the base fixture tears down,
  // because until then those shared structures still refer to objects of this test. The queue
  // changes are made under the lock, as in the helpers.
  void TearDown() override {
    lock();
    for (cmStep* s : globalWait_) queues().dequeue_globalwait(s);
    for (cmStep* s : preempted_) queues().dequeue_systempreempted(s);
    for (cmStep* s : fastpath_) queues().dequeue_fastpath(s);
    unlock();
    for (const std::string& id : reservations_) {
      string k = id.c_str();
      daemon->global_reservation_path.dequeue(&k);
    }
    PlacementFixture::TearDown();
  }
  // Takes the lock itself, so a caller must not count on holding it across the call. The step is
  // handed back so that creating and queueing fit in one expression.
  cmStep* waiting(cmStep* s) {
    lock();
    queues().enqueue_globalwait(s);
    unlock();
    globalWait_.push_back(s);
    return s;
  }
  cmStep* preempted(cmStep* s) {
    lock();
    queues().enqueue_systempreempted(s);
    unlock();
    preempted_.push_back(s);
    return s;
  }
  cmStep* fast(cmStep* s) {
    lock();
    queues().enqueue_fastpath(s);
    unlock();
    fastpath_.push_back(s);
    return s;
  }
  // Binds the steps by id, not by pointer, so the steps need no change themselves. The bound order
  // is the order of the vector, which the position test relies on.
  void activeReservation(const char* id, std::vector<cmStep*> bound) {
    auto* r = new cmReservation;
    r->id = id;
    r->state = RESERVATION_ACTIVE;
    for (cmStep* s : bound) r->boundSteps.insert(s->id());
    string key = r->id;
    daemon->global_reservation_path.enqueue(r, &key);
    reservations_.push_back(id);
  }
  // A step's references, read without changing them.
  static int refs(cmStep* s) {
    // get_ref answers the count with the probe included, hence the minus one; the probe is given
    // back at once, so two readings can be compared.
    const int n = s->get_ref("probe") - 1;
    s->rel_ref("probe");
    return n;
  }
  std::vector<cmStep*> globalWait_, preempted_, fastpath_;
  std::vector<std::string> reservations_;
};

// --- Query messages, considered-at times, quota bits ---

TEST_F(CycleBookkeepingTest, QueryMessagesAppendOrReplaceOnEveryStepOfAGroup) {
  cmStep* single = idle("m1.1.0");
  // The last argument chooses the mode: false appends to the text already there, true replaces it.
  // After two appends both lines stand; the replacing call leaves its own line only.
  hard->setQueryMessage(single, "first line\n", false);
  hard->setQueryMessage(single, "second line\n", false);
  EXPECT_STREQ(single->getMessages().data(), "first line\nsecond line\n");
  hard->setQueryMessage(single, "second line\n", true);
  EXPECT_STREQ(single->getMessages().data(), "second line\n");

  cmJob* j = job("cj", "alice");
  std::vector<cmStep*> group;
  for (const char* id : {"cj.1", "cj.2", "cj.3"}) group.push_back(idle(id, "small", {{}}, j, true));
  // The call goes to the middle step on purpose: message and considered-at time must reach the
  // steps before and after it, whichever member of the group is named.
  hard->setQueryMessage(group[1], "why not\n", true);
  hard->setConsideredAt(group[1], 1234);
  for (cmStep* s : group) {
    EXPECT_STREQ(s->getMessages().data(), "why not\n") << s->id().data();
    EXPECT_EQ(s->consideredTime, 1234) << s->id().data();
  }
  group[0]->sched_messages = "own reasons of 1\n";
  group[2]->sched_messages = "own reasons of 3\n";
  // Unlike setQueryMessage, this gives each step its own sched_messages instead of one shared
  // text. The second step has none, so its earlier "why not" is replaced by an empty text.
  hard->addStaticReasons(group[1]);
  EXPECT_STREQ(group[0]->getMessages().data(), "own reasons of 1\n");
  EXPECT_STREQ(group[1]->getMessages().data(), "");
  EXPECT_STREQ(group[2]->getMessages().data(), "own reasons of 3\n");
}

TEST_F(CycleBookkeepingTest, ClearingTheQueryDataTakesOnlyTheQuotaBits) {
  cmStep* s = idle("m1.1.0");
  const int quota = 0x100 | 0x200 | 0x400 | 0x800 | 0x2000 | 0x04000000 | 0x08000000 | 0x10000000;
  // The bits that must survive include the sign bit, written unsigned and then cast because it
  // does not fit a positive int, and 0x02000000, the direct neighbour of a quota bit, so a mask
  // one bit too wide would fail here.
  const int kept = static_cast<int>(0x80000000u) | 0x02000000 | 0x1;
  s->flags = quota | kept;
  hard->clearQueryData(s);
  EXPECT_EQ(s->flags, kept);
}

// The first argument is the deadline as a point in time, with 0 for no deadline. The comparison is
// strict: a deadline of kNow still lets the cycle go on, kNow - 1 ends it. The configured 30 shows
// up only in the logged text.
TEST_F(CycleBookkeepingTest, TheCycleTimeLimitIsPassedOnlyAfterItsSecond) {
  hard->cycle_time_limit = 30;
  LogCapture log(D_ALWAYS);
  EXPECT_FALSE(hard->do_dispatching_time_is_up(0, "global wait")) << "no limit";
  EXPECT_FALSE(hard->do_dispatching_time_is_up(kNow, "global wait")) << "the deadline's own second";
  EXPECT_TRUE(hard->do_dispatching_time_is_up(kNow - 1, "global wait"));
  EXPECT_TRUE(log.contains("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 30, ending this dispatching cycle without "
                           "examining steps in the global wait queue."));
}

TEST_F(CycleBookkeepingTest, TheAttemptsScheduleResultMovesIntoTheStep) {
  cmStep* s = idle("m1.1.0");
  // The order matters: the result is set up for the step first, then the code is stored without
  // naming a step, and only the post-schedule call puts it on the step itself.
  StepScheduleResult::setupScheduleResult(s);
  StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s\n", "machines");
  hard->do_dispatching_post_schedule_step(s);
  ASSERT_NE(s->scheduleResult, nullptr);
  EXPECT_EQ(s->scheduleResult->globalCode, 714);
}

// --- Top-dog data and reports ---

TEST_F(CycleBookkeepingTest, TopDogReportsCompareWithTheLastCycle) {
  cmStep* s = idle("m1.1.0");
  TopDog dog(s, 1000, kNow);
  char when[NLS_TIME_BUF];
  struct Report {
    int64_t before;  // the reserved start recorded; -1: none recorded
    int64_t start;
    std::string line;
  };
  const std::vector<Report> reports = {
      {-1, 1000, "TD: Step m1.1.0 is a new top dog. Start time is "},
      {1000, 1000, "TD: Step m1.1.0 remains a top dog, no change in start time. Start time is "},
      {1000, 940, "TD: Step m1.1.0 remains a top dog, start time decreased by 60 seconds. Start time is "},
      {940, 1000, "TD: Step m1.1.0 remains a top dog, start time increased by 60 seconds. Start time is "},
  };
  for (const Report& r : reports) {
    SCOPED_TRACE(r.line);
    if (r.before < 0) {
      s->clearTopDogData();
    } else {
      // The same object plays both cycles: its old start is recorded on the step, then it is moved
      // to the new start. With 1000 recorded and 940 set, the report finds a decrease of 60
      // seconds.
      dog.setStartTime(r.before);
      s->setTopDogData(&dog);
    }
    dog.setStartTime(r.start);
    LogCapture log(D_NEGOTIATE);
    Hard::printTopDogData(&dog);
    // The expected time text comes from the same function as the report's, so the check does not
    // depend on the time zone of the host.
    EXPECT_TRUE(log.contains(r.line + CTime_r(when, r.start))) << CTime_r(when, r.start);
  }
  dog.persistent = 1;
  // The loop's last report left the start at 1000, which is the value expected on the step below.
  // The dog is a local of this test, so the step's pointer to it has to be cleared before the test
  // ends.
  Hard::setTopDogData(&dog);
  EXPECT_EQ(s->top_dog_mark, 1);
  EXPECT_EQ(s->top_dog, &dog) << "a persistent top dog is kept on the step";
  EXPECT_EQ(s->dispatchPart.view().topDogStartTime, 1000);
  Hard::clearTopDogData(&dog);
  EXPECT_EQ(s->top_dog_mark, 0);
  EXPECT_EQ(s->top_dog, nullptr);
  EXPECT_EQ(s->dispatchPart.view().topDogStartTime, 0);
}

TEST_F(CycleBookkeepingTest, TheCtimeTextIsMadeWithoutASharedBuffer) {
  char buf[NLS_TIME_BUF];
  // Copied into a string because the next call reuses buf. The 25 characters are the 24 of the
  // ctime form plus the newline.
  const std::string text = CTime_r(buf, 0);
  EXPECT_EQ(text.size(), 25u) << text;
  EXPECT_EQ(text.back(), '\n');
  // A time whose year cannot be represented is answered as the plain decimal number, still with
  // the newline, instead of a null or an empty text.
  EXPECT_STREQ(CTime_r(buf, INT64_MAX), "9223372036854775807\n") << "a time past the calendar";
}

// --- The cycle's first steps ---

TEST_F(CycleBookkeepingTest, PositionsRunOverPreemptedReservedAndWaitingSteps) {
  cmStep* p1 = preempted(idle("m1.1.0", "small", {{}}, nullptr, false, Step::PREEMPTED));
  cmStep* p2 = preempted(idle("m1.2.0", "small", {{}}, nullptr, false, Step::PREEMPTED));
  std::vector<cmStep*> bound;
  for (const char* id : {"m1.3.0", "m1.4.0", "m1.5.0"}) bound.push_back(idle(id));
  activeReservation("m1.1.r", bound);
  cmStep* w1 = waiting(idle("m1.6.0"));
  cmStep* w2 = waiting(idle("m1.7.0"));
  // A fast-path step gets no position check here; it takes part only to show that the just-arrived
  // mark is cleared on that queue too.
  cmStep* arrived = fast(idle("m1.8.0"));
  for (cmStep* s : {p1, p2, bound[0], bound[1], bound[2], w1, w2, arrived}) s->step_flags |= cmStep::JUST_ARRIVED;
  hard->initializeStepQueuePositions();
  std::vector<int> positions;
  for (cmStep* s : {p1, p2, bound[0], bound[1], bound[2], w1, w2}) positions.push_back(s->queue_position);
  // Within the preempted and the waiting steps the order is left open, so these two ranges are
  // sorted before comparing. Indexes 2 to 4, the reservation's steps, stay unsorted: they must be
  // numbered in the order they were bound.
  std::sort(positions.begin(), positions.begin() + 2);
  std::sort(positions.begin() + 5, positions.end());
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  hard->initializeStepJustArrived();
  for (cmStep* s : {p1, p2, bound[0], bound[1], bound[2], w1, w2, arrived})
    EXPECT_EQ(s->step_flags & cmStep::JUST_ARRIVED, 0) << s->id().data();
}

TEST_F(CycleBookkeepingTest, TheFirstStepOfAGroupTheWalkMeetsLeadsIt) {
  cmJob* j = job("cj", "alice");
  cmStep* lead = waiting(idle("cj.1", "small", {{}}, j, true));
  // Made but never put in the global wait queue, which is what keeps the group from being led by
  // cj.1.
  cmStep* away = idle("cj.2", "small", {{}}, j, true);
  auto& queue = queues().globalWaitQueue();
  EXPECT_FALSE(hard->isStepPrimaryCoSchedule(lead, queue));
  const std::string line = "Step cj.1 cannot be scheduled because coschedule step cj.2(state Idle) is not in the same queue.\n";
  EXPECT_STREQ(lead->getMessages().data(), line.c_str());
  EXPECT_STREQ(away->getMessages().data(), line.c_str());
  EXPECT_EQ(lead->consideredTime, kNow);
  // The other member is marked as follower even though the group was refused, so the walk does not
  // judge the same group a second time through it.
  EXPECT_EQ(away->coschedule_follower, 1);
  EXPECT_FALSE(hard->isStepPrimaryCoSchedule(away, queue)) << "a follower is passed over";

  struct Other {
    int state;
    int inCollection;
    std::string line;  // "" none
  };
  const std::vector<Other> others = {
      {Step::RUNNING, 0, "Step dj.1 cannot be scheduled because coschedule step dj.2(state Running) is not in Idle or Preempted state.\n"},
      {Step::IDLE, 1, "Step dj.1 cannot be scheduled because coschedule step dj.2(state Idle) is waiting to be started.\n"},
      {Step::IDLE, 0, ""},
  };
  int k = 0;
  for (const Other& o : others) {
    SCOPED_TRACE(o.line);
    // A new job for each case, since the follower mark set on the second step would otherwise
    // carry over into the next case.
    const std::string jid = "dj" + std::to_string(++k);
    cmJob* d = job(jid.c_str(), "alice");
    cmStep* a = waiting(idle((jid + ".1").c_str(), "small", {{}}, d, true));
    cmStep* b = waiting(idle((jid + ".2").c_str(), "small", {{}}, d, true));
    b->state = o.state;
    b->in_start_collection = o.inCollection;
    std::string want = o.line;
    // The table's ids are placeholders: "dj.1" becomes "dj1.1" in the first case. That makes the
    // text one character longer, so the second find has to run after the first replacement, an
    // order C++17 guarantees for chained calls.
    if (!want.empty()) want.replace(want.find("dj.1"), 4, jid + ".1").replace(want.find("dj.2"), 4, jid + ".2");
    EXPECT_EQ(hard->isStepPrimaryCoSchedule(a, queue), want.empty());
    EXPECT_STREQ(a->getMessages().data(), want.c_str());
    EXPECT_EQ(b->coschedule_follower, 1);
    // The step stays in the global wait queue until TearDown, so it gets back the state it was
    // queued with.
    b->state = Step::IDLE;
    b->in_start_collection = 0;
  }
}

TEST_F(CycleBookkeepingTest, PreemptionCandidatesAreTheStepsALaterStepMayPreempt) {
  // A class rule: small steps before the urgent one are marked, those after it are not.
  std::vector<cmStep*> order;
  // Queued as preempted, it still counts as standing before the urgent step, ahead of the waiting
  // ones. The urgent step in fourth place marks the three before it, but neither itself nor a.5.0.
  order.push_back(preempted(idle("a.1.0", "small", {{}}, nullptr, false, Step::PREEMPTED)));
  for (const char* id : {"a.2.0", "a.3.0"}) order.push_back(waiting(idle(id)));
  order.push_back(waiting(idle("a.4.0", "urgent")));
  order.push_back(waiting(idle("a.5.0")));
  hard->initializeStepPreemptDependencies();
  std::vector<int> marks;
  for (cmStep* s : order) marks.push_back(s->preempt_candidate);
  EXPECT_EQ(marks, (std::vector<int>{1, 1, 1, 0, 0}));
}

TEST_F(CycleBookkeepingTest, AnAvodaduresRuleAtPositionFiveMarksEveryStepBeforeIt) {
  std::vector<cmStep*> order;
  order.push_back(waiting(idle("b.1.0")));
  cmStep* staging = waiting(idle("b.2.0"));
  // A data-staging step and, below, a scale-across step are placed before the deciding one to show
  // that neither kind is left out of the marking.
  staging->stepVars().flags |= StepVars::DSTG_IN;
  cmStep* across = waiting(idle("b.3.0"));
  across->stepVars().flags |= StepVars::SCALE_ACROSS;
  order.push_back(staging);
  order.push_back(across);
  cmStep* stray = waiting(idle("b.4.0", "stray"));
  // Its rule names a class without a record (no stanza, no default one): it preempts nothing.
  ASSERT_NE(stray->class_rec->preempt_rule, nullptr);
  // The null entry stands in a rule the walk does read, so it must be skipped there without being
  // followed.
  stray->class_rec->preempt_rule->classes[0] = nullptr;
  order.push_back(stray);
  order.push_back(waiting(idle("b.5.0", "boss")));
  order.push_back(waiting(idle("b.6.0")));
  // 7 is neither result, so the zeros at the end prove that the call writes the field for unmarked
  // steps as well, not just sets it on candidates.
  for (cmStep* s : order) s->preempt_candidate = 7;
  hard->initializeStepPreemptDependencies();
  std::vector<int> marks;
  for (cmStep* s : order) marks.push_back(s->preempt_candidate);
  EXPECT_EQ(marks, (std::vector<int>{1, 1, 1, 1, 0, 0}));
}

// --- The cycle's last step ---

TEST_F(CycleBookkeepingTest, PostProcessingLeavesOneVirtualSpace) {
  spacesAt({kNow, 1100, 1200});
  hard->do_dispatching_post_process();
  EXPECT_EQ(virtual_spaces()->count, 1);
  EXPECT_EQ(virtual_spaces()->current, 0);
  EXPECT_EQ(virtual_spaces()->last, 0);
  VirtualSpaceTable* vs = virtual_spaces();
  // Slots and count are emptied together because the table keeps both; post-processing has to
  // create a space then, not merely cut the table down to one.
  vs->slots.clear();
  vs->count = 0;
  hard->do_dispatching_post_process();
  EXPECT_EQ(vs->count, 1) << "also when none was left";
  EXPECT_EQ(vs->slots.size(), 1);
}

// An occurrence's alternate outlives the cycle, out of the time line that ends with it.
TEST_F(CycleBookkeepingTest, PostProcessingKeepsOnlyTheAlternatesOutOfTheTimeLine) {
  cmMachine* m = exec("m1");
  auto* r = new cmReservation;
  r->id = "m1.1.r";
  // The test holds its own reference, so the reservation outlives the allocations that
  // post-processing removes and is let go only after the checks.
  r->get_ref("test");
  auto* alternate = new ReservationAllocation(r, {m});
  alternate->alternate = 1;
  alternate->virtual_space = 1;
  auto* placedByCycle = new ReservationAllocation(r, {m});
  cmStep* s = idle("m1.1.0");
  auto* window = new SchedWindowAllocation(s, 1100, 1200);
  daemon->resource_allocation_list = {alternate, placedByCycle, window};
  hard->do_dispatching_post_process();
  EXPECT_EQ(daemon->resource_allocation_list, (std::vector<ResourceAllocation*>{alternate}));
  // The space numbers end with the cycle, so a kept allocation may not go on naming space 1; -1
  // says it stands in none.
  EXPECT_EQ(alternate->virtual_space, -1);
  r->rel_ref("test");
}

TEST_F(CycleBookkeepingTest, TopDogsGoFromCycleToCycleAndLeaveNothingBehind) {
  cmStep* fresh = idle("t.1.0");
  cmStep* kept = idle("t.2.0");
  cmStep* ended = idle("t.3.0");
  cmStep* stale = idle("t.4.0");
  cmStep* later = idle("t.5.0");
  const std::vector<cmStep*> steps{fresh, kept, ended, stale, later};
  std::vector<int> before;
  // Taken before any top dog exists. Every later path, whether dropped, restored or ended, must
  // bring each step back to this count.
  for (cmStep* s : steps) before.push_back(refs(s));
  // Enters the dog directly into the resource list, in place of a scheduling decision. From then
  // on the cycle's processing disposes of it, so the test deletes none.
  auto dogOf = [&](cmStep* s, int64_t start, bool persistent) {
    auto* dog = new TopDog(s, start, kNow);
    dog->persistent = persistent ? 1 : 0;
    daemon->resource_allocation_list.push_back(dog);
    return dog;
  };
  // Cycle 1: a new top dog and three persistent ones.
  dogOf(fresh, 1100, false);
  TopDog* keptDog = dogOf(kept, 5000, true);
  dogOf(ended, 5000, true);
  dogOf(stale, 1005, true);
  {
    // Each capture lives in its own block, so a line logged in one cycle cannot satisfy a check on
    // another.
    LogCapture log(D_NEGOTIATE);
    hard->do_dispatching_post_process();
    EXPECT_TRUE(log.contains("TD: Step t.1.0 is a new top dog."));
    EXPECT_TRUE(log.contains("TD: TopDog t.2.0 will persist across dispatch cycles"));
  }
  // The three persistent dogs are carried over, while the former list also holds the new one: it
  // names all four top dogs of the cycle, for comparison in the next.
  EXPECT_EQ(daemon->persistent_top_dogs.size(), 3u);
  EXPECT_EQ(daemon->former_top_dogs.size(), 4u);
  EXPECT_EQ(keptDog->virtual_space, -1);
  EXPECT_EQ(kept->top_dog_mark, 1);

  // Cycle 2, 10 s later: the stale top dog's start passed and cannot move; one step ended;
  // a new top dog.
  ended->state = Step::COMPLETED;
  clock_.advance(10 * 1000);
  // The clock counts in milliseconds, the space in seconds. Both must move by the same 10 seconds,
  // or the remaining space would still start at the old time and the start of 1005 would not have
  // passed.
  virtual_spaces()->setTime(0, kNow + 10);
  hard->initializePersistentTopDogs();
  EXPECT_EQ(daemon->former_top_dogs.size(), 3u) << "the unrestored top dog left the former list with its end";
  dogOf(later, 1200, false);
  {
    LogCapture log(D_NEGOTIATE);
    hard->do_dispatching_post_process();
    // t.1.0 was not persistent and is not entered again in this cycle, so it is found in the
    // former list only.
    EXPECT_TRUE(log.contains("TD: Step t.1.0 is no longer a top dog."));
    EXPECT_TRUE(log.contains("TD: Step t.2.0 remains a top dog, no change in start time."));
  }
  EXPECT_EQ(daemon->persistent_top_dogs, (std::vector<TopDog*>{keptDog})) << "the ended step's top dog is not carried";
  // The two are the kept top dog and t.5.0, the one entered in this cycle.
  EXPECT_EQ(daemon->former_top_dogs.size(), 2u);

  // Cycle 3: the kept top dog is restored and let go.
  hard->initializePersistentTopDogs();
  // Persistence is withdrawn between the restore and the post-processing, so the dog takes part in
  // this cycle but is not carried on. It is on no list afterwards and must not be read again.
  keptDog->persistent = 0;
  hard->do_dispatching_post_process();
  EXPECT_TRUE(daemon->persistent_top_dogs.empty());
  EXPECT_TRUE(daemon->former_top_dogs.empty());
  EXPECT_TRUE(daemon->resource_allocation_list.empty());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(refs(steps[i]), before[i]) << steps[i]->id().data();
    EXPECT_EQ(steps[i]->top_dog, nullptr) << steps[i]->id().data();
  }
}

TEST_F(CycleBookkeepingTest, ACoscheduledGroupCountsAsOneTopDog) {
  cmJob* j = job("cj", "alice");
  cmStep* lead = idle("cj.1", "small", {{}}, j, true);
  cmStep* follower = idle("cj.2", "small", {{}}, j, true);
  // Set by hand because the walk that normally marks followers does not run here. Counting skips
  // marked steps, so three top dogs give 2: the group's leader and the single step.
  follower->coschedule_follower = 1;
  cmStep* single = idle("m1.1.0");
  for (cmStep* s : {lead, follower, single}) daemon->resource_allocation_list.push_back(new TopDog(s, 1100, kNow));
  LogCapture log(D_NEGOTIATE);
  hard->do_dispatching_post_process();
  EXPECT_TRUE(log.contains("TD: cm::thecm->countOfTopDogs() = 2."));
  for (cmStep* s : {lead, follower, single}) {
    EXPECT_TRUE(log.contains("TD: Step " + std::string(s->id().data()) + " is a new top dog.")) << s->id().data();
    EXPECT_EQ(s->top_dog_mark, 1) << "every step of the group reads as a top dog";
  }
}

}  // namespace
