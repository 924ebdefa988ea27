#pragma once
// The identity a job runs under: user and group ids and names, the supplementary groups and
// the home directory, and what a child needs to take that identity.
#include "lib/model/RecordFields.h"

class Step;
class GetDceProcess;

class Credential : public ModelRecord {
 public:
  Credential() : groups(0, 5) {}
  ZQ_Type sub_type() const override { return KIND_Credential; }
  const char* type_name() const override { return "Credential"; }
  int encode(ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(Credential)

  // Fills the ids, the group name, the supplementary groups and the home directory from the
  // user database for the user name; 0 on success, -1 (with errorText set) for a user the
  // database does not know.
  int getCredentials();
  // Sets the home directory again from the user database; 0 on success.
  int resetHomeDir();

  // In a child that is about to run something as the user: sets the supplementary groups
  // (setGroups), then the real, effective and saved group id, then the real, effective and
  // saved user id, and checks that none can be taken back. The callers' flag bits all ask
  // for this whole change. 0 on success; -1 with errorText set, the process then being
  // unfit to run the user's program. Never call it in a daemon with other threads: the ids
  // are the whole process's.
  int setProcessCredentials(int flags);
  // The supplementary groups alone (the primary group when the list is empty); 0 or -1.
  int setGroups();

  // Security services this build does not have. DCE and TALVEX are not installed here:
  // each answers its failure with errorText saying so, and changes nothing else.
  // The credential proxy process of a step: null.
  GetDceProcess* startProxy(Step* step);
  // Ends the proxy and forgets the credential's tokens: there are none, 0.
  int proxyPurge();
  // Renews the user's tokens from the token setting: -1.
  int getNewToks(const char* setting, Step* step);
  // Takes the identity a connection's security context token proves: -1.
  int getDceIdentity(const void* token, int length);
  int getTalvexIdentity(const void* token, int length);

  int uid = -1;
  int gid = -1;
  string userName;
  string groupName;
  string homeDir;
  Vector<int> groups;  // supplementary group ids
  // Kinds of credential the job carries beside its ids. Those of FETCH_FROM_SCHEDD live
  // with the job queue daemon: a starter fetches the credential anew from it (81).
  enum { FETCH_FROM_SCHEDD = 0x1005 };
  int flags = 0;
  RareText errorText;  // not routed

 protected:
  Element* fetchMore(ZQ_Specification spec) override;
  int insertMore(ZQ_Specification spec, Element* value) override;
};
