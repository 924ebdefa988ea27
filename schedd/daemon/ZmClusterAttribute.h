#pragma once
// What the job queue daemon knows of a step in one cluster of a multicluster: the machines
// that cluster's central manager gave the step (each with its Status there), the step state
// last marked there, the dispatch time the cluster reported, and the job map and credential
// map buffers that the cluster's central manager sent. It is the attribute of that cluster in
// the step's cluster list (AttributedList<ZqMCluster, ZmClusterAttribute>). A cluster counts
// as chosen for the step once its job map has arrived.
//
// Wire form by the stream's route flag: the job queue store (0x26000000) keeps the state,
// the machines, the dispatch time and the buffers held; a job query reply (0x2100001f)
// carries the machines only; any other stream carries nothing. The fast path carries state,
// dispatch time and the machines.
#include <cstdint>

#include "lib/model/ZqClusterAttribute.h"
#include "lib/model/ZqMCluster.h"

// The library's record of the kind, which a tool decodes, with what only this daemon keeps.
class ZmClusterAttribute : public ZqClusterAttribute {
 public:
  ZmClusterAttribute() = default;
  ~ZmClusterAttribute() override;
  // The allocator of record kind 76.
  static Context* createNew();

  ZQ_Type sub_type() const override { return KIND_ZqClusterAttribute; }
  const char* type_name() const override { return "ZmClusterAttribute"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  // 41501 state, 41502 machines, 41505 dispatch time, 41503 and 41504 the buffers.
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  using Context::fetch;
  // 41501 and 41505 as new integers, 41502 the machine set itself; null for anything else.
  Element* fetch(ZQ_Specification spec) override;
  // 40006 sets the state, 41505 the dispatch time; the value is released; always 1.
  int insert(ZQ_Specification spec, Element* value) override;
  int routeFastPath(ZqStream& stream) override;
  // Traced "+REF(ZQCLUSTERATTRIBUTE)" / "-REF(ZQCLUSTERATTRIBUTE)" when both the reference
  // count and multicluster categories are on.
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // The cluster the attribute belongs to; the attribute holds a reference on it. Setting
  // releases the one held before (null only releases).
  void mCluster(ZqMCluster* cluster);
  ZqMCluster* mCluster() const { return cluster_; }

  // Chosen for the step: its central manager sent the job map.
  int selected() const { return jobMap != nullptr; }
  // Each replaces (and frees) the buffer held by the one given, which the attribute then
  // owns; null leaves it without one.
  void setJobMap(datum* buffer);
  void setCredentialMap(datum* buffer);

  // Moves the machine's entry, with its status, to the front of the machine set; false when
  // the set does not hold the machine.
  bool moveMachineToFront(ZqMachine* machine);

  // Before the machine set is read from stream: read from the store, machines this process
  // does not know are taken in by name.
  void storedMachines(ZqStream& stream);

  // The largest job or credential map taken in (a read of more is refused).
  static constexpr uint32_t MAX_MAP_BYTES = 4u << 20;

  int state = 0;  // a step state code
  int64_t dispatchTime = 0;
  datum* jobMap = nullptr;
  datum* credentialMap = nullptr;

 private:
  ZqMCluster* cluster_ = nullptr;
};
