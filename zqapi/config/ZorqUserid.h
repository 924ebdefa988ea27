#pragma once
// The administrative user (ZORQ_USERID, default "zorq"): the owner of the system's files,
// whose home holds the ".zqrc" start-up file. Looked up in the password database.
#include <sys/types.h>

#include "lib/util/String.h"

class ZqError;

struct ZqUserInfo {
  string name;
  uid_t uid = 0;
  gid_t gid = 0;
  string group;  // name of the primary group (its number when the group database has none)
  string home;
};

// Looks name up in the password database (and its primary group in the group database):
// 0 with info filled, -1 when there is no such user or the look-up failed.
int zq_lookup_user(const char* name, ZqUserInfo& info);
// The ids of a user name; -1 when the name is unknown.
int zq_getUserID(const char* name, uid_t& uid, gid_t& gid);

class ZorqUserid {
 public:
  // Looks up the administrative user named by the installed configuration (or "zorq" before
  // one is installed). 0 when found; -1 when the user is not in the password database, with
  // message 2512-712 in *err when err is given (the caller prints and deletes it).
  static int init_userid(const char* program, ZqError** err = nullptr);
  // The user found by the last successful init_userid (empty before one).
  static ZqUserInfo info();
};
