// Properties of the backfill time line over random histories on one fixture cluster
// (machines, classes, users, a reservation being set up, running and starting steps, top
// dogs): the spaces stay in time order with V0 fixed, every allocation begins in a space at
// its start, and the current space sent along the time line and back to -1 leaves every
// count as it was; steps taken by the real apply and given back at their end always add up
// to what each machine counts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cm/sched/ResourceUpdatingContainer.h"
#include "lib/model/Reservation.h"
#include "tests/cm/TimelineFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using T = PreemptResourcesTracker;

class TimelinePropertyTest : public zqtest::TimelineFixture {
 protected:
  void SetUp() override {
    TimelineFixture::SetUp();
    for (const char* n : {"m1", "m2", "m3"}) machines.push_back(exec(n, 6));
    for (cmMachine* m : machines) adapter(m, "en0");
  }
  void TearDown() override {
    string key = "m2.1.r";
    daemon->global_reservation_path.dequeue(&key);
    TimelineFixture::TearDown();
  }

  // Every count the tracker keeps, real and in each space in use, in space order.
  std::vector<int> counts() {
    std::vector<int> out;
    auto add = [&](ResourceAmount<int>& a) {
      out.push_back(a.getReal());
      for (int k = 0; k < virtual_spaces()->count; ++k) out.push_back(a.getVirtual(k));
    };
    for (cmMachine* m : machines) {
      for (ResourceAmount<int>* a : {&m->steps_running, &m->tasks_running, &m->exclusive_use, &m->steps_scheduled,
                                     &m->reservation_count})
        add(*a);
      for (RunClassRec* rc : m->runclassList()) add(rc->steps);
      ContextList<ZqAdapter>::cursor_t c = nullptr;
      for (ZqAdapter* a = m->adapters.list.next(c); a; a = m->adapters.list.next(c)) add(a->windowUse);
      out.push_back(m->virtually_preempted_steps);
    }
    for (cmStep* s : placed_) {
      for (ResourceAmount<int>* a : {&s->user_rec->steps_running, &s->user_rec->cur_total_tasks,
                                     &s->group_rec->steps_running, &s->class_rec->steps_running,
                                     &s->class_rec->num_init_avail, &s->class_rec->num_node_avail,
                                     &s->user_class_rec->steps_running})
        add(*a);
    }
    add(hard->idle_machines);
    return out;
  }

  // Times in order from V0 at now; every allocation in the space that starts at its start.
  void checkOrder() {
    const VirtualSpaceTable* vs = virtual_spaces();
    ASSERT_EQ(vs->timeOf(0), kNow);
    for (int k = 1; k < vs->count; ++k) ASSERT_LE(vs->timeOf(k - 1), vs->timeOf(k)) << k;
    for (ResourceAllocation* a : daemon->resource_allocation_list) {
      ASSERT_GT(a->virtual_space, 0);
      ASSERT_LT(a->virtual_space, vs->count);
      ASSERT_EQ(vs->timeOf(a->virtual_space), a->getStartTime());
    }
  }

  cmMachine* any(std::mt19937& rng) { return machines[rng() % machines.size()]; }
  // One or two nodes on random machines (sometimes one machine in both).
  std::vector<std::vector<cmMachine*>> layout(std::mt19937& rng) {
    std::vector<std::vector<cmMachine*>> nodes{{any(rng)}};
    if (rng() % 3 == 0) nodes.push_back({any(rng)});
    return nodes;
  }

  std::vector<cmMachine*> machines;
};

