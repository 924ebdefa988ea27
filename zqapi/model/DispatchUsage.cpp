#include "lib/model/DispatchUsage.h"

const RecordField<DispatchUsage> DispatchUsage::fields[] = {
    {SPEC_UsageStepUserTime, "StepUserTime", &DispatchUsage::stepUserTime},
    {SPEC_UsageStepSystemTime, "StepSystemTime", &DispatchUsage::stepSystemTime},
    {SPEC_UsageStepMaxRss, "StepMaxRss", &DispatchUsage::stepMaxRss},
    {SPEC_UsageStarterUserTime, "StarterUserTime", &DispatchUsage::starterUserTime},
    {SPEC_UsageStarterSystemTime, "StarterSystemTime", &DispatchUsage::starterSystemTime},
    {SPEC_UsageStarterMaxRss, "StarterMaxRss", &DispatchUsage::starterMaxRss},
    {SPEC_UsageEventCount, "EventCount", &DispatchUsage::eventCount},
    {SPEC_None, nullptr, &DispatchUsage::eventCount},
};
ZQ_RECORD_FIELDS_BODY(DispatchUsage)

namespace {
// Events a peer may send for one dispatch: a bound before anything is allocated.
constexpr int kMaxEvents = 4096;
constexpr int kFiguresPerEvent = 6;
}  // namespace

Vector<string> DispatchUsage::eventNames() const {
  Vector<string> names(0, 5);
  for (const EventUsage& e : events) names.insert(e.name);
  return names;
}

Vector<int64_t> DispatchUsage::eventFigures() const {
  Vector<int64_t> figures(0, 5);
  for (const EventUsage& e : events)
    for (int64_t v : {e.step.userTime, e.step.systemTime, e.step.maxRss, e.starter.userTime,
                      e.starter.systemTime, e.starter.maxRss})
      figures.insert(v);
  return figures;
}

int DispatchUsage::joinEvents() {
  const int n = pendingNames_.size();
  if (n > kMaxEvents || pendingFigures_.size() != n * kFiguresPerEvent) return 0;
  events.clear();
  for (int i = 0; i < n; ++i) {
    const int64_t* f = &pendingFigures_[i * kFiguresPerEvent];
    events.push_back({pendingNames_[i], {f[0], f[1], f[2]}, {f[3], f[4], f[5]}});
  }
  return 1;
}

Element* DispatchUsage::fetchMore(ZQ_Specification spec) {
  if (spec == SPEC_UsageEventNames) return Element::allocate_array(KIND_String, eventNames());
  if (spec == SPEC_UsageEventFigures) return Element::allocate_array(KIND_Int64, eventFigures());
  return ModelRecord::fetchMore(spec);
}

// The names travel before the figures; the figures complete the events.
int DispatchUsage::insertMore(ZQ_Specification spec, Element* value) {
  if (spec == SPEC_UsageEventNames) {
    Vector<string> got(0, 5);
    if (value == nullptr || !value->to_vector(got) || got.size() > kMaxEvents) return 0;
    pendingNames_ = got;
    return 1;
  }
  if (spec == SPEC_UsageEventFigures) {
    Vector<int64_t> got(0, 5);
    if (value == nullptr || !value->to_vector(got) ||
        got.size() > kMaxEvents * kFiguresPerEvent)
      return 0;
    pendingFigures_ = got;
    return joinEvents();
  }
  return ModelRecord::insertMore(spec, value);
}

int DispatchUsage::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) &&
         route_variable(stream, SPEC_UsageEventNames) &&
         route_variable(stream, SPEC_UsageEventFigures);
}

int DispatchUsage::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream)) return 0;
  Vector<string> names = stream.isDecoding() ? Vector<string>(0, 5) : eventNames();
  Vector<int64_t> figures = stream.isDecoding() ? Vector<int64_t>(0, 5) : eventFigures();
  if (!names.route(stream) || !figures.route(stream)) return 0;
  if (!stream.isDecoding()) return 1;
  pendingNames_ = names;
  pendingFigures_ = figures;
  return joinEvents();
}
