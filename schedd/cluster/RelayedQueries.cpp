#include "schedd/cluster/RelayedQueries.h"

#include "lib/model/CmdParms.h"
#include "lib/model/QueryParms.h"
#include "schedd/cluster/CommandRelay.h"
#include "zqapi/log/Debug.h"

namespace relayedqueries {

void carryOut(QueryParms& query, RemoteCmdParms& env) {
  // Not built yet: the requester learns so in its final answer, instead of waiting for none.
  string text = string("RemoteCmd: The remote command is not carried out in cluster ") +
                relay::thisCluster() + ": relayed queries are not available here.\n";
  dprintfx(D_ALWAYS, "(VERIDO) %s: query %d: %s", "ScheddRemoteCmdInbound", query.issuedCommand,
           text.data());
  relay::sendCmdReturnData(env, 0, 1, 135, -1, text);
}

}  // namespace relayedqueries
