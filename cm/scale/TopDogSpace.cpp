/*
 * Finds the earliest future time at which a scale-across step fits on the main cluster and the
 * local clusters together, and books that time for it as a top dog. Control starts in
 * schedule_scale_across_top_dog_main, which has the local clusters report when resources are
 * released and consumed, merges the times into ascending lists and cuts the releases into regions.
 * n_search then narrows one region down through lowestCandidate, which tests main, asks the locals
 * about what is still unknown and tries the division. The steps share the ScaleAcrossStepData:
 * index k means the same release time in release_time_deltas and in each cluster's projections, so
 * the times must be gathered before a search runs.
 */
#include "cm/scale/TopDogSpace.h"

#include <algorithm>
#include <climits>

#include "cm/daemon/cm.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/scale/MainFlow.h"
#include "cm/scale/MainStart.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SchedulingReasons.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/VirtualSpaces.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"
#include "zqapi/util/TextUtil.h"

using namespace ScaleAcross;

namespace {

const char* const kNoTopDog = "Not enough resources for this step as top-dog.\n";

// Copies the deltas in their stored order, so a position in the copy is the same index k that the
// projections use.
std::vector<int> releasesOf(ScaleAcrossStepData& sa) {
  return std::vector<int>(sa.release_time_deltas.begin(), sa.release_time_deltas.end());
}

void freeShares(MetaScheduler::Shares* list) { delete list; }

}  // namespace

// Each round asks the space about up to n indexes and keeps the gap just below the lowest one that
// worked. An answer already found survives a later round that finds nothing, because found is
// overwritten only by a lower index. A null space, n below 1 or an empty range gives -1 without a
// call.
int n_search(int begin, int end, int n, nSearchSpace* space) {
  if (space == nullptr || n < 1 || begin > end) return -1;
  int lo = begin, hi = end, found = -1;
  while (lo <= hi) {
    std::vector<int> tried;
    // 64-bit, so that neither the width nor width * j below can overflow an int.
    const int64_t width = int64_t(hi) - lo + 1;
    if (width <= n) {
      for (int k = lo; k <= hi; ++k) tried.push_back(k);
    } else {
      // n points spread over lo..hi, the last at hi.
      for (int j = 1; j <= n; ++j) {
        // With lo 0, hi 9 and n 4 the width is 10 and the points are 1, 4, 6 and 9. The last point
        // has to be hi itself: a miss there is what allows the search to give up on the whole
        // range.
        const int k = static_cast<int>(lo + (width * j) / n - 1);
        if (tried.empty() || tried.back() < k) tried.push_back(k);
      }
    }
    const int pos = space->lowestCandidate(tried);
    // None up to hi: nothing earlier either.
    if (pos < 0) break;
    found = tried[pos];
    // The point before the found one failed, so the answer lies above it. If 6 is the lowest
    // success among 1, 4, 6 and 9, the next range is 5..5; if 5 then fails, 6 is returned. When
    // each index of the range was tried, lo passes hi here and the loop ends.
    hi = found - 1;
    if (pos > 0) lo = tried[pos - 1] + 1;
  }
  return found;
}

// Takes one reference on each cluster of its own copied list, which the destructor gives back, so
// the clusters outlast a search that waits for answers. The virtual space is not owned in this
// way: the destructor leaves it in place, and the caller removes it or turns it into the top dog's
// space.
ScaleAcrossTopDogSearchSpace::ScaleAcrossTopDogSearchSpace(Hard& scheduler, cmStep* step,
                                                           const std::vector<ZqMCluster*>& clusters, int space)
    : virtual_space(space), scheduler_(scheduler), step_(step), clusters_(clusters) {
  for (ZqMCluster* c : clusters_) c->get_ref("ScaleAcrossMain");
}

ScaleAcrossTopDogSearchSpace::~ScaleAcrossTopDogSearchSpace() {
  freeShares(best_solution);
  ScaleAcrossMain::releaseAll(clusters_);
}

// The common time base of the cycle, to which the deltas are added; not the clock, which moves on
// while answers are awaited.
int64_t ScaleAcrossTopDogSearchSpace::tNow() const { return cm::thecm ? cm::thecm->sa_t_now : 0; }

