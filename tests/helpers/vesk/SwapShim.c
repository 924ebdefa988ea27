/* A preloaded library for tests only: the first time the program looks at the entry
 * ZQ_SHIM_SWAP_NAME and finds a directory, the entry is exchanged (one atomic rename) with the
 * absolute path ZQ_SHIM_SWAP_WITH (a link, say) before the answer is returned, as a user racing a clean would do
 * between the look and the act. It covers lstat and fstatat (and their 64-bit names).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int done;

static void maybeSwap(int dirfd, const char* path, int rc, mode_t mode) {
  const char* name = getenv("ZQ_SHIM_SWAP_NAME");
  const char* with = getenv("ZQ_SHIM_SWAP_WITH");
  if (done || rc != 0 || !name || !with || !S_ISDIR(mode)) return;
  const char* slash = strrchr(path, '/');
  if (strcmp(slash ? slash + 1 : path, name) != 0) return;
  done = 1;
  renameat2(dirfd, path, AT_FDCWD, with, RENAME_EXCHANGE);
}

#define WRAP_AT(fn, type)                                                           \
  int fn(int dirfd, const char* path, struct type* st, int flags) {                 \
    static int (*real)(int, const char*, struct type*, int);                        \
    if (!real) real = (int (*)(int, const char*, struct type*, int))dlsym(RTLD_NEXT, #fn); \
    int rc = real(dirfd, path, st, flags);                                          \
    maybeSwap(dirfd, path, rc, rc == 0 ? st->st_mode : 0);                          \
    return rc;                                                                      \
  }
#define WRAP_L(fn, type)                                                            \
  int fn(const char* path, struct type* st) {                                       \
    static int (*real)(const char*, struct type*);                                  \
    if (!real) real = (int (*)(const char*, struct type*))dlsym(RTLD_NEXT, #fn);    \
    int rc = real(path, st);                                                        \
    maybeSwap(AT_FDCWD, path, rc, rc == 0 ? st->st_mode : 0);                       \
    return rc;                                                                      \
  }

WRAP_AT(fstatat, stat)
WRAP_AT(fstatat64, stat64)
WRAP_L(lstat, stat)
WRAP_L(lstat64, stat64)
