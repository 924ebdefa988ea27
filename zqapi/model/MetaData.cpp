/*
 * Routes the messages of the MetaData family over a stream, in both directions, and guards which
 * kinds may appear where. A list from sendMetaList holds top-level kinds; the two ForScheduling
 * messages among them carry a further message in a MetaPayload, which writes its kind ahead of its
 * content. MetaData::routeFastPath sends the step id and then calls the subclass's routeFields, so
 * sender and receiver must keep the same field order. Sizes and kinds are checked on sending as
 * well as on receiving.
 */
#include "lib/model/MetaData.h"

#include "lib/model/ZqMCluster.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {

// One field: routed by route, traced as routed or failed in where.
template <class Route>
int routeField(ZQ_Specification spec, const char* where, Route route) {
  // Any nonzero result becomes 1. The trace runs on failure too, so the field that stopped a
  // message can be seen.
  const int ok = route() ? 1 : 0;
  Context::trace_route(ok, spec, where);
  return ok;
}

// A vector of deltas: the integer vector's form, at most META_MAX_DELTAS items.
int routeDeltas(ZqStream& stream, Vector<int>& deltas, ZQ_Specification spec, const char* where) {
  return routeField(spec, where, [&]() -> int {
    if (stream.isDecoding()) deltas.clear();
    // Refused before anything of the vector is written. On decoding, the length is known only
    // after route has read it, so the same limit is tested again below and a vector that is too
    // long is emptied.
    if (stream.isEncoding() && deltas.size() > META_MAX_DELTAS) return 0;
    if (!stream.route(deltas)) return 0;
    if (deltas.size() <= META_MAX_DELTAS) return 1;
    deltas.clear();
    return 0;
  });
}

bool isShareKind(int kind) { return kind == KIND_MetaResourceAllocation; }

}  // namespace

int metaTimeDelta(int64_t time, int64_t base) {
  int64_t delta;
  // The sign of base tells which way the subtraction overflowed: taking away a negative base can
  // only go past the top, any other base only past the bottom. An ordinary case such as time 1000
  // and base 400 gives 600.
  if (__builtin_sub_overflow(time, base, &delta)) delta = base < 0 ? INT64_MAX : INT64_MIN;
  return clampInt(delta);
}

bool isMetaOrderPayloadKind(int kind) {
  switch (kind) {
    case KIND_MetaOrderUnassignResources:
    case KIND_MetaOrderAssignResources:
    case KIND_MetaOrderStartStep:
    case KIND_MetaOrderScheduleMaxSubStep:
    case KIND_MetaOrderSchedulingAid: return true;
    default: return false;
  }
}

bool isMetaResponsePayloadKind(int kind) {
  return kind == KIND_MetaResponseMaxSubStep || kind == KIND_MetaResponseSchedulingAid;
}

// None of the kinds that the two payload tests accept is listed here, so a payload record standing
// alone in a list is refused.
bool isMetaListKind(int kind) {
  switch (kind) {
    case KIND_MetaOrderForScheduling:
    case KIND_MetaOrderSynchronize:
    case KIND_MetaOrderUnSynchronize:
    case KIND_MetaResponseForScheduling:
    case KIND_MetaResponseStepArrived:
    case KIND_MetaResponseSynchronize: return true;
    default: return false;
  }
}

// ---- MetaData ----

MetaData::~MetaData() { setCluster(nullptr); }

// The new reference is taken before the old one is released, so setting the same cluster again
// cannot drop its last reference in between. Null just releases, which the destructor relies on.
void MetaData::setCluster(ZqMCluster* cluster) {
  if (cluster) cluster->get_ref("MetaData::setCluster");
  if (cluster_) cluster_->rel_ref("MetaData::setCluster");
  cluster_ = cluster;
}

string MetaData::subject() const {
  // A message without a step id is described as belonging to the dispatch cycle as a whole.
  if (_step_id.length() == 0) return string("[dispatch cycle]");
  return string("step ") + _step_id;
}

int MetaData::routeFastPath(ZqStream& stream) {
  if (!stream.isEncoding() && !stream.isDecoding()) return 0;
  return stream.route(_step_id) && routeFields(stream) ? 1 : 0;
}

// ---- Payloads ----

void MetaPayload::set(MetaData* message) {
  if (message) message->get_ref("MetaPayload::set");
  if (payload_) payload_->rel_ref("MetaPayload::set");
  payload_ = message;
}

int MetaPayload::route(ZqStream& stream, const char* where) {
  return routeField(spec_, where, [&]() -> int {
    if (stream.isEncoding()) {
      // A missing payload or a kind that accepts_ refuses fails before the kind is written.
      if (payload_ == nullptr) return 0;
      int kind = payload_->sub_type();
      if (!accepts_(kind)) return 0;
      return stream.route(kind) && payload_->routeFastPath(stream);
    }
    set(nullptr);
    int kind = 0;
    // The kind is tested before a record is allocated for it, so a refused number creates nothing.
    // The old payload is already gone by then, and a failed decode leaves none.
    if (!stream.route(kind) || !accepts_(kind)) return 0;
    // Stays in scope until the lambda returns, so it also covers the nested routeFastPath call
    // below.
    RouteDepth depth(stream);
    if (!depth.ok()) return 0;
    Context* record = Context::allocate_for_decode(stream, static_cast<ZQ_Type>(kind));
    auto* message = dynamic_cast<MetaData*>(record);
    if (message == nullptr) {
      Element::free_elem(record);
      return 0;
    }
    // Holds the record while it is read. On success set takes its own reference before this one is
    // released; on failure the release gives up the only one taken here.
    message->get_ref(where);
    const int ok = message->routeFastPath(stream);
    if (ok) set(message);
    message->rel_ref(where);
    return ok;
  });
}