// The result has one entry for each candidate, in the same order, with -1 where main fails.
// Keeping the failed places lets lowestCandidate return a position that is valid in the caller's
// list: candidates 1, 4, 6 with 1 failing give -1, 4, 6.
std::vector<int> ScaleAcrossTopDogSearchSpace::checkMainResources(const std::vector<int>& candidates) {
  dprintfx(D_SCHED_CALLS, "checkMainResources: Entered\n");
  ScaleAcrossStepData* sa = step_->findScaleAcross();
  VirtualSpaceTable* vs = virtual_spaces();
  std::vector<int> checked;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const int k = candidates[i];
    const int d = sa->release_time_deltas[k];
    const int64_t when = addSaturating(tNow(), d);
    bool pass = false;
    SavedSpaceWindow saved;
    // The space is moved to the candidate's start before the check, because the global resources
    // are judged over the window from that space to the last one the step would interfere with.
    const int moved = scheduler_.moveVirtualSpace(virtual_space, when);
    if (moved < 1) {
      dprintfx(D_ALWAYS,
               "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move virtual space %d to "
               "time %d\n",
               virtual_space, clampInt(when));
    } else {
      // The move returns the index to use from now on, which may differ from the old one. The
      // member must follow it, since the next candidate, and later the caller, move or remove the
      // space by this index.
      virtual_space = moved;
      vs->current = moved;
      vs->last = scheduler_.computeLastInterferingVirtualSpace(step_);
      int maxNodes = INT_MAX, maxTasks = INT_MAX;
      // A nonzero result means that main lacks resources; the candidate passes on zero.
      if (scheduler_.globalResource_check(step_, maxNodes, maxTasks)) {
        dprintfx(D_FULLDEBUG,
                 "SA: not enough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, maxTasks "
                 "= %d\n",
                 step_->id().data(), vs->current, vs->last, clampInt(when), maxNodes, maxTasks);
      } else {
        dprintfx(D_FULLDEBUG,
                 "SA: enough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, maxTasks = "
                 "%d\n",
                 step_->id().data(), vs->current, vs->last, clampInt(when), maxNodes, maxTasks);
        pass = true;
      }
    }
    if (pass) {
      dprintfx(D_NEGOTIATE, "SA: proposedStartTimeDelta[%d] = %d will be checked on LOCAL\n", static_cast<int>(i), d);
      checked.push_back(k);
    } else {
      dprintfx(D_NEGOTIATE,
               "SA: proposedStartTimeDelta[%d] = %d will not be checked: MAIN does not pass resource check for it\n",
               static_cast<int>(i), d);
      checked.push_back(-1);
    }
  }
  dprintfx(D_SCHED_CALLS, "checkMainResources: Exiting(%d)\n", __LINE__);
  return checked;
}

// True as soon as one cluster lacks a projection for one candidate that main passed. An index
// beyond the projections counts as lacking, and -1 entries are skipped. False saves a whole
// exchange with the local clusters.
bool ScaleAcrossTopDogSearchSpace::needToCheckCandidates(const std::vector<int>& candidates) {
  dprintfx(D_SCHED_CALLS, "needToCheckCandidates: Entered\n");
  ScaleAcrossStepData* sa = step_->findScaleAcross();
  bool need = false;
  for (ZqMCluster* c : clusters_) {
    ClusterMetaResourceAllocations* rec = sa->cluster_resources.do_get(c);
    for (int k : candidates)
      if (k >= 0 && (static_cast<size_t>(k) >= rec->projections().size() || rec->projections()[k] == nullptr))
        need = true;
  }
  dprintfx(D_SCHED_CALLS, "needToCheckCandidates: Exiting(%d)\n", need ? 1 : 0);
  return need;
}

