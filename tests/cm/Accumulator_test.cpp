// Machine allocation records, accumulators and the ordered task slot lists: their texts,
// their orders and the references they give back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/sched/Accumulator.h"
#include "cm/sched/Machine_Allocation.h"
#include "tests/cm/SchedFixture.h"

namespace {

class Allocations : public SchedFixture {
 protected:
  void SetUp() override {
    SchedFixture::SetUp();
    m1 = machine("m1");
    m2 = machine("m2");
  }
  cmMachine* m1 = nullptr;
  cmMachine* m2 = nullptr;
};

// A record the accumulator holds a reference on.
class Held : public AccumulatorHeld {
 public:
  int get_ref(const char*) override { return ++count; }
  int rel_ref(const char*) override { return --count; }
  // Starts at 1 for the test's own reference. Nothing is deleted at 0, so these objects can live
  // on the stack.
  int count = 1;
};

TEST_F(Allocations, AdapterAllocationsAreKeptPerAdapterIdentity) {
  ZqSwitchAdapter* a = addSwitchAdapter(m1, "ib0", "InfiniBand", 4);
  ZqSwitchAdapter* twin = addSwitchAdapter(m2, "ib0", "InfiniBand", 4);
  ZqSwitchAdapter* b = addSwitchAdapter(m1, "ib1", "InfiniBand", 4);
  auto* rec = new Machine_Allocation;
  // This is the only reference on the record, so the rel_ref near the end brings the count to 0
  // and deletes it.
  rec->get_ref("test");
  rec->machine = m1;
  ZqAdapter_Allocation* first = rec->getAdapterAllocation(*a);
  EXPECT_EQ(rec->getAdapterAllocation(*a), first);
  EXPECT_NE(rec->getAdapterAllocation(*twin), first) << "an equal name is not the same adapter";
  rec->getAdapterAllocation(*b);
  EXPECT_EQ(first->table, &rec->adapter_allocations);

  cmStep* s = arrived("m1.1.0");
  string out, prefix("  ");
  rec->num_tasks = 2;
  rec->format(out, *firstNode(s), prefix);
  const std::string head =
      "  >>> m1\truns 2 num_tasks(Note: for by_node step, this means num_nodeInstance.)\n"
      "  \t Adapter Allocations number = 3\n  \t\tib0: ";
  // rfind with position 0 is a prefix test: the text must begin with the head, and what follows
  // for each adapter is left open. The three allocations are those of a, twin and b.
  EXPECT_EQ(std::string(out.data()).rfind(head, 0), 0u) << out.data();

  // Swapped away, the allocations belong to the other table: deleting the record frees only
  // the one it received.
  AdapterAllocationTable other(19, 0.75f);
  Machine_Allocation donor;
  ZqAdapter_Allocation* given = donor.getAdapterAllocation(*b);
  // After this swap the outer table holds the donor's single allocation and the donor is empty.
  // The next swap trades that one for the record's three, which gives the sizes 1 and 3 checked
  // below.
  donor.swapAdpAllocations(other);
  rec->swapAdpAllocations(other);
  EXPECT_EQ(rec->adapterAllocationCount(), 1);
  EXPECT_EQ(rec->getAdapterAllocation(*b), given);
  EXPECT_EQ(given->table, &rec->adapter_allocations);
  EXPECT_EQ(other.size(), 3u);
  // The back pointer of each allocation must follow a swap, or it would still name the table of a
  // record that is about to be deleted.
  for (auto& e : other) EXPECT_EQ(e.value->table, &other);
  EXPECT_EQ(rec->rel_ref("test"), 0) << "the last reference deletes the record";
  for (auto& e : other) delete e.value;  // still alive: the leak checker would see them otherwise
}

TEST_F(Allocations, UsagesHoldOneReferenceEachAndAssignmentMovesThem) {
  auto* cpu = new CpuUsage;
  // The test's own reference keeps the usage alive after both records are gone, so the final count
  // can still be read.
  cpu->get_ref("test");
  auto* adp = new ZqAdapterUsage;
  adp->get_ref("test");
  {
    Machine_Allocation a, b;
    CpuUsage* cpus[] = {cpu};
    ZqAdapterUsage* adps[] = {adp};
    a.machine = m1;
    a.num_tasks = 3;
    a.addUsages(cpus, cpus + 1, adps, adps + 1, 2, -2);
    // One reference is the test's and one is held by record a.
    EXPECT_EQ(cpu->display_ref(), 2);
    EXPECT_EQ(a.tasks_placed, 2);
    EXPECT_EQ(a.preference_level, -2);
    b.addUsages(cpus, cpus + 1, adps, adps + 1, 1, 0);
    // The count is 3 before this line. Giving back b's reference makes it 2 and taking a's makes
    // it 3 again; a copy that forgot either half would show 4 or 2.
    b = a;  // gives its own back, takes a's
    EXPECT_EQ(cpu->display_ref(), 3);
    EXPECT_EQ(adp->display_ref(), 3);
    EXPECT_EQ(b.machine, m1);
    EXPECT_EQ(b.num_tasks, 3);
    EXPECT_EQ(b.preference_level, -2);
  }
  EXPECT_EQ(cpu->display_ref(), 1);
  EXPECT_EQ(adp->display_ref(), 1);
  cpu->rel_ref("test");
  adp->rel_ref("test");
}

TEST_F(Allocations, AccumulatorTextAndReferences) {
  // The nodes ask for 2 and 1 tasks, the sum of 3 that formatting is expected to fill in.
  cmStep* s = arrived("m1.2.0", "small", {2, 1});
  string out, prefix;
  {
    Accumulator empty(2);
    empty.format(out, *s, prefix);
    EXPECT_EQ(std::string(out.data()),
              ">>>>>>>>>> Acc for cm_step \"m1.2.0\" <<<<<<<<<<\n\ttask_count     = 0\n\n");
    EXPECT_EQ(s->sched_node_count, 3) << "the tasks of the nodes, counted when not known";
  }

  auto* a = new Machine_Allocation;
  a->machine = m1;
  a->get_ref("test");
  Held partition, share;
  {
    auto* acc = new Accumulator(2);
    acc->addRun(0, a);
    acc->addNonPreferred(1, a);
    acc->incrementTaskCount(2);
    acc->setGxPartition(&partition);
    acc->setMetaResourceAllocation(&share);
    acc->next = new Accumulator(1);
    acc->next->addRun(0, a);
    auto* slot = new Slot;
    slot->machine = m2;
    // The slot and both bit vectors are handed over here; the test frees none of them itself.
    acc->slots[0] = slot;
    acc->unusable = new BitVector(64, 0);
    acc->checkHistory[1] = new BitVector(64, 0);
    // One reference is the test's, and one each comes from the run list, the non-preferred list
    // and the chained accumulator's run list.
    EXPECT_EQ(a->display_ref(), 4);
    acc->format(out, *s, prefix);
    const std::string text = out.data();
    EXPECT_NE(text.find("\ttask_count     = 2\n\t>>>>> runlist[0] <<<<<\n\t\tsize = 1\n\t\tNode 0: "),
              std::string::npos);
    EXPECT_NE(text.find("\t\t\t>>> m1\truns 1 num_tasks("), std::string::npos);
    EXPECT_NE(text.find("\n\t>>>>> non_pref_list[1] <<<<<\n\t\tsize = 1\n"), std::string::npos);
    EXPECT_EQ(text.find("runlist[1]"), std::string::npos) << "empty lists are left out";
    EXPECT_EQ(partition.count, 2);
    // Deleting the first accumulator must also delete the chained one, or the count would stay at
    // 2.
    delete acc;
  }
  EXPECT_EQ(a->display_ref(), 1) << "the accumulator and its chain gave every reference back";
  EXPECT_EQ(partition.count, 1);
  EXPECT_EQ(share.count, 1);
  a->rel_ref("test");
}

TEST_F(Allocations, OrderedListsKeepTheirOrder) {
  // Slots: ascending keys, equal keys first in first out.
  Slot* head = nullptr;
  std::vector<Slot*> made;
  // Three equal keys leave only the order of arrival to sort by.
  for (int64_t key : {0, 0, 0}) {
    made.push_back(new Slot);
    made.back()->key = key;
    // The address of the head is passed because an insert may put the new element first.
    made.back()->order_insert(&head);
  }
  std::vector<Slot*> seen;
  for (Slot* x = head; x; x = x->next) seen.push_back(x);
  EXPECT_EQ(seen, made);
  // The return value is the number of elements dropped: a bound of 3 allows four, and the list has
  // three.
  EXPECT_EQ(Slot::within_bound(&head, 3), 0);
  // These two join behind the three equal keys. With five in the list, a bound of 1 keeps two and
  // drops three, made[2] among them, so the test does not touch that pointer again.
  for (int i = 0; i < 2; ++i) (new Slot)->order_insert(&head);
  EXPECT_EQ(Slot::within_bound(&head, 1), 3) << "keeps bound + 1 of five";
  EXPECT_EQ(head, made[0]);
  EXPECT_EQ(head->next, made[1]);
  EXPECT_EQ(head->next->next, nullptr);
  made[1]->machine = m1;
  // Only made[1] carries this machine, so the head remains alone.
  Slot::find_delete(&head, m1);
  EXPECT_EQ(head->next, nullptr);
  head->delete_list();

  // Machine_Tasks: most free slots first; they give their allocation references back.
  auto* alloc = new Machine_Allocation;
  alloc->get_ref("test");
  Machine_Tasks* mt = nullptr;
  std::vector<Machine_Tasks*> order;
  for (int key : {4, 8, 4}) {
    auto* e = new Machine_Tasks;
    e->key = key;
    e->allocation = alloc;
    // Each entry brings its own reference, which makes four with the test's; deleting the list
    // must bring the count back to 1.
    alloc->get_ref("test");
    e->order_insert(&mt);
    order.push_back(e);
  }
  std::vector<Machine_Tasks*> got;
  for (Machine_Tasks* x = mt; x; x = x->next) got.push_back(x);
  // Key 8 moves to the front, and the two entries with key 4 keep their order of arrival.
  EXPECT_EQ(got, (std::vector<Machine_Tasks*>{order[1], order[0], order[2]}));
  mt->delete_list();
  EXPECT_EQ(alloc->display_ref(), 1);
  alloc->rel_ref("test");

  Step_Task* st = nullptr;
  // This list sorts upward, the opposite direction to the machine list above.
  for (int key : {3, 1, 2}) {
    auto* e = new Step_Task;
    e->key = key;
    e->order_insert(&st);
  }
  EXPECT_EQ(st->key, 1);
  EXPECT_EQ(st->next->key, 2);
  EXPECT_EQ(st->next->next->key, 3);
  st->delete_list();
}

}  // namespace
