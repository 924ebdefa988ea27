// The cycle's availability space: the time line it builds from the steps, the start
// collection, the allocations and the reservations; moving the current virtual space along it;
// the search's solution; and the top dogs that enter and leave it, persist into the next
// cycle and bound the search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/sched/Accumulator.h"
#include "cm/sched/ResourceUpdatingContainer.h"
#include "lib/model/Reservation.h"
#include "tests/cm/TimelineFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using T = PreemptResourcesTracker;

class AvailabilitySpaceTest : public zqtest::TimelineFixture {
 protected:
  ClusterAvailabilityVSpace* space() {
    lockCollection();
    ClusterAvailabilityVSpace* s = daemon->getClusterAvailabilityVSpace();
    unlockCollection();
    return s;
  }
  static std::vector<std::string> names(ClusterAvailabilitySpace& s) {
    std::vector<std::string> out;
    for (int k = 0; k < s.count(); ++k) out.push_back(s.container(k)->name().data());
    return out;
  }
  // The top-dog space V1 at now with V0's counts, and a top dog of idle from start in a space
  // of its own (V2), its use taken there; V1 is the current space again.
  TopDog* topDogInItsSpace(cmStep* idle, int64_t start) {
    spacesAt({kNow});
    lockCollection();
    EXPECT_EQ(hard->addVirtualSpace(kNow), 1);
    auto* dog = new TopDog(idle, start, kNow);
    const int k = hard->addVirtualSpace(start);
    EXPECT_EQ(k, 2);
    dog->virtual_space = k;
    dog->recordUsage();
    setSpaceWindow(k, k);
    setSpaceWindow(k, hard->computeLastInterferingVirtualSpace(idle));
    T::decreaseVirtualResourcesWithLockingBy(idle, TERMINATE);
    setSpaceWindow(1, 1);
    unlockCollection();
    return dog;
  }
  Reservation* reservation(const char* id, int state, int64_t start, int64_t duration, const char* machine) {
    auto* r = new cmReservation;
    r->id = id;
    r->state = state;
    r->startTime = start;
    r->duration = duration;
    r->machines.insert(machine);
    string key = r->id;
    daemon->global_reservation_path.enqueue(r, &key);
    return r;
  }
};

TEST_F(AvailabilitySpaceTest, TheTimeLineHoldsWhatGivesResourcesBackInTheOrderItDoes) {
  cmMachine* m = exec("m1");
  cmStep* late = placed("m1.1.0", Step::RUNNING, {{m}});
  late->expected_end_time = 1500;
  cmStep* overdue = placed("m1.2.0", Step::RUNNING, {{m}});
  overdue->expected_end_time = 900;
  cmStep* noMachines = placed("m1.3.0", Step::RUNNING, {{}});
  cmStep* released = placed("m1.4.0", Step::PREEMPTED, {{m}});
  released->preempt_released = 1;
  placed("m1.5.0", Step::IDLE, {{m}});
  cmStep* starting = placed("m1.6.0", Step::IDLE, {{m}});
  cmStep* removed = placed("m1.7.0", Step::REMOVE_PENDING, {{m}});
  removed->expected_end_time = 1600;
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  StartingPos pos = c->insertStartingCMStepContainer(new StartingCMStepContainer(c, starting, TERMINATE, kNow));
  cmStep* planned = placed("m1.8.0", Step::IDLE, {{m}});
  auto* dog = new TopDog(planned, 1200, kNow);  // ends at 1305
  daemon->resource_allocation_list.push_back(dog);
  reservation("m1.1.r", RESERVATION_SETUP, 1700, 100, "m1");
  reservation("m1.2.r", RESERVATION_ACTIVE, 900, 50, "m1");
  reservation("m1.3.r", RESERVATION_WAITING, 2000, 10, "m1");
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  ClusterAvailabilityVSpace* s = space();
  // A waiting reservation holds nothing yet: it enters the plan for the windows of the steps
  // searched.
  EXPECT_EQ(names(*s), (std::vector<std::string>{"m1.2.r", "m1.2.0", "m1.6.0", "m1.8.0", "m1.1.0", "m1.7.0",
                                                 "m1.1.r"}));
  EXPECT_EQ(s->container(1)->getExpectedEndTime(), kNow + 1) << "an overdue step ends just after now";
  EXPECT_TRUE(log.contains("BF PR: expected_end_time for terminating job step m1.2.0, 905, is earlier than now, 1000."));
  EXPECT_TRUE(log.contains("BF PR: CAS skip step m1.3.0 in state Running that doesn't hold any resource."));
  EXPECT_EQ(s->container(4)->getExpectedEndTime(), 1505);
  EXPECT_EQ(s->container(2)->getExpectedEndTime(), kNow + 105) << "a starting step ends its wall clock from now";
  EXPECT_EQ(s->total_running_steps, 7);
  // Those that begin after now are the consumers.
  EXPECT_EQ(s->consumers.size(), 2u);
  EXPECT_EQ(s->findCMStepContainer(late), 4);
  EXPECT_EQ(s->findCMStepContainer(released), -1);
  EXPECT_EQ(s->findStartingCMStepContainer(starting), 2);
  EXPECT_EQ(s->findTopDogContainer(dog), 3);
  Reservation key;
  key.id = "m1.1.r";
  key.startTime = 1700;
  EXPECT_EQ(s->findCMReservationContainer(&key), 6);
  key.startTime = 1701;
  EXPECT_EQ(s->findCMReservationContainer(&key), -1);
  EXPECT_EQ(s->computeIndexAtTime(1305), 3);
  EXPECT_EQ(s->computeIndexAtTime(900), -1);
  EXPECT_EQ(s->nextInterference(s->iter(0), 100, 1400), 3) << "the first whose end plus 100 passes 1400";
  EXPECT_EQ(s->nextInterference(s->iter(0), 0, 5000), s->count());
  (void)noMachines;
  lockCollection();
  daemon->deleteClusterAvailabilityVSpace();
  c->removeStartingCMStep(*pos, pos);
  unlockCollection();
  for (const char* id : {"m1.1.r", "m1.2.r", "m1.3.r"}) {
    string k = id;
    daemon->global_reservation_path.dequeue(&k);
  }
}