// Fills the order for one cluster. A candidate already answered or asked, or ruled out by main, is
// not wasted: its place goes to the first of the cluster's own release times that is still
// unknown, so that one exchange also prepares later rounds. If there is none, the order simply
// carries fewer times, possibly none at all.
void ScaleAcrossTopDogSearchSpace::computeProposedStartTimeDeltas(const std::vector<int>& checked,
                                                                  MetaOrderScheduleMaxSubStep* order,
                                                                  ZqMCluster* cluster) {
  dprintfx(D_SCHED_CALLS, "computeProposedStartTimeDeltas: Entered\n");
  ScaleAcrossStepData* sa = step_->findScaleAcross();
  const std::vector<int> releases = releasesOf(*sa);
  ClusterMetaResourceAllocations* rec = sa->cluster_resources.do_get(cluster);
  auto empty = [&](int k) {
    return k >= 0 && (static_cast<size_t>(k) >= rec->projections().size() || rec->projections()[k] == nullptr);
  };
  const int64_t duration = step_->expectedWallClockRemaining();
  for (int k : checked) {
    int chosen = -1;
    if (empty(k)) {
      dprintfx(D_NEGOTIATE, "SA: proposedStartTimeDelta = %5d, will check\n", releases[k]);
      chosen = k;
    } else {
      dprintfx(D_NEGOTIATE, "SA: proposedStartTimeDelta = %5d, will not check. Looking for something else.\n",
               k >= 0 ? releases[k] : -1);
      // A cluster without an aid gets an empty one, so the loop below finds no substitute instead
      // of reading through null.
      if (rec->schedulingAid() == nullptr) {
        auto* aid = new MetaResponseSchedulingAid;
        rec->setSchedulingAid(aid);
      }
      const Vector<int>& own = rec->schedulingAid()->_resource_release_time_deltas;
      for (int i = 0; i < own.size() && chosen < 0; ++i) {
        // The cluster's own time has to be turned into its index in the merged list. With a merged
        // list of 0, 300, 600 and an own time of 600, index 2 is tested for a projection.
        auto at = std::find(releases.begin(), releases.end(), own[i]);
        if (at != releases.end() && empty(static_cast<int>(at - releases.begin()))) {
          chosen = static_cast<int>(at - releases.begin());
          dprintfx(D_NEGOTIATE, "SA: proposedStartTimeDelta = %5d, will check instead.\n", releases[chosen]);
        }
      }
    }
    if (chosen < 0) continue;
    order->_proposed_start_time_deltas.insert(releases[chosen]);
    // Asked: every candidate of the same window holds a placeholder until the answer comes.
    auto* placeholder = new MetaResourceAllocation;
    // Both fields take the delta in seconds, not the index k.
    placeholder->_start_time_delta = releases[chosen];
    placeholder->_index_start_time_delta = releases[chosen];
    placeholder->cluster_name = cluster->name;
    placeholder->get_ref("ScaleAcrossMain");
    dprintfx(D_FULLDEBUG, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n", releases[chosen],
             cluster->name.data());
    // Projecting at once, inside the loop, matters: the next entries of checked then see this
    // window as taken and do not ask about it a second time.
    rec->projectMetaResourceAllocation(placeholder, releases, duration);
    placeholder->rel_ref("ScaleAcrossMain");
  }
  dprintfx(D_SCHED_CALLS, "computeProposedStartTimeDeltas: Exiting(%d)\n", order->_proposed_start_time_deltas.size());
}

// Waits for the answers to the orders just sent and lays each returned allocation over the
// projections of the cluster it came from. Answers of another type or without a cluster are
// ignored. The step's scale-across lock is taken here for one answer at a time, around the change
// to the records.
void ScaleAcrossTopDogSearchSpace::collectAnswers() {
  static const char* const fn = "ScaleAcrossTopDogSearchSpace::collectAnswers()";
  ScaleAcrossStepData* sa = step_->findScaleAcross();
  const std::vector<int> releases = releasesOf(*sa);
  const int64_t duration = step_->expectedWallClockRemaining();
  sa->awaitAnswers(sa->response_states, [&](MetaData* m) {
    dprintfx(D_FULLDEBUG, "SA: save %s for later processing\n", m->type_name());
    auto* r = dynamic_cast<MetaResponseMaxSubStep*>(m);
    if (r == nullptr || m->cluster() == nullptr) return;
    lock_write(step_->scale_across_lock, fn, "_scale_across_lock");
    ClusterMetaResourceAllocations* rec = sa->cluster_resources.do_get(m->cluster());
    ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
    for (MetaResourceAllocation* s = r->_max_sub_steps.list.next(at); s; s = r->_max_sub_steps.list.next(at)) {
      // The name is set from the sender of the answer, before the allocation enters the
      // projections and from there the division.
      s->cluster_name = m->cluster()->name;
      dprintfx(D_FULLDEBUG, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n", s->_start_time_delta,
               s->cluster_name.data());
      rec->projectMetaResourceAllocation(s, releases, duration);
    }
    lock_release(step_->scale_across_lock, fn, "_scale_across_lock");
  });
}

