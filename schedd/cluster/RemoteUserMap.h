#pragma once
// The user of a command relayed from another cluster, as this cluster knows them: the
// requesting user's name, and the user list that selects the jobs of a cancel, hold or job
// query, each name put through the cluster user mapper exit when one is configured.
//
// Whatever the mapping, a relayed command never acts as root or as a user the daemons run as
// (the identity of the daemons of this cluster): such a name is refused as no valid user. The
// record's uid becomes the local user's (another cluster's uid means nothing here). What the
// command may do is then what this cluster grants that name: an administrator's rights only
// when it is in this cluster's administrator list.
#include <functional>

#include "lib/util/String.h"

class CmdParms;
class RemoteCmdParms;

namespace remoteusermap {

// One run of the exit for one name (as clusterexits::userMapperProcess): 0 or 1 with mapped
// set, any other result a failure.
using Mapper = std::function<int(const string& user, const string& cluster, string& mapped, string& message)>;

// The configured exit: the path (empty: no mapping) and its runner.
string mapperPath();
Mapper configuredMapper();

// Maps the requesting user of parms (env: its envelope). 0: parms.userName and parms.uid are
// the local user the command acts for. -1: refused, text the answer for the waiting process
// (2539-847 or 2539-832, return code -9).
int mapUser(CmdParms& parms, const RemoteCmdParms& env, const string& path, const Mapper& mapper,
            string& text);
// Maps each name of the user list of a cancel, hold or query, in order, stopping at the first
// failure. 0: the list holds the mapped names (an empty list runs nothing). -1: refused with
// 2539-848 in text, the list left as it came.
int mapUserList(CmdParms& parms, const RemoteCmdParms& env, const string& path, const Mapper& mapper,
                string& text);

}  // namespace remoteusermap
