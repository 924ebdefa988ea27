/* A preloaded library for tests only: it models a disk that keeps only what was synced, for
 * the files under one directory. After every successful fsync or fdatasync of a file there,
 * the file's bytes and mode are copied into a shadow directory under its inode number; after
 * a sync of the directory itself, its listing (name and inode) is copied; a syncfs copies
 * every file and listing under the directory. A power loss is
 * then the directory rebuilt from the shadow (PowerLoss.h): a name that no synced listing
 * holds is gone, a file holds what it held at its last sync. It can also end the process
 * with SIGKILL at the Nth sync, before that sync is made, or stop it there (SIGSTOP) until
 * the test lets it go on.
 *
 *   ZQ_SHIM_ROOT    the directory watched (as the program names it)
 *   ZQ_SHIM_SHADOW  where the copies go; "syncs" there lists every sync made, one a line
 *   ZQ_SHIM_KILL_AT the number of the sync (from 1) at which the process is killed; 0 never
 *   ZQ_SHIM_STOP_AT the number of the sync (from 1) at which the process is stopped; 0 never
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long syncs;

static const char* env(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : NULL;
}

static int under_root(const char* path) {
  const char* root = env("ZQ_SHIM_ROOT");
  if (!root || !path) return 0;
  size_t n = strlen(root);
  return strncmp(path, root, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static int fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return -1;
  out[n] = '\0';
  return 0;
}

/* Writes text to shadow/name through a temporary file, so a kill leaves the old copy. */
static void put(const char* name, const char* data, size_t size) {
  const char* shadow = env("ZQ_SHIM_SHADOW");
  char tmp[PATH_MAX], dst[PATH_MAX];
  snprintf(tmp, sizeof tmp, "%s/%s.tmp", shadow, name);
  snprintf(dst, sizeof dst, "%s/%s", shadow, name);
  int fd = (int)syscall(SYS_openat, AT_FDCWD, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += (size_t)w;
  }
  close(fd);
  rename(tmp, dst);
}

static void record_file(const char* path, const struct stat* st) {
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t cap = (size_t)st->st_size + 1, len = 0;
  char* buf = malloc(cap);
  for (ssize_t r; buf && (r = read(fd, buf + len, cap - len)) > 0;) {
    len += (size_t)r;
    if (len == cap) buf = realloc(buf, cap *= 2);
  }
  close(fd);
  if (!buf) return;
  char name[64], meta[32];
  snprintf(name, sizeof name, "%lu.data", (unsigned long)st->st_ino);
  put(name, buf, len);
  free(buf);
  snprintf(name, sizeof name, "%lu.mode", (unsigned long)st->st_ino);
  int n = snprintf(meta, sizeof meta, "%o\n", (unsigned)(st->st_mode & 07777));
  put(name, meta, (size_t)n);
}

static void record_dir(const char* path, const struct stat* st) {
  DIR* d = opendir(path);
  if (!d) return;
  size_t cap = 4096, len = 0;
  char* buf = malloc(cap);
  for (struct dirent* e; buf && (e = readdir(d));) {
    struct stat es;
    if (fstatat(dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(es.st_mode))
      continue;
    size_t need = strlen(e->d_name) + 32;
    if (len + need > cap) buf = realloc(buf, cap = (cap + need) * 2);
    if (buf) len += (size_t)sprintf(buf + len, "%lu %s\n", (unsigned long)es.st_ino, e->d_name);
  }
  closedir(d);
  if (!buf) return;
  char name[64];
  snprintf(name, sizeof name, "%lu.dir", (unsigned long)st->st_ino);
  put(name, buf, len);
  free(buf);
}

/* Every file and directory under path, as a sync of the whole file system leaves them. */
static void record_tree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    record_file(path, &st);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  record_dir(path, &st);
  DIR* d = opendir(path);
  if (!d) return;
  for (struct dirent* e; (e = readdir(d));) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char child[PATH_MAX];
    snprintf(child, sizeof child, "%s/%s", path, e->d_name);
    record_tree(child);
  }
  closedir(d);
}

static int synced(int fd, int (*real)(int), const char* what) {
  char path[PATH_MAX];
  const int whole = strcmp(what, "syncfs") == 0;
  if (!env("ZQ_SHIM_SHADOW") || fd_path(fd, path, sizeof path) != 0 ||
      (whole ? !env("ZQ_SHIM_ROOT") : !under_root(path)))
    return real(fd);
  pthread_mutex_lock(&lock);
  long n = ++syncs;
  char line[PATH_MAX + 64];
  int len = snprintf(line, sizeof line, "%ld %s %s\n", n, what, path);
  char log[PATH_MAX];
  snprintf(log, sizeof log, "%s/syncs", env("ZQ_SHIM_SHADOW"));
  int lfd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (lfd >= 0) {
    if (write(lfd, line, (size_t)len) < 0) {}
    close(lfd);
  }
  const char* at = env("ZQ_SHIM_KILL_AT");
  if (at && atol(at) == n) kill(getpid(), SIGKILL);
  const char* stop = env("ZQ_SHIM_STOP_AT");
  if (stop && atol(stop) == n) kill(getpid(), SIGSTOP);
  int rc = real(fd);
  struct stat st;
  if (rc == 0 && whole)
    record_tree(env("ZQ_SHIM_ROOT"));
  else if (rc == 0 && fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode))
      record_dir(path, &st);
    else if (S_ISREG(st.st_mode))
      record_file(path, &st);
  }
  pthread_mutex_unlock(&lock);
  return rc;
}

static int real_fsync(int fd) { return (int)syscall(SYS_fsync, fd); }
static int real_fdatasync(int fd) { return (int)syscall(SYS_fdatasync, fd); }

int fsync(int fd) { return synced(fd, real_fsync, "fsync"); }
int fdatasync(int fd) { return synced(fd, real_fdatasync, "fdatasync"); }
static int real_syncfs(int fd) { return (int)syscall(SYS_syncfs, fd); }
int syncfs(int fd) { return synced(fd, real_syncfs, "syncfs"); }

/* A file made new reuses no older file's copies (inode numbers are reused). */
static void created(const char* path, int existed, int fd) {
  struct stat st;
  if (fd < 0 || existed || !env("ZQ_SHIM_SHADOW") || !under_root(path) || fstat(fd, &st) != 0)
    return;
  char p[PATH_MAX];
  snprintf(p, sizeof p, "%s/%lu.data", env("ZQ_SHIM_SHADOW"), (unsigned long)st.st_ino);
  unlink(p);
  snprintf(p, sizeof p, "%s/%lu.mode", env("ZQ_SHIM_SHADOW"), (unsigned long)st.st_ino);
  unlink(p);
}

static int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
  struct stat st;
  int existed = !(flags & O_CREAT) || fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = (int)syscall(SYS_openat, dirfd, path, flags, mode);
  if (fd < 0) return -1;
  created(path, existed, fd);
  return fd;
}

#define MODE_ARG(flags, mode)                     \
  mode_t mode = 0;                                \
  if ((flags) & (O_CREAT | __O_TMPFILE)) {        \
    va_list ap;                                   \
    va_start(ap, flags);                          \
    mode = (mode_t)va_arg(ap, int);               \
    va_end(ap);                                   \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode)
  return do_openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode)
  return do_openat(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode)
  return do_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode)
  return do_openat(dirfd, path, flags, mode);
}
