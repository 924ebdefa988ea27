#pragma once
// Resource usage of one dispatch of a step: the step's processes and the starter's, the
// number of events (vacates, checkpoints) the dispatch went through, and the usage up to each
// recorded event.
#include <vector>

#include "lib/model/RecordFields.h"

// The part of a resource usage report that the accounting keeps (times in microseconds).
struct Rusage {
  int64_t userTime = 0;
  int64_t systemTime = 0;
  int64_t maxRss = 0;
  bool operator==(const Rusage&) const = default;
  Rusage& operator+=(const Rusage& other) {
    userTime += other.userTime;
    systemTime += other.systemTime;
    maxRss = maxRss > other.maxRss ? maxRss : other.maxRss;
    return *this;
  }
};

// The usage of a dispatch at one of its events ("vacate", "checkpoint", ...).
struct EventUsage {
  string name;
  Rusage step;
  Rusage starter;
  bool operator==(const EventUsage& o) const {
    return strcmpx(name.data(), o.name.data()) == 0 && step == o.step && starter == o.starter;
  }
};

class DispatchUsage : public ModelRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_DispatchUsage; }
  const char* type_name() const override { return "DispatchUsage"; }
  int encode(ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(DispatchUsage)

  // Records an event with the usage so far; the event count goes up by one.
  void addEvent(const char* name, const Rusage& step, const Rusage& starter) {
    events.push_back({string(name ? name : ""), step, starter});
    ++eventCount;
  }

  Rusage stepUsage() const { return {stepUserTime, stepSystemTime, stepMaxRss}; }
  Rusage starterUsage() const { return {starterUserTime, starterSystemTime, starterMaxRss}; }
  void setStepUsage(const Rusage& r) {
    stepUserTime = r.userTime;
    stepSystemTime = r.systemTime;
    stepMaxRss = r.maxRss;
  }
  void setStarterUsage(const Rusage& r) {
    starterUserTime = r.userTime;
    starterSystemTime = r.systemTime;
    starterMaxRss = r.maxRss;
  }
  // Takes over another dispatch's figures, its events included.
  void assign(const DispatchUsage& other) {
    setStepUsage(other.stepUsage());
    setStarterUsage(other.starterUsage());
    eventCount = other.eventCount;
    events = other.events;
  }

  int64_t stepUserTime = 0;
  int64_t stepSystemTime = 0;
  int64_t stepMaxRss = 0;
  int64_t starterUserTime = 0;
  int64_t starterSystemTime = 0;
  int64_t starterMaxRss = 0;
  int eventCount = 0;
  std::vector<EventUsage> events;

 protected:
  Element* fetchMore(ZQ_Specification spec) override;
  int insertMore(ZQ_Specification spec, Element* value) override;

 private:
  // The events as two parallel wire lists: the names, and six figures per event (step user,
  // system, max rss, then the starter's).
  Vector<string> eventNames() const;
  Vector<int64_t> eventFigures() const;
  // Rebuilds the events once both lists have arrived; 0 when they do not fit together.
  int joinEvents();
  Vector<string> pendingNames_{0, 5};
  Vector<int64_t> pendingFigures_{0, 5};
};
