// The backfill scheduler's virtual spaces: adding, moving and removing them with the slot
// map and the allocations' numbers, the last space a step interferes with, and the windows
// the resource-updating containers count in.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "cm/sched/ResourceUpdatingContainer.h"
#include "lib/model/Reservation.h"
#include "tests/cm/TimelineFixture.h"

namespace {

// An allocation that only marks a space as taken.
struct Marker : ResourceAllocation {
  // Setting the number directly skips any placement, so a test decides which space the marker
  // occupies.
  explicit Marker(int space) { virtual_space = space; }
  int64_t expectedEndTime() override { return 0; }
  // The caller gets a new, empty list that it has to delete.
  ResourceUpdatingContainer* createResourceUpdatingContainer() override { return new ResourceUpdatingContainerList; }
};

class VirtualSpacesTest : public zqtest::TimelineFixture {
 protected:
  // Being in the daemon's allocation list is what makes a space count as occupied. The pointer is
  // returned so that a test can watch virtual_space being renumbered.
  Marker* mark(int space) {
    auto* m = new Marker(space);
    daemon->resource_allocation_list.push_back(m);
    return m;
  }
  // Each space's own value of a machine counter: 10 × its number.
  static void numberSpaces(ResourceAmount<int>& a) {
    for (int k = 0; k < virtual_spaces()->count; ++k) {
      // Taking away the current value first brings the space to 0, so the result is 10 × k
      // whatever was there. The range k, k confines both steps to one space.
      a.decreaseVirtual(a.getVirtual(k), k, k);
      a.increaseVirtual(10 * k, k, k);
    }
  }
};

// A new space gets the number after the last one whose time is not later, and -1 refuses a time
// before V0. Adding 250 to {100, 200, 300} gives V2, and the old V2 at 300 becomes V3.
TEST_F(VirtualSpacesTest, AddingPlacesTheSpaceAfterEveryEarlierOrEqualOneWithTheCountsOfTheSpaceBefore) {
  cmMachine* m = exec("m1");
  struct Row {
    std::vector<int64_t> before;
    int64_t t;
    int number;
    std::vector<int64_t> after;
  } rows[] = {
      {{100, 200, 300}, 250, 2, {100, 200, 250, 300}},
      {{100, 200, 300}, 200, 2, {100, 200, 200, 300}},  // after the space already at 200
      {{100, 200, 300}, 400, 3, {100, 200, 300, 400}},
      {{100, 200, 300}, 50, -1, {100, 200, 300}},   // before V0
      {{100, 200, 300}, 100, 1, {100, 100, 200, 300}},  // never before V1
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.t);
    spacesAt(r.before);
    numberSpaces(m->steps_running);
    // The tests hold the collection lock around adding, moving and removing spaces, while spacesAt
    // runs before it is taken.
    lockCollection();
    EXPECT_EQ(hard->addVirtualSpace(r.t), r.number);
    unlockCollection();
    EXPECT_EQ(times(), r.after);
    // A refused row has no new space to look at. For 250 the space before is V1, so the new V2
    // must read 10, not the 20 that the space at 300 carried.
    if (r.number > 0) {
      EXPECT_EQ(m->steps_running.getVirtual(r.number), 10 * (r.number - 1)) << "copied from the space before";
    }
    lockCollection();
    daemon->deleteClusterAvailabilityVSpace();
    unlockCollection();
  }
}

