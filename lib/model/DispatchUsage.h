#pragma once
// Resource usage of one dispatch of a step: the step's processes and the starter's, and the
// number of events (vacates, checkpoints) the dispatch went through.
#include "lib/model/RecordFields.h"

// The part of a resource usage report that the accounting keeps (times in microseconds).
struct Rusage {
  int64_t userTime = 0;
  int64_t systemTime = 0;
  int64_t maxRss = 0;
  bool operator==(const Rusage&) const = default;
};

class DispatchUsage : public ModelRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_DispatchUsage; }
  const char* type_name() const override { return "DispatchUsage"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(DispatchUsage)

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
  // Takes over another dispatch's figures.
  void assign(const DispatchUsage& other) {
    setStepUsage(other.stepUsage());
    setStarterUsage(other.starterUsage());
    eventCount = other.eventCount;
  }

  int64_t stepUserTime = 0;
  int64_t stepSystemTime = 0;
  int64_t stepMaxRss = 0;
  int64_t starterUserTime = 0;
  int64_t starterSystemTime = 0;
  int64_t starterMaxRss = 0;
  int eventCount = 0;
};
