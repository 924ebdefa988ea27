#include "schedd/cluster/RelayedCommands.h"

#include "lib/model/CmdParms.h"
#include "lib/model/QueryParms.h"
#include "schedd/cluster/CommandRelay.h"
#include "schedd/cluster/RelayedQueries.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"

namespace relayedcommands {

void carryOut(CmdParms& parms) {
  static const char* const op = "ScheddRemoteCmdInbound";
  RemoteCmdParms& env = *parms.remote();
  env.inboundSchedd = relay::thisHost();
  if (parms.sub_type() == KIND_QueryParms) {
    auto& query = static_cast<QueryParms&>(parms);
    for (int i = 0; i < query.hosts.size(); ++i) adjustHostName(query.hosts[i]);
    relayedqueries::carryOut(query, env);
    return;
  }
  // Carrying commands out here is not built: the requester learns so in its final answer,
  // instead of waiting for none.
  string text = string("RemoteCmd: The remote command is not carried out in cluster ") +
                relay::thisCluster() + ": relayed commands are not available here.\n";
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", op, text.data());
  relay::sendCmdReturnData(env, 0, 1, 135, -1, text);
}

}  // namespace relayedcommands
