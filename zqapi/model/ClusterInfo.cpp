#include "lib/model/ClusterInfo.h"

const RecordField<ClusterInfo> ClusterInfo::fields[] = {
    {SPEC_ClusterInfoSendingCluster, "SendingCluster", &ClusterInfo::sendingCluster},
    {SPEC_ClusterInfoSchedulingCluster, "SchedulingCluster", &ClusterInfo::schedulingCluster},
    {SPEC_ClusterInfoSubmittingCluster, "SubmittingCluster", &ClusterInfo::submittingCluster},
    {SPEC_ClusterInfoSentToCluster, "SentToCluster", &ClusterInfo::sentToCluster},
    {SPEC_ClusterInfoOutboundSchedd, "OutboundSchedd", &ClusterInfo::outboundSchedd},
    {SPEC_ClusterInfoInboundSchedd, "InboundSchedd", &ClusterInfo::inboundSchedd},
    {SPEC_ClusterInfoLocalOutboundSchedd, "LocalOutboundSchedd",
     &ClusterInfo::localOutboundSchedd},
    {SPEC_ClusterInfoSubmittingScheddHost, "SubmittingScheddHost",
     &ClusterInfo::submittingScheddHost},
    {SPEC_ClusterInfoSubmittingUser, "SubmittingUser", &ClusterInfo::submittingUser},
    {SPEC_ClusterInfoMetricRequest, "MetricRequest", &ClusterInfo::metricRequest},
    {SPEC_ClusterInfoMoved, "Moved", &ClusterInfo::moved},
    {SPEC_ClusterInfoReturnHost, "ReturnHost", &ClusterInfo::returnHost},
    {SPEC_ClusterInfoReturnPort, "ReturnPort", &ClusterInfo::returnPort},
    {SPEC_None, nullptr, &ClusterInfo::moved},
};
ZQ_RECORD_FIELDS_BODY(ClusterInfo)

string ClusterInfo::targetCluster() const {
  return requestedClusters.size() > 0 ? requestedClusters[0] : string();
}

Vector<string>* ClusterInfo::list(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_ClusterInfoRequestedClusters: return &requestedClusters;
    case SPEC_ClusterInfoClusterHistory: return &clusterHistory;
    case SPEC_ClusterInfoScheddHistory: return &scheddHistory;
    case SPEC_ClusterInfoOutboundHosts: return &outboundHosts;
    default: return nullptr;
  }
}

Element* ClusterInfo::fetchMore(ZQ_Specification spec) {
  if (Vector<string>* texts = list(spec)) return Element::allocate_array(KIND_String, *texts);
  return ModelRecord::fetchMore(spec);
}

int ClusterInfo::insertMore(ZQ_Specification spec, Element* value) {
  Vector<string>* texts = list(spec);
  if (texts == nullptr) return ModelRecord::insertMore(spec, value);
  if (value == nullptr) return 0;
  Vector<string> got(0, 5);
  if (!value->to_vector(got)) return 0;
  *texts = got;
  return 1;
}

int ClusterInfo::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) &&
         route_variable(stream, SPEC_ClusterInfoRequestedClusters) &&
         route_variable(stream, SPEC_ClusterInfoClusterHistory) &&
         route_variable(stream, SPEC_ClusterInfoScheddHistory) &&
         route_variable(stream, SPEC_ClusterInfoOutboundHosts);
}

int ClusterInfo::routeFastPath(ZqStream& stream) {
  return record_fields::fastPath(*this, fields, stream) && requestedClusters.route(stream) &&
         clusterHistory.route(stream) && scheddHistory.route(stream) && outboundHosts.route(stream);
}

const RecordField<ClusterFile> ClusterFile::fields[] = {
    {SPEC_ClusterFileLocalPath, "LocalPath", &ClusterFile::localPath},
    {SPEC_ClusterFileRemotePath, "RemotePath", &ClusterFile::remotePath},
    {SPEC_None, nullptr, &ClusterFile::localPath},
};
ZQ_RECORD_FIELDS_BODY(ClusterFile)
