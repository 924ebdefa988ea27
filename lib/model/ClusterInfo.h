#pragma once
// A job's record of its travel between clusters: the clusters it asked for, which cluster
// schedules it, which one it was submitted on and which sent it here, the job queue daemons
// that relayed it, who submitted it, and whether it is being moved. A job that never left its
// cluster has none.
#include "lib/model/RecordFields.h"
#include "lib/util/SimpleVector.h"

class ClusterInfo : public ModelRecord {
 public:
  ClusterInfo() : requestedClusters(0, 5), clusterHistory(0, 5), scheddHistory(0, 5),
                  outboundHosts(0, 5) {}
  ZQ_Type sub_type() const override { return KIND_ClusterInfo; }
  const char* type_name() const override { return "ClusterInfo"; }
  int encode(ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(ClusterInfo)

  // The cluster the job is meant for: the first requested one; empty when none.
  string targetCluster() const;

  // The nine texts, in wire order.
  string sendingCluster;
  string schedulingCluster;
  string submittingCluster;
  string sentToCluster;
  string outboundSchedd;       // the daemon that sent the job on
  string inboundSchedd;        // the daemon that took it in
  string localOutboundSchedd;  // the submitting cluster's outbound daemon, where answers go
  string submittingScheddHost;
  string submittingUser;
  int metricRequest = 0;
  int moved = 0;  // 1 while the job is moved between clusters
  // Where the submitting tool waits for the answers of the job's journey (lib/query/
  // SubmitReturn.h): its host as the submitting daemon proved it, and its port; -1 none.
  string returnHost;
  int returnPort = -1;
  // The four lists, in wire order.
  Vector<string> requestedClusters;
  Vector<string> clusterHistory;
  Vector<string> scheddHistory;  // each daemon that sends the job on adds its machine name
  Vector<string> outboundHosts;

 protected:
  Element* fetchMore(ZQ_Specification spec) override;
  int insertMore(ZQ_Specification spec, Element* value) override;

 private:
  Vector<string>* list(ZQ_Specification spec);
};

// One file a job of a multicluster stages: its path on the submitting cluster and its path
// on the cluster that runs the job (input files go from the first to the second before the
// job runs, output files back after it ended).
class ClusterFile : public ModelRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_ClusterFile; }
  const char* type_name() const override { return "ClusterFile"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(ClusterFile)

  Element* key() { return Element::allocate_string(remotePath); }
  int matches(Element* k) {
    string text;
    return k && k->type() == KIND_String &&
           strcmpx(k->to_string(text).data(), remotePath.data()) == 0;
  }
  int enableRoute() { return 1; }

  string localPath;
  string remotePath;
};
