#pragma once
// The scale-across messages between the negotiators of a multicluster: orders, sent by the
// main cluster to its local clusters, and responses, sent back. Each is a record of its own
// kind (160-175) that travels only in the positional form, in a list carried by the Meta
// transaction (172): the step id first, then the fields of its class.
//
// The orders and responses of one step's scheduling exchange travel wrapped: a
// MetaOrderForScheduling or MetaResponseForScheduling holds the step id and one payload
// message of its own family. Synchronisation orders, the step-arrival and the synchronisation
// responses travel unwrapped.
//
// A list comes from another cluster's negotiator and is decoded as outside input
// (receiveMetaList): a bounded number of messages, only the kinds a list may carry, a payload
// only of its wrapper's family (a wrapper inside a wrapper would let a peer nest without
// end), bounded vectors and lists, counts not below 0. Anything else fails the whole list,
// which is then left empty, so nothing of it is acted on.
//
// Times: the start order's dispatch time travels in 64 bits to peers of this protocol
// version (META_WIDE_TIME_VERSION) and later, in 32 bits, held at the 32-bit limits, to older
// ones. Start time deltas travel in 32 bits; metaTimeDelta computes them in 64 bits and
// holds them at the limits instead of wrapping.
#include <cstdint>

#include "lib/model/MetaResourceAllocation.h"
#include "lib/stream/ZqStream.h"
#include "lib/util/SimpleVector.h"

class ZqMCluster;

// Peers from this protocol version on send and expect the scheduling aid's flags word.
constexpr int META_AID_FLAGS_VERSION = 181;
// Peers from this protocol version on send and expect the dispatch time in 64 bits.
constexpr int META_WIDE_TIME_VERSION = ZqStream::WIDE_TIME_VERSION;
// Bounds on what one list from another cluster may hold.
constexpr int META_MAX_MESSAGES = 1024;  // messages in one list
constexpr int META_MAX_DELTAS = 65536;   // items of a vector of deltas, shares of a response

// time - base in seconds, held at the 32-bit limits.
int metaTimeDelta(int64_t time, int64_t base);

// The base of every message (kind 160).
class MetaData : public ScaleAcrossRecord {
 public:
  MetaData() = default;
  ~MetaData() override;
  ZQ_Type sub_type() const override { return KIND_MetaData; }
  const char* type_name() const override { return "MetaData"; }
  using Element::type_name;
  // The step id, then the class's fields; 1 when every field was routed.
  int routeFastPath(ZqStream& stream) override;
  static Context* createNew() { return new MetaData; }

  // "step <id>", or "[dispatch cycle]" for an empty id, as the logs show the subject.
  string subject() const;
  // The cluster the message came from (not sent); the message holds a reference.
  ZqMCluster* cluster() const { return cluster_; }
  void setCluster(ZqMCluster* cluster);

  string _step_id;  // empty: the whole dispatching cycle

 protected:
  // The fields after the step id.
  virtual int routeFields(ZqStream&) { return 1; }

 private:
  ZqMCluster* cluster_ = nullptr;
};

// The two families' bases (161, 170).
class MetaOrder : public MetaData {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaOrder; }
  const char* type_name() const override { return "MetaOrder"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrder; }
};

class MetaResponse : public MetaData {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaResponse; }
  const char* type_name() const override { return "MetaResponse"; }
  using Element::type_name;
  static Context* createNew() { return new MetaResponse; }
};

// A wrapper's payload: one message, held with a reference. On the wire the payload's kind,
// then its positional form. A decode makes a payload only of a kind that accepts answers
// true for; any other kind, 0 (no payload) included, fails the decode. A wrapper without a
// payload is not sent either.
class MetaPayload {
 public:
  MetaPayload(ZQ_Specification spec, bool (*accepts)(int kind)) : spec_(spec), accepts_(accepts) {}
  ~MetaPayload() { set(nullptr); }
  MetaPayload(const MetaPayload&) = delete;
  MetaPayload& operator=(const MetaPayload&) = delete;
  MetaData* get() const { return payload_; }
  // Holds message (a reference taken) in place of the one held before.
  void set(MetaData* message);
  int route(ZqStream& stream, const char* where);

 private:
  ZQ_Specification spec_;
  bool (*accepts_)(int kind);
  MetaData* payload_ = nullptr;
};

// The orders' and the responses' payload kinds.
bool isMetaOrderPayloadKind(int kind);
bool isMetaResponsePayloadKind(int kind);
// The kinds a list may carry at its top level.
bool isMetaListKind(int kind);

// 162: one payload order about a step.
class MetaOrderForScheduling : public MetaOrder {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaOrderForScheduling; }
  const char* type_name() const override { return "MetaOrderForScheduling"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrderForScheduling; }
  MetaPayload _meta_data{SPEC_MetaOrderForSchedulingPayload, &isMetaOrderPayloadKind};

 protected:
  int routeFields(ZqStream& stream) override;
};

// 163: defined and decodable; nothing sends it.
class MetaOrderUnassignResources : public MetaOrder {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaOrderUnassignResources; }
  const char* type_name() const override { return "MetaOrderUnassignResources"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrderUnassignResources; }
};

