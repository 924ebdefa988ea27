// What one negotiation keeps of the steps it looks at: the groups of alike steps and the copy
// of a class's idle queue (the negotiation itself is compared with the walk step by step in
// HoldandDefer_test.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "cm/model/ClassRec.h"
#include "lib/object/BTreeManager.h"
#include "cm/model/cmStep.h"
#include "cm/sched/NegotiationCache.h"
#include "lib/model/Node.h"
#include "tests/cm/TestSteps.h"

namespace {

// The steps of a test share one class record, and with it one idle queue. steps_ holds a reference
// to each step until TearDown.
class NegotiationCacheTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (cmStep* s : steps_) {
      // The step leaves the queue before its reference is dropped, so the queue is not left
      // pointing at a released step. Steps that were never queued pass through here too.
      cls_.waiting_queue.dequeue(s);
      s->rel_ref("test");
    }
  }
  // An idle step of the class with its first node's REQUIREMENTS, in the class's idle queue
  // when queued.
  cmStep* step(const char* requirements = "", bool queued = false) {
    cmStep* s = cmtest::oneNodeStep(("localhost." + std::to_string(steps_.size()) + ".0").c_str());
    s->get_ref("test");
    s->class_rec = &cls_;
    // The queue is ordered by arrival, so steps stand in it in the order they were made. Class and
    // sequence number have to be set before the enqueue below.
    s->arrival_seq = static_cast<unsigned>(steps_.size());
    UiLink<Node>* link = nullptr;
    s->getFirstNode(link)->requirements = requirements;
    if (queued) cls_.waiting_queue.enqueue(s, nullptr);
    steps_.push_back(s);
    return s;
  }
  // An entry can be without a step. Such entries are skipped, so the result can be compared with
  // the steps in the real queue.
  static std::vector<cmStep*> stepsOf(const std::vector<NegotiationCache::Entry>& entries) {
    std::vector<cmStep*> out;
    for (const NegotiationCache::Entry& e : entries)
      if (e.step) out.push_back(e.step);
    return out;
  }

  ClassRec cls_{"negotiation_cache_test"};
  std::vector<cmStep*> steps_;
};

TEST_F(NegotiationCacheTest, AStepsOwnValueOfAVariableSetsItApart) {
  NegotiationCache cache;
  struct Case {
    const char* name;
    void (*differ)(cmStep*);
    bool apart;
  } cases[] = {
      {"nothing", [](cmStep*) {}, false},
      {"a named attribute the requirements read",
       [](cmStep* s) { s->addAttribute("Colour", Element::allocate_string("red")); }, true},
      {"a field the requirements read", [](cmStep* s) { s->name = "other"; }, true},
      {"a SYSPRIO variable the requirements read", [](cmStep* s) { s->UserRunningJobs = 3; }, true},
      {"a field nothing reads", [](cmStep* s) { s->dispatchCounter = 4; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both steps carry the same text, so only their values for the variables it reads can separate
    // them. dispatchCounter is not among these, and a difference in it leaves them together.
    const char* req = "(Colour == \"red\") || (StepName == \"other\") || (UserRunningJobs > 2)";
    cmStep* a = step(req);
    cmStep* b = step(req);
    // The change is made before either step is first sorted into a group.
    c.differ(b);
    EXPECT_GE(cache.groupOf(a), 0);
    EXPECT_EQ(cache.groupOf(a) != cache.groupOf(b), c.apart);
  }
}

TEST_F(NegotiationCacheTest, AStartTextWithNewVariablesSortsTheStepsAgain) {
  NegotiationCache cache;
  cmStep* a = step();
  cmStep* b = step();
  // The steps differ from the start, but the difference counts only once some expression reads the
  // counter.
  b->dispatchCounter = 1;
  EXPECT_EQ(cache.groupOf(a), cache.groupOf(b)) << "no expression reads the counter yet";
  cache.noteStart("(LoadAvg < 2)");
  EXPECT_EQ(cache.groupOf(a), cache.groupOf(b)) << "a step has no load average";
  // Both steps already have a group by now, so the cache has to give up the earlier sorting when a
  // start text brings in a variable that steps do have.
  cache.noteStart("(DispatchCounter > 0)");
  EXPECT_NE(cache.groupOf(a), cache.groupOf(b));
}

TEST_F(NegotiationCacheTest, TheCopyOfAQueueFollowsAStartAndNothingElse) {
  // What happened to the queue (first, started, last; other waits outside) around the start.
  struct Case {
    const char* name;
    void (*change)(BTreeManager<cmStep, cmStep>& q, cmStep* first, cmStep* started, cmStep* other);
  } cases[] = {
      {"the started step left", [](auto& q, cmStep*, cmStep* started, cmStep*) { q.dequeue(started); }},
      {"the step came back to its place",
       [](auto& q, cmStep*, cmStep* started, cmStep*) {
         // With its arrival_seq unchanged the step returns between first and last, so the order is
         // as before.
         q.dequeue(started);
         q.enqueue(started, nullptr);
       }},
      {"the step came back to another place",
       [](auto& q, cmStep*, cmStep* started, cmStep*) {
         q.dequeue(started);
         // Changed only while the step is out of the queue, which is sorted by it. In this case
         // started goes from 9 to 109 and so lands behind last, which has 10.
         started->arrival_seq += 100;
         q.enqueue(started, nullptr);
       }},
      {"another step came in as the started one left",
       [](auto& q, cmStep*, cmStep* started, cmStep* other) {
         // The queue has three steps before and after, so its length alone does not show that its
         // members changed.
         q.dequeue(started);
         q.enqueue(other, nullptr);
       }},
      {"another step came in and the started one came back",
       [](auto& q, cmStep*, cmStep* started, cmStep* other) {
         q.dequeue(started);
         q.enqueue(other, nullptr);
         q.enqueue(started, nullptr);
       }},
      {"another step left and the started one stayed",
       [](auto& q, cmStep* first, cmStep*, cmStep*) { q.dequeue(first); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NegotiationCache cache;
    cmStep* first = step("", true);
    cmStep* started = step("", true);
    cmStep* last = step("", true);
    cmStep* other = step();
    // This first call makes the copy that started() then has to bring up to date.
    ASSERT_EQ(stepsOf(cache.queue(&cls_)), (std::vector<cmStep*>{first, started, last}));
    // Taken before the change and handed to started(), so the cache can tell the start's own
    // effect from other changes to the queue.
    const uint64_t before = cls_.waiting_queue.version();
    c.change(cls_.waiting_queue, first, started, other);
    cache.started(&cls_, started, 1, before);
    std::vector<cmStep*> now;
    // Reads the real queue in order. The cached copy must match it whatever the case did.
    cls_.waiting_queue.scan([](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); },
                            &now, nullptr);
    EXPECT_EQ(stepsOf(cache.queue(&cls_)), now);
    // The class outlives the case, so its queue is emptied for the next one. Some of these steps
    // are no longer in it, or never were.
    for (cmStep* s : {first, started, last, other}) cls_.waiting_queue.dequeue(s);
  }
}

}  // namespace