TEST_F(TimelinePropertyTest, RandomHistoriesKeepTheTimeLineWholeAndEveryCountRestorable) {
  int moved = 0;  // excursions that changed some count on the way (the histories test something)
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    int n = 0;
    auto id = [&](const char* kind) { return std::string("m1.") + std::to_string(seed * 1000 + ++n) + "." + kind; };
    // Steps holding machines: taken by the real apply as a restarted negotiator takes in a
    // running step, or as a start order takes a starting one.
    std::vector<cmStep*> holding;
    for (int i = 0; i < 4; ++i) {
      const bool running = i % 2 == 0;
      cmStep* s = placed(id("0").c_str(), running ? Step::RUNNING : Step::PENDING, layout(rng), 1 + int(rng() % 2));
      s->expected_end_time = kNow + 50 + int64_t(rng() % 900);
      if (rng() % 2) {
        // A user-space window on the step's first machine.
        UiLink<Node>* link = nullptr;
        Node::MachineList::cursor_t c = nullptr;
        auto* first = s->getFirstNode(link)->machines.associations.next(c);
        window(s, dynamic_cast<cmMachine*>(first->object), "en0", n);
      }
      T::lockMachinesOf(s, nullptr, false);
      T::decreaseRealResourcesBy(s, running ? TERMINATE : ASSIGN_STEP);
      T::unlockMachinesOf(s);
      holding.push_back(s);
    }
    ASSERT_EQ(T::printAnalysis(), 0);
    if (seed == 1) {
      auto* r = new cmReservation;
      r->id = "m2.1.r";
      r->state = RESERVATION_SETUP;
      r->startTime = kNow + 300;
      r->duration = 400;
      r->machines.insert("m2");
      string key = r->id;
      daemon->global_reservation_path.enqueue(r, &key);
    }
    lockCollection();
    // The top-dog space: V1 at now.
    ASSERT_EQ(hard->addVirtualSpace(kNow), 1);
    setSpaceWindow(1, 1);
    ClusterAvailabilityVSpace* space = daemon->getClusterAvailabilityVSpace();
    std::vector<TopDog*> dogs;
    std::vector<int> empties;  // spaces added without an allocation, by slot
    for (int round = 0; round < 25; ++round) {
      const int op = int(rng() % 6);
      if (op == 0) {
        // A new top dog at a future time, its resources taken in its window.
        cmStep* s = placed(id("0").c_str(), Step::IDLE, layout(rng));
        const int64_t start = kNow + 1 + int64_t(rng() % 1200);
        auto* dog = new TopDog(s, start, kNow);
        const int k = hard->addVirtualSpace(start);
        ASSERT_GT(k, 1);
        dog->virtual_space = k;
        dog->recordUsage();
        SavedSpaceWindow w;
        setSpaceWindow(k, k);
        setSpaceWindow(k, hard->computeLastInterferingVirtualSpace(s));
        T::decreaseVirtualResourcesWithLockingBy(s, TERMINATE);
        dogs.push_back(dog);
      } else if (op == 1 && !dogs.empty()) {
        // A top dog withdrawn: what it held comes back and its space goes.
        const size_t i = rng() % dogs.size();
        const int spaces = virtual_spaces()->count;
        hard->removeTopDogConsumer(dogs[i]);
        dogs.erase(dogs.begin() + long(i));
        ASSERT_LE(virtual_spaces()->count, spaces);
      } else if (op == 2) {
        hard->addVirtualSpace(kNow + int64_t(rng() % 1500));
      } else if (op == 3 && virtual_spaces()->count > 2) {
        // Move or remove a space that holds no allocation (never V0 nor the top-dog space).
        const int k = 2 + int(rng() % (virtual_spaces()->count - 2));
        if (hard->isEmptyVirtualSpace(k)) {
          if (rng() % 2)
            ASSERT_NE(hard->moveVirtualSpace(k, kNow + int64_t(rng() % 1500)), -1);
          else
            hard->removeVirtualSpace(k);
        }
      } else {
        // An excursion of the top-dog space along the time line and back.
        ASSERT_EQ(virtual_spaces()->current, 1);
        const std::vector<int> before = counts();
        const int steps = 1 + int(rng() % 5);
        bool changed = false;
        for (int i = 0; i < steps; ++i) {
          const int to = space->count() ? int(rng() % (space->count() + 1)) - 1 : -1;
          space->setCurrentIndex(space->iter(to));
          checkOrder();
          changed = changed || counts() != before;
        }
        moved += changed;
        space->setCurrentIndex(space->iter(-1));
        ASSERT_EQ(virtual_spaces()->current, 1);
        ASSERT_EQ(counts(), before) << "round " << round;
      }
      checkOrder();
      ASSERT_EQ(virtual_spaces()->timeOf(1), kNow) << "the top-dog space stays at now between excursions";
    }
    // The cycle ends: the top dogs go with their resources, the space and its table too.
    for (TopDog* dog : dogs) hard->removeTopDogConsumer(dog);
    daemon->deleteClusterAvailabilityVSpace();
    unlockCollection();
    virtual_spaces()->reset(1);
    virtual_spaces()->setTime(0, kNow);
    // The held steps end: their real take given back.
    for (cmStep* s : holding) {
      T::lockMachinesOf(s, nullptr, false);
      T::increaseRealResourcesBy(s);
      T::unlockMachinesOf(s);
      s->state = Step::COMPLETED;
    }
    ASSERT_EQ(T::printAnalysis(), 0);
    for (cmMachine* m : machines) {
      ASSERT_EQ(m->steps_running.getReal(), 0);
      ASSERT_EQ(m->tasks_running.getReal(), 0);
      ContextList<ZqAdapter>::cursor_t c = nullptr;
      for (ZqAdapter* a = m->adapters.list.next(c); a; a = m->adapters.list.next(c)) ASSERT_EQ(a->windowUse.getReal(), 0);
    }
    for (cmStep* s : placed_) ASSERT_EQ(s->top_dog, nullptr);
  }
  EXPECT_GT(moved, 30);
}

}  // namespace
