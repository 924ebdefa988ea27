/*
 * Turns the user names in a command from another cluster into names to use in this one, through a
 * mapper that the caller passes in together with its path. An empty path means no mapping: the
 * mapper is not called. mapUser settles the single user the command runs as and checks the result
 * against the password file; mapUserList translates the names the command carries as a list. Both
 * return 0, or -1 with a catalogue message in text, and change parms only on success.
 */
#include "schedd/cluster/RemoteUserMap.h"

#include <pwd.h>

#include <vector>

#include "lib/model/CmdParms.h"
#include "schedd/cluster/ClusterExits.h"
#include "schedd/cluster/RemoteSubmit.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"

namespace remoteusermap {

using remotesubmit::catalogued;

namespace {

// The local user of name: true with its uid when the password file has it.
bool localUser(const string& name, uid_t& uid) {
  if (name.length() == 0) return false;
  passwd pw, *found = nullptr;
  // The strings of pw point into this buffer, so only the uid is taken out. An entry too large for
  // it makes getpwnam_r return an error, which counts here as an unknown user.
  std::vector<char> buf(16384);
  if (getpwnam_r(name.data(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  uid = found->pw_uid;
  return true;
}

string notValid(const string& name, const RemoteCmdParms& env) {
  return catalogued(56, 22,
                    "%s2539-847 The mapped user name %s is not a valid user in cluster %s. The user mapping "
                    "failed.\n",
                    "", name.data(), env.targetCluster.data());
}

void failedLine(const char* what, const RemoteCmdParms& env) {
  dprintfx(D_MUSTER,
           "(VERIDO)ScheddRemoteCmdInboundTransaction::%s failed, send return data to the local "
           "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
           what, env.origHost.data(), env.socketPort, env.origCluster.data());
}

}  // namespace

string mapperPath() { return clusterexits::userMapperPath(); }

Mapper configuredMapper() { return clusterexits::userMapperProcess; }

int mapUser(CmdParms& parms, const RemoteCmdParms& env, const string& path, const Mapper& mapper,
            string& text) {
  string name = parms.userName;
  if (path.length() > 0) {
    string mapped, message;
    const int rc = mapper(parms.userName, env.origCluster, mapped, message);
    dprintfx(D_MUSTER,
             "(VERIDO) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped "
             "user name is %s, message is %s, rc = %d\n",
             parms.userName.data(), mapped.data(), message.data(), rc);
    // Both 0 and 1 count as success; with any other code the mapped name is not used.
    if (rc != 0 && rc != 1) {
      failedLine("RemoteCmdUserMapper: User mapper", env);
      text = catalogued(56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n", "RemoteCmd: ",
                        path.data(), rc);
      dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "RemoteCmdUserMapper", text.data());
      return -1;
    }
    // Taken for code 1 as well, so a mapper that succeeds but leaves the name empty is refused
    // below.
    name = mapped;
  }
  // Unmapped or mapped, the command acts as a user of this cluster and never as a daemon's.
  uid_t uid = static_cast<uid_t>(-1);
  const bool known = localUser(name, uid);
  // A name missing from the password file is refused only after mapping. The uid is tested only
  // when known, since localUser leaves it unset otherwise.
  if (name.length() == 0 || (known && is_daemon_user(uid)) || (!known && path.length() > 0)) {
    failedLine("RemoteCmdUserMapper: User mapper", env);
    text = notValid(name, env);
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "RemoteCmdUserMapper", text.data());
    return -1;
  }
  parms.userName = name;
  // The -1 is reached only without a mapper, for a name this machine does not know.
  parms.uid = known ? static_cast<int>(uid) : -1;
  return 0;
}

int mapUserList(CmdParms& parms, const RemoteCmdParms& env, const string& path, const Mapper& mapper,
                string& text) {
  if (path.length() == 0) return 0;
  dprintfx(D_MUSTER,
           "(VERIDO) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is %d\n",
           static_cast<int>(parms.sub_type()));
  Vector<string>* list = parms.userList();
  const int kind = parms.sub_type();
  int rc = 0;
  // Names are mapped in a copy, so a failure midway leaves the command's list whole: if the second
  // of three names gives 2, the loop stops and the first result is discarded too.
  Vector<string> copy(0, 5);
  if (list == nullptr || (kind != KIND_ZqCancelParms && kind != KIND_ZqHoldParms && kind != KIND_QueryParms)) {
    rc = -1;
  } else {
    for (int i = 0; i < list->size(); ++i) copy.insert((*list)[i]);
    for (int i = 0; i < copy.size(); ++i) {
      string mapped, message;
      rc = mapper(copy[i], env.origCluster, mapped, message);
      dprintfx(D_MUSTER,
               "(VERIDO) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, "
               "mapped user name is %s, message is %s, rc = %d\n",
               copy[i].data(), mapped.data(), message.data(), rc);
      if (rc != 0 && rc != 1) break;
      copy[i] = mapped;
    }
  }
  // An empty list also ends here, with rc still 0.
  if (rc == 0 || rc == 1) {
    *list = copy;
    return 0;
  }
  failedLine("RemoteCmdUserListMapper: User list mapper", env);
  text = catalogued(56, 23, "%s2539-848 The user list mapper failed in cluster %s.\n", "RemoteCmd: ",
                    env.targetCluster.data());
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", "RemoteCmdUserListMapper", text.data());
  return -1;
}

}  // namespace remoteusermap