// Works from cheap to costly: main's own check, then an exchange with the locals if something is
// unknown, then the division at each remaining candidate in ascending order. The result is a
// position in candidates, not an index k. As a side effect the best start and its shares are kept
// in the object, and the caller relies on them after the search.
int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int>& candidates) {
  static const char* const fn = "int ScaleAcrossTopDogSearchSpace::lowestCandidate()";
  dprintfx(D_SCHED_CALLS, "lowestCandidate: Entered\n");
  ScaleAcrossStepData* sa = step_->findScaleAcross();
  const std::vector<int> checked = checkMainResources(candidates);
  // With main short of resources at each candidate no local answer could help, so nothing is sent.
  if (std::all_of(checked.begin(), checked.end(), [](int k) { return k < 0; })) {
    dprintfx(D_NEGOTIATE, "SA: TD solution not found at any time proposed so far due to MAIN resource constraints\n");
    dprintfx(D_SCHED_CALLS, "lowestCandidate: Exiting(%d)\n", -1);
    return -1;
  }
  if (needToCheckCandidates(checked)) {
    for (size_t i = 0; i < clusters_.size(); ++i)
      dprintfx(D_NEGOTIATE, "SA: active_cluster[%d] = %s\n", static_cast<int>(i), clusters_[i]->name.data());
    for (size_t i = 0; i < clusters_.size(); ++i) {
      ZqMCluster* c = clusters_[i];
      // Each cluster needs an order of its own, since the times still unknown differ from cluster
      // to cluster. The order is filled after it is wrapped but before it is sent; an order
      // without times is dropped unsent.
      auto* order = new MetaOrderScheduleMaxSubStep;
      MetaOrderForScheduling* wrapper = ScaleAcrossMain::orderFor(step_, order);
      computeProposedStartTimeDeltas(checked, order, c);
      if (order->_proposed_start_time_deltas.size() == 0)
        dprintfx(D_NEGOTIATE,
                 "SA: active_cluster[%d] = %s will not be checked this iteration - no start times to check\n",
                 static_cast<int>(i), c->name.data());
      else
        ScaleAcrossMain::sendToEach(step_, wrapper, {c});
      wrapper->rel_ref(fn);
    }
    collectAnswers();
  } else {
    dprintfx(D_NEGOTIATE, "SA: TD no need to compute resources on LOCALs, saved one trip!\n");
  }
  const DivisionStep division = DivisionStep::of(*step_);
  for (size_t i = 0; i < checked.size(); ++i) {
    const int k = checked[i];
    if (k < 0) continue;
    MetaScheduler::Shares at_k;
    ContextList<MetaResourceAllocation>::cursor_t at = nullptr;
    // Gathers what each cluster offers at this one start. A cluster without a projection at k adds
    // nothing, and the division has to manage with the others.
    for (ClusterMetaResourceAllocations* rec : sa->cluster_resources.clusters())
      if (static_cast<size_t>(k) < rec->projections().size() && rec->projections()[k])
        at_k.insert_last(rec->projections()[k], at);
    const int d = sa->release_time_deltas[k];
    dprintfx(D_NEGOTIATE, "SA: START_TIME_DELTA[%d] = %d\n", static_cast<int>(i), d);
    auto* result = new MetaScheduler::Shares;
    DivisionReasons reasons;
    if (MetaScheduler::schedule_step(division, at_k, *result, reasons)) {
      dprintfx(D_NEGOTIATE, "SA: TD solution found for step %s at %d\n", step_->id().data(), d);
      // Later calls may succeed at a later time than an earlier call did, so the shares are
      // replaced only by a smaller delta. Either way result has one owner: best_solution, or freed
      // here.
      if (d < best_start_time_delta) {
        best_start_time_delta = d;
        freeShares(best_solution);
        best_solution = result;
      } else {
        freeShares(result);
      }
      dprintfx(D_SCHED_CALLS, "lowestCandidate: Exiting(%d)\n", static_cast<int>(i));
      return static_cast<int>(i);
    }
    freeShares(result);
  }
  dprintfx(D_NEGOTIATE, "SA: TD solution not found for step %s\n", step_->id().data());
  dprintfx(D_SCHED_CALLS, "lowestCandidate: Exiting(%d)\n", -1);
  return -1;
}

