#include "lib/model/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

const RecordField<Credential> Credential::fields[] = {
    {SPEC_CredentialUid, "Uid", &Credential::uid},
    {SPEC_CredentialGid, "Gid", &Credential::gid},
    {SPEC_CredentialGroupName, "Group", &Credential::groupName},
    {SPEC_CredentialUserName, "Owner", &Credential::userName},
    {SPEC_CredentialHomeDir, "HomeDir", &Credential::homeDir},
    {SPEC_None, nullptr, &Credential::uid},
};
ZQ_RECORD_FIELDS_BODY(Credential)

namespace {

// The user database's entry for name, through the reentrant call with a buffer that grows.
bool lookupUser(const char* name, passwd& entry, std::vector<char>& buffer) {
  passwd* found = nullptr;
  buffer.resize(1024);
  for (;;) {
    int rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

int Credential::getCredentials() {
  passwd entry;
  std::vector<char> buffer;
  if (userName.length() == 0 || !lookupUser(userName.data(), entry, buffer)) {
    errorText = string("Unknown user \"") + userName + "\"";
    return -1;
  }
  uid = static_cast<int>(entry.pw_uid);
  gid = static_cast<int>(entry.pw_gid);
  homeDir = entry.pw_dir ? entry.pw_dir : "";
  group grp;
  group* foundGroup = nullptr;
  std::vector<char> groupBuffer(4096);
  if (getgrgid_r(entry.pw_gid, &grp, groupBuffer.data(), groupBuffer.size(), &foundGroup) == 0 &&
      foundGroup != nullptr)
    groupName = foundGroup->gr_name;
  return 0;
}

int Credential::resetHomeDir() {
  passwd entry;
  std::vector<char> buffer;
  if (userName.length() == 0 || !lookupUser(userName.data(), entry, buffer)) return -1;
  homeDir = entry.pw_dir ? entry.pw_dir : "";
  return 0;
}