TEST_F(AvailabilitySpaceTest, ContainersJoinAfterTheirEqualsAndConsumersBeginAfterNow) {
  cmMachine* m = exec("m1");
  cmStep* a = placed("m1.1.0", Step::RUNNING, {{m}});
  ClusterAvailabilityVSpace* s = space();
  ASSERT_EQ(s->count(), 1);
  s->addResourceContainer(new ResourceUpdatingCMStepContainer(a, kNow, 1105, TERMINATE));
  auto* later = new ResourceUpdatingCMStepContainer(a, 1050, 1105, TERMINATE);
  s->addResourceContainer(later);
  s->addResourceContainer(new ResourceUpdatingCMStepContainer(a, kNow, 1000, TERMINATE));
  EXPECT_EQ(s->container(3), later) << "after the containers with the same end";
  EXPECT_EQ(s->container(0)->getExpectedEndTime(), 1000);
  EXPECT_EQ(s->consumers, (std::vector<ResourceUpdatingContainer*>{later}));
  EXPECT_EQ(s->removeResourceContainer(3), 1);
  EXPECT_TRUE(s->consumers.empty());
  EXPECT_EQ(s->removeResourceContainer(3), 0);
  EXPECT_EQ(s->removeResourceContainer(-1), 0);
  EXPECT_EQ(s->count(), 3);
}