// 164: the share assigned to the receiving cluster; a start time delta of 0 means now.
class MetaOrderAssignResources : public MetaOrder {
 public:
  ~MetaOrderAssignResources() override;
  ZQ_Type sub_type() const override { return KIND_MetaOrderAssignResources; }
  const char* type_name() const override { return "MetaOrderAssignResources"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrderAssignResources; }
  MetaResourceAllocation* allocation() const { return _meta_resource_allocation; }
  // Holds share (a reference taken) in place of the one held before.
  void setAllocation(MetaResourceAllocation* share);

 protected:
  // Sent without a share, an empty one goes; a decode always makes a fresh one.
  int routeFields(ZqStream& stream) override;

 private:
  MetaResourceAllocation* _meta_resource_allocation = nullptr;
};

// 165: start the step; its dispatch time on the main cluster.
class MetaOrderStartStep : public MetaOrder {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaOrderStartStep; }
  const char* type_name() const override { return "MetaOrderStartStep"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrderStartStep; }
  int64_t _dispatch_time = 0;

 protected:
  int routeFields(ZqStream& stream) override;
};

// 166: the start times (after T_NOW) for which the local cluster is to find its largest
// share of the step.
class MetaOrderScheduleMaxSubStep : public MetaOrder {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaOrderScheduleMaxSubStep; }
  const char* type_name() const override { return "MetaOrderScheduleMaxSubStep"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrderScheduleMaxSubStep; }
  Vector<int> _proposed_start_time_deltas;

 protected:
  int routeFields(ZqStream& stream) override;
};

// 167, 168: hold dispatching at the step (or the cycle, for an empty id) / release the hold.
class MetaOrderSynchronize : public MetaOrder {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaOrderSynchronize; }
  const char* type_name() const override { return "MetaOrderSynchronize"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrderSynchronize; }
};

class MetaOrderUnSynchronize : public MetaOrder {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaOrderUnSynchronize; }
  const char* type_name() const override { return "MetaOrderUnSynchronize"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrderUnSynchronize; }
};

// 169: seconds from the step's previous time base to T_NOW; -1 when it has none.
class MetaOrderSchedulingAid : public MetaOrder {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaOrderSchedulingAid; }
  const char* type_name() const override { return "MetaOrderSchedulingAid"; }
  using Element::type_name;
  static Context* createNew() { return new MetaOrderSchedulingAid; }
  int _time_delta_to_prior_T_NOW = -1;

 protected:
  int routeFields(ZqStream& stream) override;
};

// 171: one payload response about a step.
class MetaResponseForScheduling : public MetaResponse {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaResponseForScheduling; }
  const char* type_name() const override { return "MetaResponseForScheduling"; }
  using Element::type_name;
  static Context* createNew() { return new MetaResponseForScheduling; }
  MetaPayload _meta_data{SPEC_MetaResponseForSchedulingPayload, &isMetaResponsePayloadKind};

 protected:
  int routeFields(ZqStream& stream) override;
};

// 172: the scale-across step with this id has arrived in the local cluster's queue.
class MetaResponseStepArrived : public MetaResponse {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaResponseStepArrived; }
  const char* type_name() const override { return "MetaResponseStepArrived"; }
  using Element::type_name;
  static Context* createNew() { return new MetaResponseStepArrived; }
};

// 173: the largest share the local cluster could run, one per proposed start time checked.
class MetaResponseMaxSubStep : public MetaResponse {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaResponseMaxSubStep; }
  const char* type_name() const override { return "MetaResponseMaxSubStep"; }
  using Element::type_name;
  static Context* createNew() { return new MetaResponseMaxSubStep; }
  ContextList<MetaResourceAllocation> _max_sub_steps;

 protected:
  int routeFields(ZqStream& stream) override;
};

// 174: when the local cluster's resources become used and free (seconds after T_NOW).
class MetaResponseSchedulingAid : public MetaResponse {
 public:
  enum { TOP_DOG_LIMIT_REACHED = 0x1 };  // both vectors are then empty
  ZQ_Type sub_type() const override { return KIND_MetaResponseSchedulingAid; }
  const char* type_name() const override { return "MetaResponseSchedulingAid"; }
  using Element::type_name;
  static Context* createNew() { return new MetaResponseSchedulingAid; }
  Vector<int> _resource_consume_time_deltas;
  Vector<int> _resource_release_time_deltas;
  int _flags = 0;  // sent to and read from peers of META_AID_FLAGS_VERSION on only

 protected:
  int routeFields(ZqStream& stream) override;
};

// 175: the local cluster holds at the synchronisation point it was ordered to.
class MetaResponseSynchronize : public MetaResponse {
 public:
  ZQ_Type sub_type() const override { return KIND_MetaResponseSynchronize; }
  const char* type_name() const override { return "MetaResponseSynchronize"; }
  using Element::type_name;
  static Context* createNew() { return new MetaResponseSynchronize; }
};

// A Meta transaction's list in the lists' positional form. Sending: 1 when all went out; a
// list that the receiver would refuse (too many messages, a kind not carried at the top) is
// not sent.
int sendMetaList(ZqStream& stream, ContextList<MetaData>& messages);
// Receiving, bounded as above; on a failure the list is left empty and who logs "%s: unable
// to receive the MetaData ContextList". 1 on success.
int receiveMetaList(ZqStream& stream, ContextList<MetaData>& messages, const char* who);