TEST_F(VirtualSpacesTest, AllocationsFollowTheirSpacesThroughAddsMovesAndRemovals) {
  spacesAt({100, 200, 300});
  Marker* at1 = mark(1);
  Marker* at2 = mark(2);
  lockCollection();
  // The new V2 pushes the space at 300 up by one, so the marker above the insertion point changes
  // and the one below stays.
  EXPECT_EQ(hard->addVirtualSpace(250), 2);
  EXPECT_EQ(at1->virtual_space, 1);
  EXPECT_EQ(at2->virtual_space, 3) << "the space at 300 is V3 now";

  // The empty space at 250 moves past 300 to 320.
  EXPECT_EQ(hard->moveVirtualSpace(2, 320), 3);
  EXPECT_EQ(times(), (std::vector<int64_t>{100, 200, 300, 320}));
  // With the empty space gone from below it, 300 falls back from V3 to V2.
  EXPECT_EQ(at2->virtual_space, 2);
  // Moving back before 200 renumbers both.
  EXPECT_EQ(hard->moveVirtualSpace(3, 150), 1);
  EXPECT_EQ(times(), (std::vector<int64_t>{100, 150, 200, 300}));
  // 150 takes V1, so 200 goes from V1 to V2 and 300 from V2 to V3.
  EXPECT_EQ(at1->virtual_space, 2);
  EXPECT_EQ(at2->virtual_space, 3);

  // V1 is the unmarked space at 150, so it may go, and each number above it drops by one.
  EXPECT_EQ(hard->removeVirtualSpace(1), 1);
  EXPECT_EQ(times(), (std::vector<int64_t>{100, 200, 300}));
  EXPECT_EQ(at1->virtual_space, 1);
  EXPECT_EQ(at2->virtual_space, 2);
  unlockCollection();
}

TEST_F(VirtualSpacesTest, TheTopDogSpaceMovedForwardRenumbersWhatItPasses) {
  // V1 at 300 (empty), allocations at 310 (V2) and 320 (V3); 300 moves to 315.
  spacesAt({100, 300, 310, 320});
  Marker* at310 = mark(2);
  Marker* at320 = mark(3);
  lockCollection();
  // The move passes 310 but not 320, so the first drops to V1, the moved space becomes V2 and the
  // other keeps V3.
  EXPECT_EQ(hard->moveVirtualSpace(1, 315), 2);
  unlockCollection();
  EXPECT_EQ(times(), (std::vector<int64_t>{100, 310, 315, 320}));
  EXPECT_EQ(at310->virtual_space, 1);
  EXPECT_EQ(at320->virtual_space, 3);
}

TEST_F(VirtualSpacesTest, RefusedMovesAndRemovalsChangeNothing) {
  spacesAt({100, 200, 300});
  mark(2);
  lockCollection();
  // In order: V0 stays where it is, V2 is occupied, 50 lies before V0, and 3 and -1 name no space
  // when the count is 3.
  struct {
    int k;
    int64_t t;
  } moves[] = {{0, 150}, {2, 250}, {1, 50}, {3, 400}, {-1, 400}};
  for (const auto& m : moves) EXPECT_EQ(hard->moveVirtualSpace(m.k, m.t), -1) << m.k << " " << m.t;
  // Refusals only trace; the answer is 1 every time.
  for (int k : {0, 2, 3, -1}) EXPECT_EQ(hard->removeVirtualSpace(k), 1) << k;
  unlockCollection();
  EXPECT_EQ(times(), (std::vector<int64_t>{100, 200, 300}));
  // V0 has no marker and still does not count as empty. A number past the last space answers false
  // as well.
  EXPECT_FALSE(hard->isEmptyVirtualSpace(0));
  EXPECT_FALSE(hard->isEmptyVirtualSpace(2));
  EXPECT_FALSE(hard->isEmptyVirtualSpace(3));
  EXPECT_TRUE(hard->isEmptyVirtualSpace(1));
}

TEST_F(VirtualSpacesTest, ARemovedSpacesSlotIsTakenAgainAndTheFreeListOnlyWhenTheMapGrows) {
  cmMachine* m = exec("m1");
  spacesAt({100, 200, 300});
  VirtualSpaceTable* vs = virtual_spaces();
  lockCollection();
  hard->removeVirtualSpace(1);
  // Removal lowers the count but leaves the slot map at three entries. Slot 1, which served V1,
  // now sits at index 2, just past the two in use.
  EXPECT_EQ(vs->count, 2);
  EXPECT_EQ(vs->slots.size(), 3);
  EXPECT_EQ(vs->slots[2], 1) << "the removed space's slot waits past the count";
  vs->freeSlots.insert(7);
  EXPECT_EQ(hard->addVirtualSpace(150), 1);
  EXPECT_EQ(vs->slots[1], 1) << "the waiting slot serves";
  EXPECT_EQ(vs->freeSlots.size(), 1);
  // The map grows: the free list gives its slot; the counters get a value there.
  m->steps_running.increaseVirtual(4, 2, 2);
  // All three entries are in use again, so a fourth space needs a new one, and slot 7 comes from
  // the free list. V3 then starts with the 4 just added to V2.
  EXPECT_EQ(hard->addVirtualSpace(400), 3);
  EXPECT_EQ(vs->slots[3], 7);
  EXPECT_EQ(vs->freeSlots.size(), 0);
  EXPECT_EQ(m->steps_running.getVirtual(3), 4);
  unlockCollection();
}

