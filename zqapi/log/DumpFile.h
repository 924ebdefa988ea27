#pragma once
// Debugging dumps go to fixed names in directories anyone may write to (/tmp): they are
// opened never through a link, never a file of another user or anything but a regular file,
// and emptied only once they are known to be ours.

// The dump file at path, open for writing with mode 0600; -1 (logged) when refused.
int open_dump_file(const char* path);