TEST_F(AvailabilitySpaceTest, MovingTheCurrentSpaceCarriesEveryReleaseAndClaimAndComesBackWhole) {
  cmMachine* m = exec("m1");
  cmStep* first = placed("m1.1.0", Step::RUNNING, {{m}});
  first->expected_end_time = 1100;  // on the time line until 1105
  cmStep* second = placed("m1.2.0", Step::RUNNING, {{m}});
  second->expected_end_time = 1200;  // until 1205
  cmStep* idle = placed("m1.3.0", Step::IDLE, {{m}});
  m->steps_running.setReal(2);
  // A top dog of the idle step from 1150 (ending 1255).
  TopDog* dog = topDogInItsSpace(idle, 1150);
  ClusterAvailabilityVSpace* s = daemon->findClusterAvailabilityVSpace();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(names(*s), (std::vector<std::string>{"m1.1.0", "m1.2.0", "m1.3.0"}));
  // The top dog's space at 1150: the first step gone, the top dog there.
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{2, 2, 2, 2}));

  struct {
    int index;
    int64_t time;     // the current space's time after the move
    int number;       // and its number
    int steps;        // m's running steps there
  } moves[] = {
      {0, 1105, 1, 1},   // the first step's end: given back
      {1, 1205, 2, 1},   // past the top dog's start: the second given back, the top dog taken
      {2, 1255, 2, 0},   // the top dog's end
      {0, 1105, 1, 1},   // back past the top dog's start
      {-1, kNow, 1, 2},  // back to now: everything as it was
  };
  for (const auto& mv : moves) {
    SCOPED_TRACE(mv.index);
    s->setCurrentIndex(s->iter(mv.index));
    EXPECT_EQ(virtual_spaces()->current, mv.number);
    EXPECT_EQ(virtual_spaces()->timeOf(mv.number), mv.time);
    EXPECT_EQ(m->steps_running.getVirtual(mv.number), mv.steps);
    EXPECT_EQ(m->steps_running.getVirtual(0), 2) << "V0 never moves";
    EXPECT_EQ(s->current_index, mv.index);
  }
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(dog->virtual_space, 2);
}

// A run of a seconds from a container's end interferes with an allocation that begins at b
// only when it would still run after b: one that ends exactly at b does not.
TEST_F(AvailabilitySpaceTest, ARunThatEndsExactlyWhereTheNextAllocationBeginsDoesNotInterfere) {
  cmMachine* m = exec("m1");
  for (int i = 1; i <= 3; ++i)
    placed(("m1." + std::to_string(i) + ".0").c_str(), Step::RUNNING, {{m}})->expected_end_time = 1000 + 100 * i;
  ClusterAvailabilityVSpace* s = space();
  ASSERT_EQ(s->count(), 3);  // ending 1105, 1205, 1305
  struct {
    int from;
    int64_t run, next;
    int index;
  } rows[] = {
      {0, 100, 1304, 1},  // 1205 + 100 passes 1304
      {0, 100, 1305, 2},  // 1205 + 100 is 1305: no interference; 1305 + 100 is
      {0, 100, 1306, 2},
      {2, 0, 1305, 3},    // the last ends at 1305 exactly: none
      {2, 0, 1304, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " " + std::to_string(r.run) + " " + std::to_string(r.next));
    EXPECT_EQ(s->nextInterference(s->iter(r.from), r.run, r.next), r.index);
  }
}

// The current index names the containers whose releases the current space holds: removing
// the container at the index (or below it) leaves it on the one before, so that moving back
// takes again only what was given back and is still on the time line.
TEST_F(AvailabilitySpaceTest, RemovingTheContainerAtTheCurrentIndexLeavesTheIndexOnTheOneBefore) {
  cmMachine* m = exec("m1");
  for (int i = 1; i <= 3; ++i)
    placed(("m1." + std::to_string(i) + ".0").c_str(), Step::RUNNING, {{m}})->expected_end_time = 1000 + 100 * i;
  m->steps_running.setReal(3);
  spacesAt({kNow});
  lockCollection();
  ASSERT_EQ(hard->addVirtualSpace(kNow), 1);
  unlockCollection();
  setSpaceWindow(1, 1);
  ClusterAvailabilityVSpace* s = daemon->findClusterAvailabilityVSpace();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->count(), 3);
  s->setCurrentIndex(s->iter(1));  // at 1205: two given back
  ASSERT_EQ(m->steps_running.getVirtual(1), 1);
  ASSERT_EQ(s->removeResourceContainer(1), 1);
  EXPECT_EQ(s->current_index, 0);
  EXPECT_EQ(names(*s), (std::vector<std::string>{"m1.1.0", "m1.3.0"}));
  // Back to now: the first step is taken again; the removed one stays given back.
  s->setCurrentIndex(s->iter(-1));
  EXPECT_EQ(m->steps_running.getVirtual(1), 2);

  // The index against each place of a removal, on a fresh time line of three.
  struct {
    int current, removed, after;
  } rows[] = {{1, 2, 1}, {1, 1, 0}, {1, 0, 0}, {0, 0, -1}, {-1, 0, -1}, {2, 2, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.current) + " " + std::to_string(r.removed));
    lockCollection();
    daemon->deleteClusterAvailabilityVSpace();
    unlockCollection();
    ClusterAvailabilityVSpace* fresh = space();
    ASSERT_EQ(fresh->count(), 3);
    fresh->setCurrentIndexNoUpdate(fresh->iter(r.current));
    ASSERT_EQ(fresh->removeResourceContainer(r.removed), 1);
    EXPECT_EQ(fresh->current_index, r.after);
  }
}