// The comparison is strict. With a limit of 195 the step ends at 1000 + 195 + 5 = 1200, exactly
// when V2 begins, so V1 is the last. At 196 it ends at 1201 and reaches V2. An end at V0's own
// time still gives 0.
TEST_F(VirtualSpacesTest, TheLastInterferingSpaceIsTheLastThatBeginsBeforeTheStepsEnd) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m}});
  spacesAt({1000, 1100, 1200, 1300});
  // Remaining wall clock: the hard limit plus 5 s.
  struct {
    int64_t hard;
    int last;
  } rows[] = {{195, 1}, {194, 1}, {196, 2}, {400, 3}, {-5, 0}};
  for (const auto& r : rows) {
    s->stepVars().wallClock()->hard = r.hard;
    EXPECT_EQ(hard->computeLastInterferingVirtualSpace(s), r.last) << r.hard;
  }
}

TEST_F(VirtualSpacesTest, AnEndPastThirtyTwoBitsIsComparedAsItIs) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m}});
  spacesAt({int64_t(INT_MAX) - 100});
  s->stepVars().wallClock()->hard = 1000;
  // The cast comes before the sums, because adding 1005 in plain int would overflow. The 1005 is
  // the 1000 limit plus 5 s.
  const int64_t end = int64_t(INT_MAX) - 100 + 1005;
  // Ending exactly at the given time counts as ending by it, but a region that begins at that
  // moment does not overlap the step.
  EXPECT_TRUE(s->willEndBy(end));
  EXPECT_FALSE(s->willEndBy(end - 1));
  EXPECT_TRUE(s->overlapsTimeRegion(end - 1, end));
  EXPECT_FALSE(s->overlapsTimeRegion(end, end + 10));
}

// The windows the containers count in: a machine's running steps in each space tell.
class ContainerWindowTest : public zqtest::TimelineFixture {};

TEST_F(ContainerWindowTest, EachContainerCountsFromWhereItsHoldBeginsToTheLastSpaceBeforeItsEnd) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m}});
  spacesAt({1000, 1100, 1200, 1300, 1400, 1500});
  s->stepVars().wallClock()->hard = 195;  // from V3 (1300) it ends at V5's time
  auto* dog = new TopDog(s, 1300, 1000);
  dog->virtual_space = 3;
  auto* window = new SchedWindowAllocation(s, 1100, 1300);
  window->virtual_space = 1;
  struct Row {
    const char* name;
    ResourceUpdatingContainer* c;
    // Entry 0 is the real count and entry k + 1 is Vk. The top dog ends at 1300 + 195 + 5 = 1500,
    // when V5 begins, so only V3 and V4 change.
    std::vector<int> change;  // real, V0..V5
  } rows[] = {
      {"step past the last space", new ResourceUpdatingCMStepContainer(s, 1000, 2000, TERMINATE),
       {0, 1, 1, 1, 1, 1, 1}},
      {"step ending at V2's time", new ResourceUpdatingCMStepContainer(s, 1000, 1200, TERMINATE),
       {0, 1, 1, 0, 0, 0, 0}},
      {"top dog from V3 to V5's time", dog->createResourceUpdatingContainer(), {0, 0, 0, 0, 1, 1, 0}},
      {"schedule window from V1 to V3's time", window->createResourceUpdatingContainer(), {0, 0, 1, 1, 0, 0, 0}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A window of V2 alone matches none of the rows, so a container that counted in the window it
    // found would give the wrong spaces.
    setSpaceWindow(2, 2);
    const std::vector<int> before = all(m->steps_running);
    // Taking resources away raises the number of running steps, which is why the expected changes
    // are positive.
    r.c->decreaseVirtualResources();
    std::vector<int> change = all(m->steps_running);
    for (size_t k = 0; k < change.size(); ++k) change[k] -= before[k];
    EXPECT_EQ(change, r.change);
    EXPECT_EQ(virtual_spaces()->current, 2) << "the window is put back";
    EXPECT_EQ(virtual_spaces()->last, 2);
    r.c->increaseVirtualResources();
    EXPECT_EQ(all(m->steps_running), before);
    // Inactive: nothing at all.
    r.c->active = false;
    r.c->decreaseVirtualResources();
    // The form with an explicit range has to respect the flag too.
    r.c->decreaseVirtualResources(0, 5);
    EXPECT_EQ(all(m->steps_running), before);
    delete r.c;
  }
  // The containers made from these two were deleted in the loop, so none outlives its allocation.
  delete window;
  delete dog;
}

