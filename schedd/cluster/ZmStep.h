#pragma once
// The job queue daemon's step record: the library's step with the clusters a multi-cluster
// (scale-across) step takes part in. Each listed cluster has its ZmClusterAttribute: the
// machines its central manager gave the step, the step state last marked there, the
// dispatch time it reported and its job and credential maps. The daemon's record factory
// makes every step it decodes a ZmStep (ZmStep::registerKind); ZmStep::of finds it again.
//
// The cluster list does not exist until it is first needed (getStepClusters, addStepCluster)
// and keeps the order clusters were added in, each cluster once. Every association holds one
// reference on its cluster and one on its attribute; the attribute also holds its cluster
// (ZmClusterAttribute::mCluster). Callers hold the step's write lock while they change the
// list or its attributes, its read lock while they walk it.
//
// Wire form: a scale-across step (StepVars::SCALE_ACROSS) that has a list keeps it in the
// job queue store as field 40121 (the attributed list of clusters and attributes, each
// attribute in its store form). Read back from the store, clusters whose central manager
// never sent a job map are dropped (prepareStepClusters): they are not part of the step.
// Sent to this cluster's central manager with every job (25), a scale-across step carries
// the clusters whose job map came (40120) and, when above 0, the machines its nodes use
// (40123) and the initiators they need there (40124). A job query answer carries the same
// clusters (40120) and their attributes in that order (40126), each with its machines only.
#include <string>
#include <vector>

#include "lib/model/JobStep.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/AttributedList.h"
#include "lib/thread/Event.h"
#include "lib/thread/Timer.h"
#include "schedd/daemon/ZmClusterAttribute.h"

class ZmStep : public JobStep {
 public:
  typedef AttributedList<ZqMCluster, ZmClusterAttribute> ClusterList;
  typedef ClusterList::cursor_t Cursor;

  ZmStep() = default;
  ~ZmStep() override;
  // The record allocator of the step kind, and its registration in the process's factory
  // (replacing the library's plain step).
  static Context* createZmStep();
  static void registerKind();
  // The step as a ZmStep; null for a null step or one of another kind.
  static ZmStep* of(Step* step) { return dynamic_cast<ZmStep*>(step); }

  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  // The stream of every job sent to this cluster's central manager (25).
  static constexpr RouteFlag_t SEND_ALL_ROUTE = 0x23000019;

  // ---- the cluster list ----
  // The list, null while the step has none.
  ClusterList* stepClusters() const { return clusters_; }
  // The list, made empty when the step has none.
  ClusterList& getStepClusters();
  // Appends the cluster with a new attribute unless it is listed already.
  void addStepCluster(ZqMCluster* cluster);
  void addStepClusters(std::vector<ZqMCluster*>& clusters);
  // Adds the known cluster of that name, other than this cluster itself; nothing when this
  // cluster is in no multicluster or the name is not known.
  void addStepCluster(const string& name);
  void addStepClusters(const std::vector<string>& names);
  // Removing never makes a list.
  void removeStepCluster(ZqMCluster* cluster);
  void removeStepClusters(std::vector<ZqMCluster*>& clusters);
  // Removes the first association whose cluster has that name.
  void removeStepCluster(const string& name);
  void removeStepClusters(const std::vector<string>& names);
  // Removes every association from the front; the list stays, empty.
  void removeAllStepClusters();
  // Drops every cluster whose attribute holds no job map; the others keep their order.
  void prepareStepClusters();

  // Cursor walk: the first (resetting the cursor) or next cluster; null past the end or
  // without a list.
  ZqMCluster* firstStepCluster(Cursor& cursor);
  ZqMCluster* nextStepCluster(Cursor& cursor);
  // The first cluster of that name, with the cursor on it; null when none.
  ZqMCluster* stepCluster(const string& name, Cursor& cursor);
  // The attribute at the cursor; null without a list or a cursor.
  ZmClusterAttribute* clusterAttribute(Cursor& cursor);
  // The attribute of the cluster of that name; null when the step does not list it.
  ZmClusterAttribute* clusterAttribute(const string& name);
  // Sets state as every attribute's state.
  void markClusterStates(int state);
  // Listed clusters (0 without a list), and their names in order.
  int stepClusterCount() const;
  std::vector<std::string> stepClusterNames() const;

  // The machines of every cluster with an attribute, one list per cluster in list order (a
  // cluster with no machines keeps its slot); a step that is not scale-across has one list,
  // its own machines.
  void getStartdNodes(std::vector<std::vector<std::string>>& nodes);

  // ---- the class checks of a scale-across step ----
  // Whether the step's class allows scale-across steps; else false with the reason in message.
  bool validClass(string& message);
  // Whether the step's wall clock limits are within its class's (the "default" class when
  // the class has no stanza); else false with the sentences of each exceeded limit, hard
  // first. No class stanza at all refuses the step with its own message.
  bool validWallClockLimit(string& message);
  // A distributing copy's step takes its class's default node resources when none of its
  // nodes asks for one (other than RDMA), and its class's default task resources when none of
  // its tasks asks for one (the master task of a parallel step excepted).
  void applyClassDefaultResources();

  // ---- the resource wait (ScaleAcrossSteps.cpp), under the step lock ----
  // Bit of Step::flags: dispatched across clusters, waiting for their machines.
  enum { RESOURCE_WAIT = 0x40000 };
  // The wait's timer and its event, made on the first wait; whether its thread runs.
  Timer* saTimer = nullptr;
  Event* saEvent = nullptr;
  bool saWaiting = false;

 private:
  int encodeForCM(ZqStream& stream);
  int encodeForQuery(ZqStream& stream);
  // The clusters chosen for the step (their job map came), in list order, and their
  // attributes in the same order when asked; each list holds a reference on what it lists.
  void selectedClusters(ContextList<ZqMCluster>& clusters,
                        ContextList<ZmClusterAttribute>* attributes);
  ClusterList* clusters_ = nullptr;
};