// Replaces the step's release and consume times with the union of what the given clusters report.
// It must run before any index into release_time_deltas is used, because the lists and the
// projections are renewed here together.
void Hard::get_scale_across_scheduling_aid_main(cmStep* step, std::vector<ZqMCluster*>& clusters) {
  static const char* const fn = "void Hard::get_scale_across_scheduling_aid_main()";
  ScaleAcrossStepData* sa = step->findScaleAcross();
  cm* d = cm::thecm;
  if (sa == nullptr || d == nullptr) return;
  const int64_t t_now = d->sa_t_now;
  // The seconds since the T_NOW at which this step last became top dog, or -1 when it has not been
  // one. With a previous T_NOW of 1000 and 1060 now, the clusters are sent 60.
  const int64_t delta = sa->previous_t_now ? t_now - sa->previous_t_now : -1;
  dprintfx(D_NEGOTIATE, "SA: T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n", clampInt(t_now),
           clampInt(sa->previous_t_now), clampInt(delta), clampInt(cmModel::now()));
  auto* order = new MetaOrderSchedulingAid;
  order->_time_delta_to_prior_T_NOW = clampInt(delta);
  MetaOrderForScheduling* wrapper = ScaleAcrossMain::orderFor(step, order);
  dprintfx(D_NEGOTIATE, "SA: Request ScaleAcrossSchedulingAid for %s from the following local clusters:\n",
           step->id().data());
  for (ZqMCluster* c : clusters) dprintfx(D_NEGOTIATE, "SA:     %s\n", c->name.data());
  ScaleAcrossMain::sendToEach(step, wrapper, clusters);
  wrapper->rel_ref(fn);

  sa->awaitAnswers(sa->response_states, [&](MetaData* m) {
    auto* aid = dynamic_cast<MetaResponseSchedulingAid*>(m);
    if (aid == nullptr || m->cluster() == nullptr) return;
    lock_write(step->scale_across_lock, fn, "_scale_across_lock");
    sa->cluster_resources.do_get(m->cluster())->setSchedulingAid(aid);
    lock_release(step->scale_across_lock, fn, "_scale_across_lock");
  });

  std::vector<int> releases, consumes;
  lock_write(step->scale_across_lock, fn, "_scale_across_lock");
  for (ZqMCluster* c : clusters) {
    ClusterMetaResourceAllocations* rec = sa->cluster_resources.do_get(c);
    // A cluster that gave no answer is treated as one with no releases, no consumes and no limit
    // reached.
    if (rec->schedulingAid() == nullptr) rec->setSchedulingAid(new MetaResponseSchedulingAid);
    MetaResponseSchedulingAid* aid = rec->schedulingAid();
    const Vector<int>& rel = aid->_resource_release_time_deltas;
    const Vector<int>& con = aid->_resource_consume_time_deltas;
    dprintfx(D_NEGOTIATE, "SA: Local cluster %s: %d releases, %d consumes, max_top_dogs reached = %s\n",
             c->name.data(), rel.size(), con.size(),
             (aid->_flags & MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED) ? "true" : "false");
    for (int i = 0; i < rel.size(); ++i) {
      dprintfx(D_FULLDEBUG, "SA:     resource release time = %d\n", rel[i]);
      // Duplicates are dropped so that each time has exactly one index. Releases of 0, 300 from
      // one cluster and 300, 600 from another become 0, 300, 600.
      if (std::find(releases.begin(), releases.end(), rel[i]) == releases.end()) releases.push_back(rel[i]);
    }
    for (int i = 0; i < con.size(); ++i) {
      dprintfx(D_FULLDEBUG, "SA:     resource consume time = %d\n", con[i]);
      if (std::find(consumes.begin(), consumes.end(), con[i]) == consumes.end()) consumes.push_back(con[i]);
    }
  }
  // The regions and n_search both depend on ascending order.
  std::sort(releases.begin(), releases.end());
  std::sort(consumes.begin(), consumes.end());
  dprintfx(D_NEGOTIATE, "SA: Aggregate: %d releases, %d consumes\n", static_cast<int>(releases.size()),
           static_cast<int>(consumes.size()));
  for (int r : releases) dprintfx(D_FULLDEBUG, "SA:     release time delta = %d\n", r);
  for (int c : consumes) dprintfx(D_FULLDEBUG, "SA:     consume time delta = %d\n", c);
  // Projections are indexed by position in the release list, so those made for an earlier list
  // would stand for other times; they are renewed under the same lock as the lists.
  for (ZqMCluster* c : clusters) sa->cluster_resources.do_get(c)->emptyProjections(releases.size());
  sa->release_time_deltas.assign(releases.begin(), releases.end());
  sa->consume_time_deltas.assign(consumes.begin(), consumes.end());
  lock_release(step->scale_across_lock, fn, "_scale_across_lock");
}

