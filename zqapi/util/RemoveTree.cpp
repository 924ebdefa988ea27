#include "lib/util/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace removetree {

namespace {

// Directories held open at once; a tree deeper than this has its deep parts moved up to the
// top directory (inside the tree, so nothing leaves it) and removed from there.
constexpr size_t kMaxDepth = 48;
// Passes over the tree: one more after such moves, or after the owner changed the tree while
// it was walked; bounded, so that an owner who keeps adding to it cannot keep the daemon at it
// for ever.
constexpr int kMaxPasses = 256;

int openDirectory(int parent, const char* name) {
  // O_NONBLOCK: a FIFO swapped in for the directory must not hold the walk.
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

void note(Result& r, int error) {
  ++r.left;
  if (r.error == 0) r.error = error;
}

// Removes one entry that is not a directory; a name that went meanwhile is no error. A name
// swapped for a directory since it was looked at sets again (when the walk has a next pass to
// give): that pass removes the directory.
void unlinkEntry(int dirfd, const char* name, Result& r, bool* again = nullptr) {
  if (unlinkat(dirfd, name, 0) == 0)
    ++r.removed;
  else if (errno == EISDIR && again != nullptr)
    *again = true;
  else if (errno != ENOENT)
    note(r, errno);
}

struct Level {
  DIR* dir;          // owns its descriptor
  std::string name;  // its name in the level above ("" for the top)
};

// One walk of the tree below topDir (on device dev), removing what it meets; again is set
// when something it met moved meanwhile, so that another pass may find it.
void pass(DIR* topDir, dev_t dev, Result& r, bool& again, unsigned long& moves) {
  const int top = dirfd(topDir);
  std::vector<Level> stack;
  stack.push_back({topDir, std::string()});
  while (!stack.empty()) {
    DIR* dir = stack.back().dir;
    const int fd = dirfd(dir);
    errno = 0;
    struct dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) note(r, errno);
      if (stack.size() == 1) break;
      const std::string name = stack.back().name;
      closedir(dir);
      stack.pop_back();
      const int parent = dirfd(stack.back().dir);
      if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
        ++r.removed;
      } else if (errno == ENOTDIR) {
        // Swapped for a link or a file while it was emptied: that is what goes now.
        unlinkEntry(parent, name.c_str(), r, &again);
        again = true;
      } else if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) {
        // Moved away, or filled again, while it was emptied.
        again = true;
        note(r, errno);
      } else {
        note(r, errno);
      }
      continue;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string name = e->d_name;
    struct stat st{};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        again = true;
      else
        note(r, errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      unlinkEntry(fd, name.c_str(), r, &again);
      continue;
    }
    // A mount point shows the mounted file system: it is left, and so is what is under it.
    if (st.st_dev != dev) {
      note(r, EXDEV);
      continue;
    }
    if (stack.size() >= kMaxDepth) {
      int rc = -1;
      for (int tries = 0; tries < 100 && rc != 0; ++tries) {
        char up[48];
        snprintf(up, sizeof up, ".zq-remove.%lu", moves++);
        rc = renameat2(fd, name.c_str(), top, up, RENAME_NOREPLACE);
        if (rc != 0 && errno != EEXIST) break;
      }
      if (rc == 0 || errno == ENOENT)
        again = true;
      else
        note(r, errno);
      continue;
    }
    const int sub = openDirectory(fd, name.c_str());
    if (sub < 0) {
      // Swapped for a link or a file since it was looked at: that is what goes.
      if (errno == ELOOP || errno == ENOTDIR)
        unlinkEntry(fd, name.c_str(), r, &again);
      else if (errno == ENOENT)
        again = true;
      else
        note(r, errno);
      continue;
    }
    struct stat opened{};
    if (fstat(sub, &opened) != 0 || opened.st_dev != dev) {
      note(r, EXDEV);
      close(sub);
      continue;
    }
    DIR* subDir = fdopendir(sub);
    if (subDir == nullptr) {
      note(r, errno);
      close(sub);
      continue;
    }
    stack.push_back({subDir, name});
  }
  for (size_t i = 1; i < stack.size(); ++i) closedir(stack[i].dir);
}

// Empties the directory top (owned by the walk from here), which lies on device dev. What
// could not be removed counts as left only when the last pass left it.
void empty(int top, dev_t dev, Result& r) {
  DIR* topDir = fdopendir(top);
  if (topDir == nullptr) {
    note(r, errno);
    close(top);
    return;
  }
  unsigned long moves = 0;
  for (int n = 0; n < kMaxPasses; ++n) {
    Result p;
    bool again = false;
    rewinddir(topDir);
    pass(topDir, dev, p, again, moves);
    r.removed += p.removed;
    r.left = p.left;
    r.error = p.error;
    if (!again) break;
  }
  closedir(topDir);
}

}  // namespace

int removeAt(int dirfd, const char* name, Result* result) {
  Result r;
  if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0) {
    note(r, EINVAL);
  } else {
    struct stat st{};
    struct stat parent{};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(r, errno);
    } else if (!S_ISDIR(st.st_mode)) {
      unlinkEntry(dirfd, name, r);
    } else if (fstat(dirfd, &parent) != 0) {
      note(r, errno);
    } else {
      const int top = openDirectory(dirfd, name);
      struct stat opened{};
      if (top < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
          unlinkEntry(dirfd, name, r);
        else if (errno != ENOENT)
          note(r, errno);
      } else if (fstat(top, &opened) != 0 || opened.st_dev != parent.st_dev) {
        // The tree itself is a mount point: nothing of another file system is removed.
        note(r, EXDEV);
        close(top);
      } else {
        empty(top, opened.st_dev, r);
        if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0)
          ++r.removed;
        else if (errno != ENOENT)
          note(r, errno);
      }
    }
  }
  if (result) *result = r;
  return r.left == 0 ? 0 : -1;
}

int remove(const std::string& path, Result* result) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    Result r;
    if (errno != ENOENT) note(r, errno);
    if (result) *result = r;
    return r.left == 0 ? 0 : -1;
  }
  const int rc = removeAt(dfd, name.c_str(), result);
  close(dfd);
  return rc;
}

}  // namespace removetree
