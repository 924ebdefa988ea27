#pragma once
// Access checks of a path for the caller or for all users.

// Modes, as access(2) numbers them.
enum { ZQ_ACCESS_EXISTS = 0, ZQ_ACCESS_EXECUTE = 1, ZQ_ACCESS_WRITE = 2, ZQ_ACCESS_READ = 4 };
// Whom: the calling process's effective ids, or every user (the owner, the group and the
// others must each be granted the mode by the permission bits).
enum { ZQ_ACCESS_CALLER = 0, ZQ_ACCESS_ALL = 32 };

// 0 when the access is allowed; -1 with errno when it is not (ENOENT, EACCES, ...).
int zq_accessx(const char* path, int mode, int whom);
