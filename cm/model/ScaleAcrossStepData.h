#pragma once
// What a scale-across step carries beyond the shared step: the messages received for it, the
// two exchanges (its distribution and arrival at the clusters; the orders of its scheduling
// and their answers) with the timer and event they share, what the main cluster knows of each
// cluster's shares, and the working data of its scheduling on either side.
//
// Everything here is under the step's "_scale_across_lock" (cmStep::scale_across_lock).
// A thread that waits on an exchange holds a reference on the step (awaitAnswers takes one),
// so the data outlives the wait; when the step leaves the negotiator (removed, terminated)
// stepRemoved() wakes the waiter, which then stops without touching the exchange again.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "cm/scale/ClusterResources.h"
#include "cm/scale/ClusterStates.h"
#include "lib/thread/Event.h"
#include "lib/thread/Timer.h"
#include "lib/util/String.h"

class Accumulator;
class MetaData;
class cmStep;

// This cluster's scale-across role as the configuration read last says: 2 main, 1 local, 0
// not taking part (SCALE_ACROSS_SCHEDULING off, or no cluster record of its own).
int scaleAcrossClusterRole();

class ScaleAcrossStepData {
 public:
  explicit ScaleAcrossStepData(cmStep* step);
  // Releases the messages and the clusters' records, frees the saved selections, wakes any
  // waiter (code -1) and cancels the timer.
  ~ScaleAcrossStepData();
  ScaleAcrossStepData(const ScaleAcrossStepData&) = delete;
  ScaleAcrossStepData& operator=(const ScaleAcrossStepData&) = delete;

  // Appends a received message (a reference taken); the step's lock held for writing.
  void pushMetaData(MetaData* message);
  // The first pending message with the queue's reference, or null; takes the record's lock.
  MetaData* popMetaData(ScaleAcrossClusterStates& states);
  int pendingCount() const { return static_cast<int>(pending_.size()); }

  // The step left the negotiator: every waiter wakes and stops waiting. Takes no lock but
  // the event's.
  void stepRemoved();
  bool removed() const { return removed_.load(); }

  // The waiting loop of one of the step's exchanges (ScaleAcrossClusterStates::awaitAnswers)
  // with the step's pending messages, holding a reference on the step throughout.
  // 1 everything arrived, 0 timed out, -1 the step went.
  int awaitAnswers(ScaleAcrossClusterStates& states, const std::function<void(MetaData*)>& handle);

  cmStep* step;
  // The event before the timer: the timer goes first and cancelling it posts the event.
  Event step_event;
  Timer step_timer;
  // Local cluster: a start order arrived and no assignment or share since.
  bool start_ordered = false;
  ScaleAcrossClusterStates arrival_states;
  ScaleAcrossClusterStates response_states;
  ScaleAcrossClusterResources cluster_resources;
  std::vector<int32_t> release_time_deltas;
  std::vector<int32_t> consume_time_deltas;
  std::vector<string> run_clusters;
  // The clusters the step's job queue daemon reports holding a copy of it, as it arrived.
  std::vector<string> copy_clusters;
  int64_t last_top_dog_start_time = 0;
  int64_t previous_t_now = 0;
  int64_t dispatch_time = 0;
  // Local cluster: the node selections answered for, by start time; owned.
  std::vector<std::pair<int64_t, Accumulator*>> local_accumulators;
  int32_t total_nodes = 0;
  int32_t total_tasks = 0;

 private:
  std::deque<MetaData*> pending_;
  std::atomic<bool> removed_{false};
};
