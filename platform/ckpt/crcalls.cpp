#include "platform/ckpt/crcalls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ckpt/CkptImage.h"

extern char** environ;

namespace {

constexpr int RESTART_WAIT_MS = 60000;

void note(const char* errorFile, const std::string& text) {
  if (errorFile == nullptr || *errorFile == '\0') return;
  int fd = open(errorFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

}  // namespace

extern "C" int mkcrid(int) {
  // Called in a child before its exec, like restart_wait: nothing here allocates.
  const char* dir = getenv("ZQCKPT_DIR");
  if (dir == nullptr || *dir != '/') return -1;
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
  struct stat st;
  return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0 ? 0 : -1;
}

extern "C" int getcrid(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return -1;
  return static_cast<int>(pid);
}

extern "C" int restart(const char* file, int crid, int, const char* data, int len,
                       const char* errorFile) {
  zqckpt::Image image;
  std::string why;
  if (file == nullptr || crid <= 0 || !zqckpt::readImage(file, image, &why)) {
    note(errorFile, why.empty() ? "restart: bad arguments" : why);
    errno = EINVAL;
    return -1;
  }
  if (image.program.empty() || image.argv.empty()) {
    note(errorFile, std::string(file) + " names no program to restart");
    errno = EINVAL;
    return -1;
  }
  const std::string order = zqckpt::restartOrderPath(crid);
  if (order.empty()) {
    note(errorFile, "restart: no control directory for this user");
    errno = EACCES;
    return -1;
  }
  // The order: the image's path, a zero byte, then the restart data (without its zero).
  std::string text = std::string(file) + '\0';
  if (data && len > 0) text.append(data, strnlen(data, static_cast<size_t>(len)));
  const std::string temp = order + ".tmp";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), order.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    note(errorFile, "restart: cannot leave the restart order " + order + ": " + strerror(e));
    errno = e;
    return -1;
  }
  return 0;
}