// Returns true only when the step was given a future start, its shares were assigned and a TopDog
// was made. The other ways out leave a reason or a log entry, and a virtual space added here is
// removed again.
bool Hard::schedule_scale_across_top_dog_main(cmStep* step, std::vector<ZqMCluster*>& clusters) {
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_top_dog_main: Entered\n");
  cm* d = cm::thecm;
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (d == nullptr || sa == nullptr) return false;
  const char* id = step->id().data();
  ScaleAcrossMain::clearExchange(*sa);
  get_scale_across_scheduling_aid_main(step, clusters);

  int limited = 0;
  for (ZqMCluster* c : clusters) {
    MetaResponseSchedulingAid* aid = sa->cluster_resources.do_get(c)->schedulingAid();
    // A cluster at its limit adds a reason but stays in the search; its times, if it sent any,
    // still count.
    if (aid && (aid->_flags & MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED)) {
      string text;
      dprintfToBuf(text, 3,
                   "This step can not become a top-dog on cluster %s. MAX_TOP_DOGS limit reached on this cluster.\n",
                   c->name.data());
      SchedulingReasons::addReason(text);
      ++limited;
    }
  }
  const std::vector<int> R = releasesOf(*sa);
  const std::vector<int> C(sa->consume_time_deltas.begin(), sa->consume_time_deltas.end());
  // Without release times there is no candidate to test. The limit is named as the cause only when
  // it was reached on each of the clusters.
  if (R.empty()) {
    string text;
    if (limited > 0 && limited == static_cast<int>(clusters.size())) text = "MAX_TOP_DOGS limit reached on all local clusters.\n";
    text += kNoTopDog;
    dprintfx(D_NEGOTIATE, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, text.data());
    SchedulingReasons::addReason(text);
    return false;
  }

  VirtualSpaceTable* vs = virtual_spaces();
  SavedSpaceWindow saved;
  // Added one second after the first space, as a starting place only; the search moves it to each
  // candidate's time.
  const int space = addVirtualSpace(addSaturating(vs->timeOf(0), 1));
  if (space < 1) {
    dprintfx(D_ALWAYS, "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not allocate a new virtual space.\n",
             id);
    return false;
  }
  ScaleAcrossTopDogSearchSpace search(*this, step, clusters, space);

  // Regions: within one, a start at any of its release times ends between the same two
  // consume times.
  const int64_t t = step->expectedWallClockRemaining();
  std::vector<int> starts{0};
  std::vector<int64_t> bounds;
  for (size_t k = 0; k + 1 < R.size(); ++k) {
    // A new region begins where delaying the start pushes the step's end past a consume time,
    // since the later start may then find fewer resources. With releases 0, 100, 200, 300, a run
    // time of 150 and a consume at 260, the ends are 150, 250, 350, 450. As 260 lies between 250
    // and 350, the regions are indexes 0..1 and 2..3. A consume exactly at lo counts as well: the
    // earlier run is over by then, the later one is not.
    const int64_t lo = addSaturating(R[k], t), hi = addSaturating(R[k + 1], t);
    for (int c : C)
      if (lo <= c && c < hi) {
        starts.push_back(static_cast<int>(k + 1));
        bounds.push_back(c);
        break;
      }
  }
  const int regions = static_cast<int>(starts.size());
  // The index before the next region's start, or the last release for the final region; in the
  // example above 1 and 3.
  auto lastOf = [&](int r) { return r + 1 < regions ? starts[r + 1] - 1 : static_cast<int>(R.size()) - 1; };
  for (int r = 0; r < regions; ++r)
    dprintfx(D_NEGOTIATE,
             "SA: Region %2d: first_release_time_delta = %4d, last_release_time_delta = %4d [consume_time_delta = "
             "%4d]\n",
             r, R[starts[r]], R[lastOf(r)], r < static_cast<int>(bounds.size()) ? clampInt(bounds[r]) : 1000000000);

  // The last region is the fallback. It is not probed, because n_search will itself report whether
  // it holds a solution.
  int chosen = regions - 1;
  if (regions > 1) {
    std::vector<int> probe, owners;
    for (int r = 0; r + 1 < regions; ++r) {
      // Within a region later starts have at least as much free, so its last candidate decides
      // whether the region can hold a solution. Regions are probed in order, three to a call, and
      // the first success picks the region. With five regions, 0, 1 and 2 go together, then 3
      // alone, and 4 is left as the fallback.
      probe.push_back(lastOf(r));
      owners.push_back(r);
      if (probe.size() == 3 || r == regions - 2) {
        const int pos = search.lowestCandidate(probe);
        if (pos >= 0) {
          chosen = owners[pos];
          break;
        }
        probe.clear();
        owners.clear();
      }
    }
  }
  const int begin = starts[chosen], end = lastOf(chosen);
  dprintfx(D_NEGOTIATE,
           "SA: Binary search region with first_release_time_delta = %4d, last_release_time_time_delta = %4d\n",
           R[begin], R[end]);
  const int found = n_search(begin, end, 4, &search);
  dprintfx(D_NEGOTIATE, "SA: TD n_search(begin=%d, end=%d, n=%d) returns %d\n", begin, end, 4, found);

  bool made = false;
  // Both are needed: the index says that the search succeeded, the kept shares are what will be
  // assigned.
  if (found < 0 || search.best_solution == nullptr) {
    dprintfx(D_NEGOTIATE, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, kNoTopDog);
    SchedulingReasons::addReason(string(kNoTopDog));
    removeVirtualSpace(search.virtual_space);
  } else {
    dprintfx(D_NEGOTIATE, "SA: schedule_scale_across_top_dog_main(%s): Solution found for top-dog.\n", id);
    // The space still stands at whichever candidate was checked last, so it is moved once more, to
    // the chosen start.
    const int64_t when = addSaturating(d->sa_t_now, search.best_start_time_delta);
    const int moved = moveVirtualSpace(search.virtual_space, when);
    if (moved < 1) {
      // A start that cannot be placed on the time line is no top dog: nothing is sent.
      dprintfx(D_ALWAYS, "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not move virtual space V%d to time %d.\n",
               id, search.virtual_space, clampInt(when));
      SchedulingReasons::addReason(string(kNoTopDog));
      removeVirtualSpace(search.virtual_space);
    } else {
      // The window must be that of the chosen start before the step is assigned and its usage
      // recorded.
      vs->current = moved;
      vs->last = computeLastInterferingVirtualSpace(step);
      ScaleAcrossMain::assign_and_start_step_main(*this, step, *search.best_solution, search.best_start_time_delta);
      auto* dog = new TopDog(step, vs->timeOf(moved), vs->timeOf(0));
      dog->virtual_space = moved;
      dog->recordUsage();
      PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
      PreemptResourcesTracker::decreaseVirtualResourcesBy(step, TERMINATE, false);
      PreemptResourcesTracker::unlockMachinesOf(step);
      // Set only on success, so the next request for scheduling aid measures its delta from this
      // cycle.
      sa->previous_t_now = d->sa_t_now;
      char considered[NLS_TIME_BUF], start[NLS_TIME_BUF];
      string text;
      dprintfToBuf(text, 3, "This step is top-dog.\nConsidered at: %sWill start by: %s",
                   CTime_r(considered, vs->timeOf(0)), CTime_r(start, vs->timeOf(moved)));
      // Reasons gathered on the way, such as a limit on one cluster, no longer apply once the step
      // has a start, so they are cleared before the top-dog text is set.
      SchedulingReasons::clear();
      setQueryMessage(step, text, false);
      made = true;
    }
  }
  dprintfx(D_SCHED_CALLS, "schedule_scale_across_top_dog_main: Exiting(%d)\n", made ? 1 : 0);
  return made;
}
