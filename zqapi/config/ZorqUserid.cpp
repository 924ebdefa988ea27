/*
 * Resolves a user name to its ids, primary group and home through the reentrant password and group
 * calls, and keeps the administrative user's entry for the process. init_userid() takes the name
 * from the installed configuration, or the keyword's built-in default before there is one, and
 * stores the result under a mutex; info() hands out a copy. A failed look-up leaves the stored
 * entry as it was.
 */
#include "zqapi/config/ZorqUserid.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "zqapi/config/Keyword.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/ZqError.h"

namespace {

// A password or group entry may be longer than sysconf suggests: grow on ERANGE, up to a
// bound so that a broken name service cannot make us allocate without end.
constexpr size_t kFirstBuffer = 1024;
constexpr size_t kMostBuffer = 1 << 20;

size_t first_size(int which) {
  // sysconf answers -1 when it has no figure to suggest; that case starts at kFirstBuffer.
  const long n = sysconf(which);
  return n > 0 && static_cast<size_t>(n) < kMostBuffer ? static_cast<size_t>(n) : kFirstBuffer;
}

std::mutex g_mutex;
ZqUserInfo g_info;

}  // namespace

int zq_lookup_user(const char* name, ZqUserInfo& info) {
  if (!name || !*name) return -1;
  std::vector<char> buf(first_size(_SC_GETPW_R_SIZE_MAX));
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  // Starting from 1024 the size doubles up to 1048576; ERANGE at that size ends the loop and
  // counts as a failure.
  while ((rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < kMostBuffer)
    buf.resize(buf.size() * 2);
  if (rc != 0 || !found) return -1;
  // The strings in pw point into buf, so they are copied out before it goes.
  info.name = pw.pw_name;
  info.uid = pw.pw_uid;
  info.gid = pw.pw_gid;
  info.home = pw.pw_dir ? pw.pw_dir : "";

  std::vector<char> gbuf(first_size(_SC_GETGR_R_SIZE_MAX));
  struct group gr;
  struct group* gfound = nullptr;
  while ((rc = getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &gfound)) == ERANGE &&
         gbuf.size() < kMostBuffer)
    gbuf.resize(gbuf.size() * 2);
  // A missing group entry does not fail the look-up: gid 100 without one gives the group name
  // "100".
  if (rc == 0 && gfound) {
    info.group = gr.gr_name;
  } else {
    char num[24];
    snprintf(num, sizeof num, "%u", static_cast<unsigned>(pw.pw_gid));
    info.group = num;
  }
  return 0;
}

int zq_getUserID(const char* name, uid_t& uid, gid_t& gid) {
  ZqUserInfo info;
  if (zq_lookup_user(name, info) != 0) return -1;
  uid = info.uid;
  gid = info.gid;
  return 0;
}

int ZorqUserid::init_userid(const char* program, ZqError** err) {
  if (err) *err = nullptr;
  const ZqKeyword* k = zq_library_keywords().find("ZORQ_USERID");
  const string name = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text(*k)
                                             : string(k->dflt);
  ZqUserInfo info;
  if (zq_lookup_user(name, info) != 0) {
    if (err)
      *err = new ZqError(D_ALWAYS, 1, nullptr, 1, 151,
                         "%1$s: 2512-712 Zorqen daemons cannot be run while ZorqUserid \"%2$s\" "
                         "is not in /etc/passwd file.\n",
                         program ? program : dprintf_command(), name.data());
    return -1;
  }
  std::lock_guard<std::mutex> g(g_mutex);
  g_info = info;
  return 0;
}

ZqUserInfo ZorqUserid::info() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_info;
}
