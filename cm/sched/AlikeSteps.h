#pragma once
// What the backfill cycle keeps of the steps it decided, so that a step alike to one decided
// before takes that step's answer instead of searching every machine again.
//
// Two steps are alike when every input of the vector map and of the machine search is equal
// (the hold-and-defer grouping's bytes, extended by the node's counts, the wall clock limit,
// the placement and sharing settings and the step's flags). Only plain steps are keyed: one
// node without consumable resources, no host list, task geometry, blocking, adapters,
// resource sets, affinity, preferences, reservation, data staging, coscheduling or earlier
// rejection, in a cluster without preemption.
//
// An answer holds while the time line stays as it was when it was made: each decision that
// may have changed the time line (a start, a top dog, a space entered by the search) or
// anything else a search reads voids every answer kept, and so do a new cycle, a new path and
// the new jobs taken in between two decisions. The answer is the step's vector map (when the
// step had to make one), the reasons the search gathered, the quota flags it left, the
// schedule result and how far the search turned the fabric rotation: replayed, the step ends
// as its own search would have left it. The texts that name the step take the new step's id.
//
// Negotiator thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/model/SharedVector.h"
#include "cm/sched/NegotiationCache.h"
#include "lib/util/BitArray.h"
#include "lib/util/String.h"

class Hard;
class cmMachine;
class Reservation;
class StepScheduleResult;

class AlikeSteps {
 public:
  // The negotiator's: one backfill scheduler decides at a time.
  static AlikeSteps& instance();

  // A walk over one path of steps begins, or ends: answers are made and taken only within
  // one walk (between two walks anything may change), and each walk starts with none.
  void beginWalk(Hard& hard);
  void endWalk();
  // Every answer kept is void.
  void invalidate();
  // A decision begins: the answers hold only when the decisions since they were made all
  // left the time line as it was and no new job was taken in.
  void beginDecision(Hard& hard);
  // The decision under way changed nothing that a search reads (it entered no space on the
  // time line either).
  void unchanged();

  // The step's key into key(); false when the step is not one that is keyed.
  bool keyOf(Hard& hard, cmStep* step, bool mapDue);
  // The answer of a step alike to the keyed one, or null (the key must be the step's).
  struct Answer;
  const Answer* find(cmStep* step, bool mapDue) const;
  // The answer taken by the keyed step: its map, flags, rotation and schedule result set.
  void replay(Hard& hard, const Answer& a, cmStep* step);
  // The answer's reasons appended to the step's messages, naming the step; the long texts
  // between the names are held once by every step that took them.
  static void addReasons(const Answer& a, cmStep* step);

  // The full search of the keyed step: what it starts from, then what it found.
  void beginSearch(Hard& hard, cmStep* step);
  void record(Hard& hard, cmStep* step, bool mapDue, const string& reasons);

  // Answers taken so far, and decisions searched in full by keyed steps (for the tests and
  // the bench).
  uint64_t shared() const { return shared_; }
  uint64_t searched() const { return searched_; }

  // A step's vector map.
  struct MapFields {
    std::vector<BitVector> vectors;
    SharedVector<int> max_machine_tasks, node_qualified;
    int machine_usable = 0, map_machine_number = -1, max_cluster_tasks = 0, remaining_tasks = 0;
    int64_t vector_map_time = 0;
    string sched_messages;
    bool messages = false;  // the map made the static reasons the step's messages
  };
  // A map made for a step that had none: it does not depend on the time line, only on the
  // machines, and holds through the walk while none of them changed since.
  struct Map {
    MapFields map;
    std::shared_ptr<const StepScheduleResult> result;  // as the map left it
    int machines = 0, bits = 0;
    int64_t domain = 0;
  };
  // The map of a step alike by what the map reads (the key must be the step's), or null.
  const Map* findMap(Hard& hard);
  void replayMap(const Map& m, cmStep* step);
  void recordMap(Hard& hard, cmStep* step);
  uint64_t mapsShared() const { return mapsShared_; }

  struct Answer {
    bool mapDue = false;
    // The vector map, as the search saw it.
    MapFields map;
    // The search.
    int flags = 0;
    uint64_t rotation = 0;
    int max_cluster_tasks_virtual = 0;
    // The reasons' text cut where it named the step.
    std::vector<std::shared_ptr<const std::string>> reasons;
    std::shared_ptr<const StepScheduleResult> result;
    std::vector<std::string> resultGlobal;  // the result's global text, cut the same way
  };

 private:
  AlikeSteps() = default;

  Hard* hard_ = nullptr;
  bool walking_ = false;
  bool unchanged_ = false;
  int spacesAtDecision_ = 0;
  uint64_t intake_ = 0;
  NegotiationCache inputs_;
  static bool getMap(cmStep* step, MapFields& m);
  static void setMap(const MapFields& m, cmStep* step);
  // A machine changed at or after t.
  bool machinesSince(int64_t t) const;

  std::vector<cmMachine*> machines_;  // the walk's
  std::string key_, mapKey_;
  std::unordered_map<std::string, Answer> answers_;
  std::unordered_map<std::string, Map> maps_;
  uint64_t mapsShared_ = 0;
  // The search under way.
  uint64_t rotationBefore_ = 0;
  int spacesBefore_ = 0;
  uint64_t shared_ = 0, searched_ = 0;
};
