// What the main cluster keeps of a local cluster's shares for a step: the shares for an
// immediate start in order of start time, their projections onto candidate start times, and
// the one record per cluster.
#include <gtest/gtest.h>

#include <vector>

#include "cm/scale/ClusterResources.h"
#include "lib/model/ZqMCluster.h"

namespace {

// The caller owns the one reference taken here and gives it back with rel_ref("test"), so a count
// of 1 later means that no record holds the share any more.
MetaResourceAllocation* shareAt(int start) {
  auto* s = new MetaResourceAllocation;
  s->_start_time_delta = start;
  s->get_ref("test");
  return s;
}

MetaResponseSchedulingAid* aid(std::vector<int> consume, std::vector<int> release) {
  auto* a = new MetaResponseSchedulingAid;
  for (int c : consume) a->_resource_consume_time_deltas.insert(c);
  for (int r : release) a->_resource_release_time_deltas.insert(r);
  a->get_ref("test");
  return a;
}

// The candidates whose slot holds share.
std::vector<int> marked(const ClusterMetaResourceAllocations& c, const std::vector<int>& candidates,
                        const MetaResourceAllocation* share) {
  // Slot i belongs to candidate i, so the list must be the one given to the projection. Shares are
  // compared by pointer.
  std::vector<int> out;
  for (size_t i = 0; i < c.projections().size(); ++i)
    if (c.projections()[i] == share) out.push_back(candidates[i]);
  return out;
}

}  // namespace

TEST(ClusterResources, ProjectionsFollowTheClustersResourceChanges) {
  auto* west = new ZqMCluster("west");
  west->get_ref("test");
  const std::vector<int> candidates = {50, 100, 150, 160, 170, 299, 300};
  struct Case {
    const char* what;
    std::vector<int> consume, release;
    bool withAid;
    int start;
    int64_t duration;
    std::vector<int> expected;
  };
  // In the second case 50 lies before the release at 100, 300 is no longer below the next release,
  // and 160 would end at 260, exactly on the consumption, which is already outside. In the last
  // case the end is 4294967301, past the consumption at 1000, and so is the end of every
  // candidate.
  const std::vector<Case> cases = {
      {"without an aid, every candidate", {}, {}, false, 150, 100, candidates},
      // Releases at 100 and 300 around the start 150; consumptions at 120 and 260 around its
      // end 250: candidates in [100, 300) that end in [120, 260).
      {"between two releases, ending between two consumptions", {120, 260, 500}, {100, 300}, true, 150, 100,
       {100, 150}},
      {"no release before the start, no consumption after the end", {}, {200}, true, 150, 100,
       {50, 100, 150, 160, 170}},
      {"a duration past 32 bits does not wrap", {1000}, {}, true, 0, (int64_t(1) << 32) + 5, candidates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterMetaResourceAllocations record(west);
    MetaResponseSchedulingAid* a = c.withAid ? aid(c.consume, c.release) : nullptr;
    // A null aid is allowed and sets no limits, as the first case shows.
    record.setSchedulingAid(a);
    MetaResourceAllocation* s = shareAt(c.start);
    record.projectMetaResourceAllocation(s, candidates, c.duration);
    EXPECT_EQ(marked(record, candidates, s), c.expected);
    // The record still holds its own references here and drops them at the end of the iteration.
    s->rel_ref("test");
    if (a) a->rel_ref("test");
  }
  EXPECT_EQ(west->display_ref(), 1) << "each record released the cluster";
  west->rel_ref("test");
}

TEST(ClusterResources, AProjectionReplacesTheOneBefore) {
  ClusterMetaResourceAllocations record(nullptr);
  MetaResourceAllocation* first = shareAt(0);
  MetaResourceAllocation* second = shareAt(60);
  const std::vector<int> candidates = {0, 60};
  record.projectMetaResourceAllocation(first, candidates, 10);
  // One reference belongs to the test and one to each of the two slots; without an aid both
  // candidates take the share.
  EXPECT_EQ(first->display_ref(), 3);
  record.projectMetaResourceAllocation(second, candidates, 10);
  EXPECT_EQ(first->display_ref(), 1) << "released by both slots";
  EXPECT_EQ(second->display_ref(), 3);
  record.clearProjections();
  EXPECT_EQ(second->display_ref(), 1);
  first->rel_ref("test");
  second->rel_ref("test");
}

TEST(ClusterResources, SharesForAnImmediateStartAreKeptInOrderOnePerDelta) {
  MetaResourceAllocation* late = shareAt(60);
  MetaResourceAllocation* now = shareAt(0);
  MetaResourceAllocation* old30 = shareAt(30);
  MetaResourceAllocation* new30 = shareAt(30);
  {
    // The scope ends the record before the counts are checked, so a reference it failed to release
    // would show as a count above 1.
    ClusterMetaResourceAllocations record(nullptr);
    for (MetaResourceAllocation* s : {late, now, old30, new30}) record.addAllocation(s);
    // Added as 60, 0, 30 and 30, the shares come out as 0, 30 and 60, and the later share for 30
    // has taken the place of the earlier one.
    EXPECT_EQ(record.allocations(), (std::vector<MetaResourceAllocation*>{now, new30, late}));
    EXPECT_EQ(old30->display_ref(), 1) << "the replaced share is released";
  }
  for (MetaResourceAllocation* s : {late, now, old30, new30}) {
    EXPECT_EQ(s->display_ref(), 1);
    s->rel_ref("test");
  }
}

TEST(ClusterResources, OneRecordPerCluster) {
  auto* west = new ZqMCluster("west");
  auto* east = new ZqMCluster("east");
  west->get_ref("test");
  east->get_ref("test");
  {
    // The first request for a cluster creates its record and later ones return the same pointer,
    // even after a record for another cluster was added.
    ScaleAcrossClusterResources resources;
    ClusterMetaResourceAllocations* w = resources.do_get(west);
    EXPECT_EQ(resources.do_get(east)->cluster(), east);
    EXPECT_EQ(resources.do_get(west), w);
    EXPECT_EQ(resources.clusters().size(), 2u);
    // One reference from the test and one from the record; asking for west a second time added
    // none.
    EXPECT_EQ(west->display_ref(), 2);
  }
  EXPECT_EQ(west->display_ref(), 1);
  west->rel_ref("test");
  east->rel_ref("test");
}