// A top dog that begins exactly where the current space moves to (the first step's end)
// claims its use there; moving back gives it up again.
TEST_F(AvailabilitySpaceTest, MovingForwardToTheTimeAConsumerBeginsTakesItsClaim) {
  cmMachine* m = exec("m1");
  cmStep* first = placed("m1.1.0", Step::RUNNING, {{m}});
  first->expected_end_time = 1100;  // on the time line until 1105
  cmStep* second = placed("m1.2.0", Step::RUNNING, {{m}});
  second->expected_end_time = 1200;  // until 1205
  cmStep* idle = placed("m1.3.0", Step::IDLE, {{m}});
  m->steps_running.setReal(2);
  topDogInItsSpace(idle, 1105);
  ClusterAvailabilityVSpace* s = daemon->findClusterAvailabilityVSpace();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(names(*s), (std::vector<std::string>{"m1.1.0", "m1.2.0", "m1.3.0"}));
  ASSERT_EQ(s->consumers.size(), 1u);
  // The top dog's space at 1105: the first step gone, the top dog there.
  ASSERT_EQ(all(m->steps_running), (std::vector<int>{2, 2, 2, 2}));
  s->setCurrentIndex(s->iter(0));
  const int at = virtual_spaces()->current;
  ASSERT_EQ(virtual_spaces()->timeOf(at), 1105);
  EXPECT_EQ(m->steps_running.getVirtual(at), 2) << "the first step given back, the top dog's claim taken";
  s->setCurrentIndex(s->iter(-1));
  EXPECT_EQ(virtual_spaces()->timeOf(virtual_spaces()->current), kNow);
  EXPECT_EQ(m->steps_running.getVirtual(virtual_spaces()->current), 2);
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{2, 2, 2, 2}));
}

TEST_F(AvailabilitySpaceTest, AReservationBeingSetUpIsTakenWhereTheCurrentSpacePassesItsStart) {
  cmMachine* m = exec("m1");
  placed("m1.1.0", Step::RUNNING, {{m}})->expected_end_time = 1200;  // on the time line until 1205
  reservation("m1.1.r", RESERVATION_SETUP, 1150, 200, "m1");
  spacesAt({kNow, kNow});
  setSpaceWindow(1, 1);
  ClusterAvailabilityVSpace* s = space();
  ASSERT_EQ(names(*s), (std::vector<std::string>{"m1.1.0", "m1.1.r"}));
  // No space of its own lies between: the current space passes its start all the same.
  s->setCurrentIndex(s->iter(0));
  EXPECT_EQ(all(m->reservation_count), (std::vector<int>{0, 0, 1}));
  s->setCurrentIndex(s->iter(-1));
  EXPECT_EQ(all(m->reservation_count), (std::vector<int>{0, 0, 0}));
  string key = "m1.1.r";
  daemon->global_reservation_path.dequeue(&key);
}

// A backfill scheduler whose placement fits from one time-line index on, counting its tries.
class FitsFrom : public Hard {
 public:
  explicit FitsFrom(int from) : from_(from) {}
  Accumulator* schedule_step(cmStep*, int) override {
    ++tries;
    ClusterAvailabilityVSpace* s = cm::thecm->findClusterAvailabilityVSpace();
    return s && s->current_index >= from_ ? new Accumulator(1) : nullptr;
  }
  int tries = 0;

 private:
  int from_;
};

