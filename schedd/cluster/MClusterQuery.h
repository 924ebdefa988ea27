#pragma once
// 141 QueryMClusterCmd: the clusters of the multicluster as this job queue daemon knows them,
// asked by zqstatus -C or by a relayed multicluster query of another cluster.
//
// Request: the query's parameters record (read and not used) and the end of the record.
// Answer: the number of records, in a record of its own; then, when it is above 0, this
// cluster's record and every other cluster's record that is not kept out of the answer
// (NOT_LISTED), in stanza order, and, for a peer of a protocol version above 131, this
// daemon's version text; then the end of the record. Outside a multicluster the number is 0
// and nothing follows.
#include <vector>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class ZqMCluster;
class ZqStream;

class QueryMClusterCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

namespace mclusterquery {

// The version at and below which a peer is sent no version text.
enum { VERSION_WITHOUT_TEXT = 131 };

// The records the answer holds, this cluster's first, each with a reference for the caller;
// empty outside a multicluster.
std::vector<ZqMCluster*> answerRecords();
// This daemon's version text: release, build, date, system and protocol level.
string versionText();
// Writes the answer for a peer of version peerVersion; nonzero when it was all sent.
int sendAnswer(ZqStream& stream, int peerVersion);

}  // namespace mclusterquery
