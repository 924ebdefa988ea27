#pragma once
// Whether the calling identity may create or write the file at path.
#include <sys/types.h>

// 0 when path can be opened for writing with creation under the caller's effective ids as
// far as its parent directory decides (the file exists, or the parent is a directory that
// the caller may write and search); otherwise the error number that an open would meet
// (ENOENT, ENOTDIR, EACCES, ENAMETOOLONG ...). mode is the mode a new file would get; it does
// not change the answer.
int checkParentDirectory(const char* path, mode_t mode);