TEST_F(AvailabilitySpaceTest, TheSearchKeepsTheLowestIndexAtWhichTheStepFits) {
  cmMachine* m = exec("m1");
  for (int i = 1; i <= 3; ++i) placed(("m1." + std::to_string(i) + ".0").c_str(), Step::RUNNING, {{m}})->expected_end_time = 1000 + 100 * i;
  auto* fits = new FitsFrom(1);
  delete daemon->scheduler;
  daemon->scheduler = hard = fits;
  spacesAt({kNow, kNow});
  setSpaceWindow(1, 1);
  ClusterAvailabilityVSpace* s = space();
  ASSERT_EQ(s->count(), 3);
  struct {
    int index, answer, solution, tries;
  } rows[] = {{0, 0, ClusterAvailabilitySpace::NO_SOLUTION, 1},
              {2, 1, 2, 2},
              {1, 1, 1, 3},
              {2, 1, 1, 4},  // fits, but not lower: dropped
              {1, 1, 1, 4}}; // the solution's own index: not tried again
  for (const auto& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(*s->iter(r.index), r.answer);
    EXPECT_EQ(s->solution_index, r.solution);
    EXPECT_EQ(fits->tries, r.tries);
  }
  EXPECT_EQ(s->solution_time, 1205);
  EXPECT_NE(s->solution, nullptr);
  s->resetSchedulingState();
  EXPECT_EQ(s->solution, nullptr);
  EXPECT_EQ(s->solution_index, ClusterAvailabilitySpace::NO_SOLUTION);
  // A fast-path step waiting: the time line does not move and nothing fits.
  fits->fastpath_interrupt = true;
  const int before = virtual_spaces()->current;
  s->setCurrentIndex(s->iter(-1));
  EXPECT_EQ(virtual_spaces()->timeOf(before), 1205);
  EXPECT_EQ(s->solutionExistsAtCurrentIndex(), 0);
  fits->fastpath_interrupt = false;
  s->reset();
  EXPECT_EQ(s->current_index, -1);
}

TEST_F(AvailabilitySpaceTest, TheBaseMovesByWholeContainersAndTheSameIndexTwiceChangesNothing) {
  cmMachine* m = exec("m1");
  cmStep* a = placed("m1.1.0", Step::RUNNING, {{m}});
  spacesAt({kNow, 1100});
  m->steps_running.setReal(1);
  struct Plain : ClusterAvailabilitySpace {
    using ClusterAvailabilitySpace::ClusterAvailabilitySpace;
    void retrieveResourceContainers() override {}
  } plain(hard);
  plain.containers.push_back(new ResourceUpdatingCMStepContainer(a, kNow, 1050, TERMINATE));
  plain.container_count = 1;
  plain.empty = 0;
  plain.setCurrentIndex(plain.iter(0));
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{1, 0, 1})) << "its own window: V0 only";
  plain.setCurrentIndex(plain.iter(0));
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{1, 0, 1}));
  plain.setCurrentIndex(plain.iter(-1));
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{1, 1, 1}));
}

// --- Top dogs ---

class TopDogTest : public zqtest::TimelineFixture {
 protected:
  void SetUp() override {
    TimelineFixture::SetUp();
    lockCollection();
  }
  void TearDown() override {
    unlockCollection();
    TimelineFixture::TearDown();
  }
};

TEST_F(TopDogTest, ATopDogEntersEverywhereAndLeavesWithoutATrace) {
  cmMachine* m = exec("m1");
  cmMachine* n = exec("m2");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m, n}, {m}});
  ClassRec* cls = s->class_rec;
  const int count = cls->top_dog_count;
  auto* dog = new TopDog(s, 1200, kNow);
  dog->virtual_space = hard->addVirtualSpace(1200);
  dog->use_count.increaseVirtual(3, 0, 1);
  dog->recordUsage();
  EXPECT_EQ(daemon->resource_allocation_list, (std::vector<ResourceAllocation*>{dog}));
  EXPECT_EQ(m->top_dogs, (std::vector<TopDog*>{dog})) << "once, though in two nodes";
  EXPECT_EQ(n->top_dogs, (std::vector<TopDog*>{dog}));
  EXPECT_EQ(cls->top_dog_count, count + 1);
  EXPECT_EQ(all(dog->use_count), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(s->top_dog, dog);
  ClusterAvailabilityVSpace* space = daemon->findClusterAvailabilityVSpace();
  EXPECT_EQ(space->findTopDogContainer(dog), 0);
  EXPECT_EQ(space->consumers.size(), 1u);

  dog->removeUsage();
  EXPECT_TRUE(daemon->resource_allocation_list.empty());
  EXPECT_TRUE(m->top_dogs.empty());
  EXPECT_TRUE(n->top_dogs.empty());
  EXPECT_EQ(cls->top_dog_count, count);
  EXPECT_EQ(space->findTopDogContainer(dog), -1);
  EXPECT_TRUE(space->consumers.empty());
  EXPECT_EQ(s->top_dog, nullptr);
  // Its container gone already: the error is traced and the step still forgets it.
  s->top_dog = dog;
  {
    LogCapture log(D_ALWAYS);
    dog->removeUsage();
    EXPECT_TRUE(log.contains("ERROR: TopDog::removeUsage() did not find m1.1.0 in CAS"));
  }
  EXPECT_EQ(s->top_dog, nullptr);
  EXPECT_EQ(cls->top_dog_count, count) << "lowered only by what was raised";
  delete dog;
}