int MetaOrderForScheduling::routeFields(ZqStream& stream) {
  return _meta_data.route(stream, "MetaOrderForScheduling::routeFastPath");
}

int MetaResponseForScheduling::routeFields(ZqStream& stream) {
  return _meta_data.route(stream, "MetaResponseForScheduling::routeFastPath");
}

// ---- Orders ----

MetaOrderAssignResources::~MetaOrderAssignResources() { setAllocation(nullptr); }

void MetaOrderAssignResources::setAllocation(MetaResourceAllocation* share) {
  if (share) share->get_ref("MetaOrderAssignResources::setAllocation");
  if (_meta_resource_allocation)
    _meta_resource_allocation->rel_ref("MetaOrderAssignResources::setAllocation");
  _meta_resource_allocation = share;
}

int MetaOrderAssignResources::routeFields(ZqStream& stream) {
  static const char* const where = "MetaOrderAssignResources::routeFastPath";
  // Decoding starts from a new share, so nothing of the old one remains and another holder of it
  // sees no change. Encoding without a share creates an empty one and sends that.
  if (stream.isDecoding() || _meta_resource_allocation == nullptr)
    setAllocation(new MetaResourceAllocation);
  return routeField(SPEC__meta_resource_allocation, where,
                    [&]() -> int { return _meta_resource_allocation->routeFastPath(stream); });
}

int MetaOrderStartStep::routeFields(ZqStream& stream) {
  static const char* const where = "MetaOrderStartStep::routeFastPath";
  return routeField(SPEC_MetaOrderStartStepDispatchTime, where,
                    [&]() -> int { return stream.routeTime(_dispatch_time); });
}

int MetaOrderScheduleMaxSubStep::routeFields(ZqStream& stream) {
  return routeDeltas(stream, _proposed_start_time_deltas, SPEC_MetaOrderProposedDeltas,
                     "MetaOrderScheduleMaxSubStep::routeFastPath");
}

int MetaOrderSchedulingAid::routeFields(ZqStream& stream) {
  return routeField(SPEC_MetaOrderSchedulingAidTimeDelta, "MetaOrderSchedulingAid::routeFastPath",
                    [&]() -> int { return stream.route(_time_delta_to_prior_T_NOW); });
}

// ---- Responses ----

int MetaResponseMaxSubStep::routeFields(ZqStream& stream) {
  static const char* const where = "MetaResponseMaxSubStep::routeFastPath";
  return routeField(SPEC_MetaResponseMaxSubStepList, where, [&]() -> int {
    if (stream.isEncoding())
      return _max_sub_steps.list.count <= META_MAX_DELTAS && _max_sub_steps.encodeFastPath(stream);
    // A received list may hold only MetaResourceAllocation records, at most META_MAX_DELTAS of
    // them, the same limit as on sending.
    return decodeBoundedList(stream, _max_sub_steps, META_MAX_DELTAS, &isShareKind);
  });
}

int MetaResponseSchedulingAid::routeFields(ZqStream& stream) {
  static const char* const where = "MetaResponseSchedulingAid::routeFastPath";
  // routeDeltas clears just the vector it is reading. Clearing both here means that a failure in
  // the first leaves no old release deltas, and the flags need the reset because the version test
  // below may return without reading them.
  if (stream.isDecoding()) {
    _resource_consume_time_deltas.clear();
    _resource_release_time_deltas.clear();
    _flags = 0;
  }
  if (!routeDeltas(stream, _resource_consume_time_deltas, SPEC_MetaResponseConsumeDeltas, where) ||
      !routeDeltas(stream, _resource_release_time_deltas, SPEC_MetaResponseReleaseDeltas, where))
    return 0;
  // A peer before this version neither sends nor expects the flags; they stay 0.
  if (stream.remoteVersion() < META_AID_FLAGS_VERSION) return 1;
  return routeField(SPEC_MetaResponseSchedulingAidFlags, where,
                    [&]() -> int { return stream.route(_flags); });
}

// ---- Lists ----

int sendMetaList(ZqStream& stream, ContextList<MetaData>& messages) {
  if (!stream.isEncoding() || messages.list.count > META_MAX_MESSAGES) return 0;
  // What the receiver would refuse is not sent: the list would fail there whole.
  ContextList<MetaData>::cursor_t at = nullptr;
  // The walk reaches the end before encodeFastPath starts, so a refused list puts nothing on the
  // stream. An empty list passes.
  for (MetaData* m = messages.list.next(at); m; m = messages.list.next(at))
    if (!isMetaListKind(m->sub_type())) return 0;
  return messages.encodeFastPath(stream);
}

// A stream that is not decoding is not read at all and counts as a failure; who names the caller
// in the log line.
int receiveMetaList(ZqStream& stream, ContextList<MetaData>& messages, const char* who) {
  // The bounded decode leaves the list empty when it fails.
  if (stream.isDecoding() &&
      decodeBoundedList(stream, messages, META_MAX_MESSAGES, &isMetaListKind))
    return 1;
  dprintfx(D_ALWAYS, "%s: unable to receive the MetaData ContextList\n", who);
  return 0;
}
