#pragma once
// Queries relayed from another cluster, carried out at this cluster's inbound job queue
// daemon once 142 has been taken (see CommandRelay.h and RelayedCommands.h).
class QueryParms;
class RemoteCmdParms;

namespace relayedqueries {

// Carries out the query (query.issuedCommand: 18, 31, 32, 119, 141, 150) for the user of
// another cluster. When it is called the request has been acknowledged 0; the record's user
// name and uid are the user of this cluster it acts for (mapped when a user mapper is
// configured); its host list is in this cluster's canonical form and, for a job query (31),
// its user list mapped; env.inboundSchedd names this machine. The caller holds a reference
// on query for the call: whatever keeps the record past the call takes its own.
// Every path ends in exactly one final answer to the waiting process (relay::sendCmdReturnData
// or relay::sendReturnData towards env.origSchedd of env.origCluster).
void carryOut(QueryParms& query, RemoteCmdParms& env);

}  // namespace relayedqueries