TEST_F(TopDogTest, ACoscheduledGroupCountsOneTopDogWhateverItsMarksDoLater) {
  cmMachine* m = exec("m1");
  cmJob* j = job("m1.9", "alice");
  cmStep* lead = placed("m1.9.0", Step::IDLE, {{m}}, 1, "alice", j, true);
  cmStep* follower = placed("m1.9.1", Step::IDLE, {{m}}, 1, "alice", j, true);
  follower->coschedule_follower = 1;
  ClassRec* cls = lead->class_rec;
  const int count = cls->top_dog_count;
  auto* a = new TopDog(lead, 1200, kNow);
  auto* b = new TopDog(follower, 1200, kNow);
  a->virtual_space = b->virtual_space = hard->addVirtualSpace(1200);
  a->recordUsage();
  b->recordUsage();
  EXPECT_EQ(cls->top_dog_count, count + 1);
  // A later cycle's marks differ before the top dogs go: each lowers by what it raised.
  follower->coschedule_follower = 0;
  a->removeUsage();
  b->removeUsage();
  EXPECT_EQ(cls->top_dog_count, count) << "no drift either way";
  delete a;
  delete b;
}

TEST_F(TopDogTest, APreemptedTopDogTakesItsSpaceAlongOnlyWhenNothingElseBeginsThere) {
  cmMachine* m = exec("m1");
  cmStep* s1 = placed("m1.1.0", Step::IDLE, {{m}});
  cmStep* s2 = placed("m1.2.0", Step::IDLE, {{m}});
  const int k = hard->addVirtualSpace(1200);
  auto* a = new TopDog(s1, 1200, kNow);
  auto* b = new TopDog(s2, 1200, kNow);
  a->virtual_space = b->virtual_space = k;
  a->recordUsage();
  b->recordUsage();
  a->preempt();
  EXPECT_EQ(virtual_spaces()->count, 2) << "the other top dog still begins there";
  b->preempt();
  EXPECT_EQ(virtual_spaces()->count, 1);
  delete a;
  delete b;
}

TEST_F(TopDogTest, PersistentTopDogsMoveByTheirSlackOrAreReleased) {
  cmMachine* m = exec("m1");
  spacesAt({1010});
  struct Row {
    int64_t start;
    int fudge;
    bool restored;
    int64_t newStart;
    int newFudge;
    int steps;  // m's running steps in the top dog's new space
  } rows[] = {
      {1000, 30, true, 1011, 19, 1},
      {1000, 5, false, 1000, 0, 0},
      {1500, 7, true, 1500, 7, 1},   // still in the future: kept; the first has ended by then
      {1010, 1, true, 1011, 0, 2},   // equal to now: moved by 1 second, beside the first
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.start * 100 + r.fudge);
    cmStep* s = placed(("m1." + std::to_string(++n) + ".0").c_str(), Step::IDLE, {{m}});
    s->top_dog_fudge = r.fudge;
    s->assigned_count = 1;  // planned
    auto* dog = new TopDog(s, r.start, 990);
    dog->persistent = 1;
    daemon->persistent_top_dogs.push_back(dog);
    const int count = virtual_spaces()->count;
    unlockCollection();
    hard->initializePersistentTopDogs();
    lockCollection();
    EXPECT_TRUE(daemon->persistent_top_dogs.empty());
    EXPECT_EQ(s->top_dog_fudge, r.newFudge);
    if (r.restored) {
      ASSERT_EQ(s->top_dog, dog);
      EXPECT_EQ(dog->getStartTime(), r.newStart);
      EXPECT_EQ(virtual_spaces()->count, count + 1);
      EXPECT_EQ(virtual_spaces()->timeOf(dog->virtual_space), r.newStart);
      EXPECT_EQ(m->steps_running.getVirtual(dog->virtual_space), r.steps) << "its resources taken there";
      EXPECT_EQ(daemon->resource_allocation_list.back(), dog);
    } else {
      EXPECT_EQ(s->top_dog, nullptr) << "released and gone";
      EXPECT_EQ(s->assigned_count, 0) << "its plan undone";
      EXPECT_EQ(virtual_spaces()->count, count);
    }
  }
}

