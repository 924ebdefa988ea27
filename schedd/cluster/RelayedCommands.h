#pragma once
// A request relayed from another cluster and taken here (142 answered 0), carried out in this
// cluster: a command goes to this cluster's central manager or to a job queue daemon of it,
// a query to relayedqueries::carryOut. Every request ends in one final answer to the process
// that waits for it in the other cluster.
class CmdParms;

namespace relayedcommands {

// The caller holds a reference on parms for the call.
void carryOut(CmdParms& parms);

}  // namespace relayedcommands
