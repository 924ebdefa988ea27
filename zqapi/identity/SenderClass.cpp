#include "zqapi/identity/SenderClass.h"

#include <unistd.h>

#include <atomic>

#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"

namespace {

constexpr long long NOT_SET = -2;
constexpr long long UNKNOWN_USER = -1;
std::atomic<long long> g_daemon_uid{NOT_SET};

long long lookup(const char* name) {
  uid_t uid;
  gid_t gid;
  return name && zq_getUserID(name, uid, gid) == 0 ? static_cast<long long>(uid) : UNKNOWN_USER;
}

}  // namespace

void set_daemon_user(const char* name) { g_daemon_uid.store(lookup(name)); }

int is_daemon_user(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return 1;
  long long known = g_daemon_uid.load();
  if (known == NOT_SET) {
    string admin = ZqConfig::this_cluster
                       ? ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq")
                       : string("zorq");
    known = lookup(admin.data());
  }
  return known >= 0 && static_cast<uid_t>(known) == uid ? 1 : 0;
}
