#include "lib/model/Credential.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "lib/thread/UserIdentity.h"

const RecordField<Credential> Credential::fields[] = {
    {SPEC_CredentialUid, "Uid", &Credential::uid},
    {SPEC_CredentialGid, "Gid", &Credential::gid},
    {SPEC_CredentialGroupName, "Group", &Credential::groupName},
    {SPEC_CredentialUserName, "Owner", &Credential::userName},
    {SPEC_CredentialHomeDir, "HomeDir", &Credential::homeDir},
    {SPEC_CredentialFlags, "Flags", &Credential::flags},
    {SPEC_None, nullptr, &Credential::uid},
};
ZQ_RECORD_FIELDS_BODY(Credential)

namespace {

// More supplementary groups than the kernel ever allows are no list of ours.
constexpr int kMaxGroups = 65536;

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

string systemError(const char* what, int err) {
  return string(what) + ": " + strerror(err);
}

}  // namespace

int Credential::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) &&
         route_variable(stream, SPEC_CredentialGroups);
}

int Credential::routeFastPath(ZqStream& stream) {
  return record_fields::fastPath(*this, fields, stream) && groups.route(stream);
}

Element* Credential::fetchMore(ZQ_Specification spec) {
  if (spec == SPEC_CredentialGroups) return Element::allocate_array(KIND_Integer, groups);
  return ModelRecord::fetchMore(spec);
}

int Credential::insertMore(ZQ_Specification spec, Element* value) {
  if (spec != SPEC_CredentialGroups) return ModelRecord::insertMore(spec, value);
  Vector<int> got(0, 5);
  if (value == nullptr || !value->to_vector(got) || got.size() > kMaxGroups) return 0;
  groups = got;
  return 1;
}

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
  int count = 64;
  std::vector<gid_t> gids(count);
  if (getgrouplist(userName.data(), entry.pw_gid, gids.data(), &count) < 0) {
    if (count <= 0 || count > kMaxGroups) count = 0;
    gids.resize(count);
    if (count > 0 && getgrouplist(userName.data(), entry.pw_gid, gids.data(), &count) < 0)
      count = 0;
  }
  groups.clear();
  for (int i = 0; i < count; ++i) groups.insert(static_cast<int>(gids[i]));
  return 0;
}

int Credential::resetHomeDir() {
  passwd entry;
  std::vector<char> buffer;
  if (userName.length() == 0 || !lookupUser(userName.data(), entry, buffer)) return -1;
  homeDir = entry.pw_dir ? entry.pw_dir : "";
  return 0;
}

int Credential::setGroups() {
  if (gid < 0) {
    errorText = string("No group id for user \"") + userName + "\"";
    return -1;
  }
  std::vector<gid_t> list;
  for (int i = 0; i < groups.size(); ++i)
    if (groups[i] >= 0) list.push_back(static_cast<gid_t>(groups[i]));
  if (list.empty()) list.push_back(static_cast<gid_t>(gid));
  if (setgroups(list.size(), list.data()) != 0) {
    errorText = systemError("setgroups", errno);
    return -1;
  }
  return 0;
}

int Credential::setProcessCredentials(int /*flags*/) {
  if (uid < 0 || gid < 0) {
    errorText = string("No user or group id for user \"") + userName + "\"";
    return -1;
  }
  std::vector<gid_t> list;
  for (int i = 0; i < groups.size(); ++i)
    if (groups[i] >= 0) list.push_back(static_cast<gid_t>(groups[i]));
  const UserIdentity identity(static_cast<uid_t>(uid), static_cast<gid_t>(gid), std::move(list));
  UserIdentity::Stage failed = UserIdentity::NONE;
  if (identity.take(&failed) != 0) {
    errorText = string("The identity of user \"") + userName + "\" could not be taken (" +
                UserIdentity::stageName(failed) + "): " + strerror(errno);
    return -1;
  }
  return 0;
}

GetDceProcess* Credential::startProxy(Step*) {
  errorText = "DCE is not installed on this machine; no credential proxy can be started";
  return nullptr;
}

int Credential::proxyPurge() { return 0; }

int Credential::getNewToks(const char*, Step*) {
  errorText = "DCE is not installed on this machine; no tokens can be renewed";
  return -1;
}

int Credential::getDceIdentity(const void*, int) {
  errorText = "DCE is not installed on this machine";
  return -1;
}

int Credential::getTalvexIdentity(const void*, int) {
  errorText = "The TALVEX security services are not available on this machine";
  return -1;
}
