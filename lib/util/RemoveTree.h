#pragma once
// Removing a tree that a user may write while it is removed (a step's run directory, what a
// job left under a daemon's directory). Every step is taken relative to a directory that is
// held open: a directory is entered with openat(O_NOFOLLOW | O_DIRECTORY), an entry is looked
// at with fstatat(AT_SYMLINK_NOFOLLOW) and removed with unlinkat. A component that the user
// swaps for a symbolic link while the walk runs is removed as the link and never followed, and
// the walk never enters another file system (a mount below the tree is left as it is). Depth
// costs no stack and a bounded number of descriptors.
#include <string>

namespace removetree {

struct Result {
  long removed = 0;  // entries removed (files, links, directories)
  long left = 0;     // entries that could not be removed (a mount below the tree, errors)
  int error = 0;     // the first error met (errno), 0 when none
};

// Removes name in the directory dirfd and, when it is a directory, everything below it. A
// missing name is no error. 0 when everything went, else -1 with the counts in *result.
int removeAt(int dirfd, const char* name, Result* result = nullptr);

// The same for path: its parent directory is opened (the parent's own components are the
// daemon's to trust), the last component is removed relative to it.
int remove(const std::string& path, Result* result = nullptr);

}  // namespace removetree