TEST_F(ContainerWindowTest, AListPassesEachOperationToItsMembersWhileActive) {
  cmMachine* m = exec("m1");
  cmMachine* n = exec("m2");
  cmStep* a = placed("m1.1.0", Step::RUNNING, {{m}});
  cmStep* b = placed("m2.1.0", Step::RUNNING, {{n}});
  spacesAt({1000, 1100});
  ResourceUpdatingContainerList list;
  list.add(new ResourceUpdatingCMStepContainer(a, 1000, 1200, TERMINATE));
  list.add(new ResourceUpdatingCMStepContainer(b, 1000, 1200, TERMINATE));
  // The range 1, 1 reaches V1 alone, the third entry, on both members' machines.
  list.decreaseVirtualResources(1, 1);
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(all(n->steps_running), (std::vector<int>{0, 0, 1}));
  list.active = false;
  // The members are still active themselves, so the list must stop the call. Had it gone through,
  // V1 would be back at 0.
  list.increaseVirtualResources(1, 1);
  EXPECT_EQ(all(m->steps_running), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(list.firstElement()->containerStep(), a);
}

TEST_F(ContainerWindowTest, AReservationContainerDeletesItsAllocationOnlyWhenItOwnsIt) {
  cmMachine* m = exec("m1");
  auto* r = new Reservation;
  // The test's own reference is part of the baseline count and is given back last.
  r->get_ref("test");
  r->id = "m1.1.r";
  r->startTime = 1200;
  r->duration = 300;
  const int refs = r->display_ref();
  // The allocation takes a reference on the reservation. Its hold runs from 1200 - 50 = 1150 to
  // 1200 + 300 = 1500.
  auto* a = new ReservationAllocation(r, {m}, 50);
  EXPECT_EQ(a->getStartTime(), 1150) << "its hold begins the lead time before";
  EXPECT_EQ(a->expectedEndTime(), 1500);
  delete a->createResourceUpdatingContainer();
  EXPECT_EQ(r->display_ref(), refs + 1) << "made by its allocation: not owned";
  // With true the container owns the allocation and deletes it, which releases the reference. The
  // pointer must not be used after this line.
  delete new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true);
  EXPECT_EQ(r->display_ref(), refs);
  // An end past 32 bits is kept, not wrapped or cut.
  r->startTime = int64_t(INT_MAX) - 10;
  auto* late = new ReservationAllocation(r, {m});
  EXPECT_EQ(late->expectedEndTime(), int64_t(INT_MAX) + 290);
  delete late;
  r->rel_ref("test");
}

TEST_F(ContainerWindowTest, AScheduleWindowWithoutItsWindowStartsNow) {
  cmMachine* m = exec("m1");
  cmStep* s = placed("m1.1.0", Step::IDLE, {{m}});
  SchedWindowAllocation w(s, 1300, 1400);
  // Declared after the allocation, the container is destroyed before it.
  std::unique_ptr<ResourceUpdatingContainer> c(w.createResourceUpdatingContainer());
  EXPECT_EQ(c->getStartTime(), 1300);
  w.dropWindow();
  // The same container gives the new start, so it asks the allocation at each call and keeps no
  // copy from its creation.
  EXPECT_EQ(c->getStartTime(), kNow);
  EXPECT_STREQ(c->name().data(), "m1.1.0");
}

}  // namespace