TEST_F(TopDogTest, AWithdrawnTopDogGivesItsResourcesBackAndGoes) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m}});
  auto* dog = new TopDog(s, 1200, kNow);
  dog->virtual_space = hard->addVirtualSpace(1200);
  dog->recordUsage();
  setSpaceWindow(dog->virtual_space, dog->virtual_space);
  setSpaceWindow(dog->virtual_space, hard->computeLastInterferingVirtualSpace(s));
  T::decreaseVirtualResourcesWithLockingBy(s, TERMINATE);
  setSpaceWindow(0, 0);
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{0, 0, 1}));
  hard->removeTopDogConsumer(dog);
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{0, 0}));
  EXPECT_EQ(s->top_dog, nullptr);
  EXPECT_TRUE(daemon->resource_allocation_list.empty());
  EXPECT_EQ(virtual_spaces()->current, 0) << "the window is put back";
}

TEST_F(TopDogTest, TheInventoryNamesEachMachinesTopDogsAndEveryAllocation) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m}});
  auto* dog = new TopDog(s, 1200, kNow);
  dog->virtual_space = hard->addVirtualSpace(1200);
  dog->recordUsage();
  dog->use_count.increaseVirtual(1, 1, 1);
  auto* r = new cmReservation;
  r->get_ref("test");
  r->id = "m1.1.r";
  r->startTime = 1300;
  r->duration = 60;
  auto* booked = new ReservationAllocation(r, {m});
  booked->virtual_space = 1;
  daemon->resource_allocation_list.push_back(booked);
  unlockCollection();
  {
    LogCapture log(D_ALWAYS);
    T::printInventory();
    EXPECT_TRUE(log.contains("BF PR: inventory, TopDog=m1.1.0 VS=V1 start=1200 end=1305"));
    EXPECT_TRUE(log.contains("BF PR: inventory, TopDog in resource_allocation_list[0]=m1.1.0 (0,0,1) VS=V1 "
                             "start=1200 end=1305"));
    EXPECT_TRUE(log.contains("BF PR: inventory, ReservationAllocation in resource_allocation_list[1]=m1.1.r VS=V1 "
                             "start=1300 end=1360"));
    EXPECT_TRUE(log.contains("BF PR: inventory, V1: TIME = 1200 vsMap[1] = 1"));
  }
  lockCollection();
  r->rel_ref("test");
}

TEST_F(TopDogTest, TheTopDogIntervalIsTheLongestRemainingWallClock) {
  hard->computeLongestWallClockLimit();
  EXPECT_EQ(daemon->top_dog_interval, 0) << "nothing waits";
  unlockCollection();
  cmStep* waiting = step(job("localhost.1", "alice"), "localhost.1.0", Step::IDLE);
  waiting->stepVars().wallClock()->hard = 300;
  cmStep* other = step(job("localhost.2", "alice"), "localhost.2.0", Step::IDLE);
  other->stepVars().wallClock()->hard = 200;
  lockCollection();
  ASSERT_TRUE(queues().inGlobalWait(waiting));
  hard->computeLongestWallClockLimit();
  EXPECT_EQ(daemon->top_dog_interval, 305) << "the longest, 300 + 5 s";
  // A step on no queue, bound to a reservation that ends before it would: counted until the
  // reservation's end.
  cmStep* bound = placed("localhost.3.0", Step::IDLE, {{}});
  bound->stepVars().wallClock()->hard = 1000;
  auto* r = new cmReservation;
  r->id = "localhost.1.r";
  r->state = RESERVATION_ACTIVE;
  r->startTime = kNow - 100;
  r->duration = 500;  // ends at 1400
  r->insert_bound_step("localhost.3.0");
  string key = r->id;
  daemon->global_reservation_path.enqueue(r, &key);
  hard->computeLongestWallClockLimit();
  EXPECT_EQ(daemon->top_dog_interval, 400);
  daemon->global_reservation_path.dequeue(&key);
}

}  // namespace
