#pragma once
// Who the cluster's daemons run as, the one check every daemon's door uses for them.
#include <sys/types.h>

// 1 for the users the system's daemons run as: root, this process's own user and the
// administrative user (ZORQ_USERID).
int is_daemon_user(uid_t uid);
// Names the administrative user (the frame calls it whenever it reads the configuration);
// before the first call, is_daemon_user reads ZORQ_USERID from the configuration in place.
void set_daemon_user(const char* name);