namespace {

// What restart_wait works with. It runs in a child forked from a process that may have
// threads, where a lock another thread held at the fork is never released: nothing it does
// allocates, everything lies in these buffers.
char g_order[4096 + 32];
char g_text[1 << 16];
char g_head[1 << 20];
char g_strings[1 << 20];
char g_restore[4096 + 32];
char* g_argv[zqckpt::MAX_ITEMS + 1];
char* g_envp[8192];

bool nameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// Whether entry ("NAME=value") sets name (n bytes).
bool sets(const char* entry, const char* name, size_t n) {
  return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

}  // namespace

extern "C" int restart_wait(int, int, int) {
  const char* dir = getenv("ZQCKPT_DIR");
  struct stat st;
  if (dir == nullptr || *dir != '/' || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0 ||
      snprintf(g_order, sizeof g_order, "%s/%d.restart", dir, static_cast<int>(getpid())) >= static_cast<int>(sizeof g_order)) {
    errno = EACCES;
    return -1;
  }
  ssize_t n = 0;
  for (int waited = 0;; waited += 50) {
    const int fd = open(g_order, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t got;
      while (n < static_cast<ssize_t>(sizeof g_text) - 1 && (got = read(fd, g_text + n, sizeof g_text - 1 - n)) > 0) n += got;
      close(fd);
      break;
    }
    if (waited >= RESTART_WAIT_MS) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  unlink(g_order);
  g_text[n] = '\0';
  // The order: the image's path, a zero byte, then the restart data.
  const size_t zero = strnlen(g_text, static_cast<size_t>(n));
  if (zero == static_cast<size_t>(n) || zero == 0) {
    errno = EINVAL;
    return -1;
  }
  const char* file = g_text;
  char* data = g_text + zero + 1;
  // The image's head: its program and arguments (its regions are the program's to load, and
  // it checks the whole image as it does).
  const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t have = 0;
  ssize_t got;
  while (have < sizeof g_head && (got = read(fd, g_head + have, sizeof g_head - have)) > 0) have += static_cast<size_t>(got);
  close(fd);
  size_t at = 0, out = 0;
  auto take = [&](void* to, size_t len) {
    if (have - at < len) return false;
    memcpy(to, g_head + at, len);
    at += len;
    return true;
  };
  auto text = [&](char** where) {
    uint32_t len = 0;
    if (!take(&len, 4) || len > zqckpt::MAX_TEXT || have - at < len || sizeof g_strings - out < len + 1) return false;
    memcpy(g_strings + out, g_head + at, len);
    g_strings[out + len] = '\0';
    *where = g_strings + out;
    at += len;
    out += len + 1;
    return true;
  };
  char magic[8];
  uint64_t skip;
  char* program = nullptr;
  uint32_t argc = 0;
  if (!take(magic, 8) || memcmp(magic, "ZQCKPT1\n", 8) != 0 || !take(&skip, 8) || !take(&skip, 8) ||
      !text(&program) || !take(&argc, 4) || argc == 0 || argc > zqckpt::MAX_ITEMS) {
    errno = EIO;
    return -1;
  }
  for (uint32_t i = 0; i < argc; ++i)
    if (!text(&g_argv[i])) {
      errno = EIO;
      return -1;
    }
  g_argv[argc] = nullptr;
  // The data's lines are the job's variables, set as values: no shell reads them. After the
  // keyword and its four-digit count come that many NAME=value lines; other names are left.
  size_t lines = 0;
  char* line = nullptr;
  int count = 0;
  const size_t skipWord = strncmp(data, "ZORQENVC ", 9) == 0 ? 9 : strncmp(data, "ENVC ", 5) == 0 ? 5 : 0;
  char* vars[zqckpt::MAX_ITEMS];
  if (skipWord > 0 && strlen(data) >= skipWord + 5 && data[skipWord + 4] == ' ') {
    for (int i = 0; i < 4; ++i) {
      const char c = data[skipWord + static_cast<size_t>(i)];
      count = c >= '0' && c <= '9' && count >= 0 ? count * 10 + (c - '0') : -1;
    }
    line = data + skipWord + 5;
  }
  for (int i = 0; line != nullptr && i < count && lines < zqckpt::MAX_ITEMS; ++i) {
    char* nl = strchr(line, '\n');
    if (nl == nullptr) break;
    *nl = '\0';
    bool good = nameChar(line[0], true);
    size_t k = 1;
    for (; good && line[k] != '\0' && line[k] != '='; ++k) good = nameChar(line[k], false);
    if (good && line[k] == '=') vars[lines++] = line;
    line = nl + 1;
  }
  // This machine's copy of the program when the head names one: the image's path is the
  // machine's where the checkpoint was taken, whose copy may be gone.
  const char* here = getenv("ZQCKPT_PROGRAM");
  if (here && *here) program = const_cast<char*>(here);
  if (snprintf(g_restore, sizeof g_restore, "ZQCKPT_RESTORE=%s", file) >= static_cast<int>(sizeof g_restore)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  size_t e = 0;
  for (char** env = environ; env && *env && e + lines + 2 < sizeof g_envp / sizeof g_envp[0]; ++env) {
    bool replaced = sets(*env, "ZQCKPT_RESTORE", 14) || sets(*env, "ZQCKPT_PROGRAM", 14);
    for (size_t v = 0; !replaced && v < lines; ++v) replaced = sets(*env, vars[v], strcspn(vars[v], "="));
    if (!replaced) g_envp[e++] = *env;
  }
  for (size_t v = 0; v < lines; ++v) g_envp[e++] = vars[v];
  g_envp[e++] = g_restore;
  g_envp[e] = nullptr;
  execve(program, g_argv, g_envp);
  return -1;
}

extern "C" int getCkptFileTag(const char* path) {
  return path ? zqckpt::currentGeneration(path) : -1;
}

extern "C" int getCkptFileTagTaken(const char* path, long long from, long long to) {
  return path ? zqckpt::generationTaken(path, from, to) : -1;
}
