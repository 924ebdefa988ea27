// The hierarchical fan-out's tree and its records on the wire: who forwards to whom, which
// machines a lost child takes with it, and records that round-trip or are refused whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/hier/Hierarchical.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/stream/StreamConnection.h"

namespace {

HierarchicalCommunique tree(int n, int fanout) {
  HierarchicalCommunique c(2, 4, 1);
  c.fanout = fanout;
  for (int i = 0; i < n; ++i) c.destinations.push_back(string(("m" + std::to_string(i)).c_str()));
  return c;
}

TEST(HierarchicalTree, PreorderAndSubtrees) {
  struct Case {
    int n, fanout;
    std::vector<int> preorder;
  } cases[] = {
      {10, 2, {0, 1, 3, 7, 5, 9, 2, 4, 8, 6}},
      {1, 2, {0}},
      {5, 1, {0, 1, 2, 3, 4}},
      {7, 3, {0, 1, 4, 2, 5, 3, 6}},
  };
  for (const Case& k : cases) {
    HierarchicalCommunique c = tree(k.n, k.fanout);
    EXPECT_EQ(c.subtree(0, 1), k.preorder) << k.n << " machines, fan-out " << k.fanout;
    // Every machine is reached exactly once.
    std::vector<int> seen(static_cast<size_t>(k.n), 0);
    for (int i : c.subtree(0, 1)) ++seen[static_cast<size_t>(i)];
    for (int s : seen) EXPECT_EQ(s, 1);
  }
  HierarchicalCommunique c = tree(10, 2);
  // The child at 1 (stride 2) forwards to 3 and 5 with stride 4; a lost 1 takes 3, 7, 5, 9.
  HierarchicalCommunique one = c.forChild(1);
  EXPECT_EQ(one.stride, 2);
  EXPECT_EQ(c.children(1, 2), (std::vector<int>{3, 5}));
  EXPECT_EQ(c.subtree(1, 2), (std::vector<int>{1, 3, 7, 5, 9}));
  // Fan-out 0 takes the library default.
  HierarchicalCommunique d = tree(4, 0);
  EXPECT_EQ(d.children(0, 1).size(), static_cast<size_t>(HierarchicalCommunique::global_fanout));
  // A communique without destinations (as one may be read) names no node, not even index 0.
  HierarchicalCommunique none = tree(0, 2);
  EXPECT_TRUE(none.subtree(0, 1).empty());
}

// Writes c (as a failure report when failure) and reads it back into a fresh communique.
bool roundTrip(HierarchicalCommunique& c, HierarchicalCommunique& back, bool failure = false) {
  auto* mem = new MemoryConnection;
  ZqStream out(mem);
  out.encode();
  if (!(failure ? c.routeFailure(out) : c.route(out)) || !out.endofrecord(1)) return false;
  datum* d = mem->writtenDatum();
  bool ok;
  {
    ZqStream in(new MemoryConnection(d->dptr, static_cast<unsigned>(d->dsize)));
    in.decode();
    in.skiprecord();
    ok = failure ? back.routeFailure(in) : back.route(in);
  }
  delete[] d->dptr;
  delete d;
  return ok;
}

TEST(HierarchicalRecords, RoundTripAndRefusals) {
  register_shared_records();
  HierarchicalCommunique c = tree(3, 2);
  c.originator = "schedd";
  c.index = 2;
  c.stride = 2;
  auto cmd = std::make_shared<HierJobCmd>();
  cmd->stepId = "h.1.0";
  cmd->command = 56;
  cmd->dispatchTime = 1700000100;
  cmd->done = {string("m1")};
  cmd->errors = {{string("m2"), HIC_NOT_APPLICABLE}, {string("m1"), HIC_UNREACHABLE | HIC_COLLATERAL}};
  c.data = cmd;
  HierarchicalCommunique back;
  ASSERT_TRUE(roundTrip(c, back, true));
  EXPECT_EQ(back.index, 2);
  EXPECT_STREQ(back.originator.data(), "schedd");
  auto* got = dynamic_cast<HierJobCmd*>(back.data.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->command, 56);
  EXPECT_EQ(got->dispatchTime, 1700000100);
  ASSERT_EQ(got->done.size(), 1u);
  ASSERT_EQ(got->errorCount(), 2);
  string name;
  int code = 0;
  ASSERT_TRUE(got->getErrorMachine(1, name, code));
  EXPECT_STREQ(name.data(), "m1");
  EXPECT_EQ(code, HIC_UNREACHABLE | HIC_COLLATERAL);

  // A start order carries its job whole.
  auto* job = new Job;
  job->get_ref("test");
  job->name = "h.1";
  job->scheddHost = "schedd";
  auto* step = new Step;
  step->stepId = "h.1.0";
  job->addStep(step);
  auto order = std::make_shared<JobStartOrder>(1);
  order->setJob(job);
  order->stepId = "h.1.0";
  order->scaleAcross1 = {'a', 'b'};
  c.data = order;
  HierarchicalCommunique back2;
  ASSERT_TRUE(roundTrip(c, back2));
  auto* o = dynamic_cast<JobStartOrder*>(back2.data.get());
  ASSERT_NE(o, nullptr);
  ASSERT_NE(o->job(), nullptr);
  EXPECT_STREQ(o->job()->scheddHost.data(), "schedd");
  EXPECT_NE(o->job()->findStep("h.1.0"), nullptr);
  EXPECT_EQ(o->scaleAcross1, (std::vector<char>{'a', 'b'}));
  EXPECT_TRUE(o->scaleAcross2.empty());
  job->rel_ref("test");

  // What a decoder refuses: an index past the destinations, a stride of 0, an unknown record.
  struct Bad {
    const char* what;
    void (*spoil)(HierarchicalCommunique&);
  } bad[] = {
      {"index past the list", [](HierarchicalCommunique& x) { x.index = 3; }},
      {"stride 0", [](HierarchicalCommunique& x) { x.stride = 0; }},
      {"fan-out out of range", [](HierarchicalCommunique& x) { x.fanout = -1; }},
  };
  for (const Bad& b : bad) {
    HierarchicalCommunique x = tree(3, 2);
    x.data = std::make_shared<HierMasterPort>();
    b.spoil(x);
    HierarchicalCommunique y;
    EXPECT_FALSE(roundTrip(x, y)) << b.what;
  }
  struct Unknown : HierMasterPort {
    int sub_type() const override { return 999; }
  };
  HierarchicalCommunique x = tree(1, 2);
  x.data = std::make_shared<Unknown>();
  HierarchicalCommunique y;
  EXPECT_FALSE(roundTrip(x, y)) << "unknown record type";
}

}  // namespace
