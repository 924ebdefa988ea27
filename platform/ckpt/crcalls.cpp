#include "platform/ckpt/crcalls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ckpt/CkptImage.h"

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

bool readFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20))
    out.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

}  // namespace

extern "C" int mkcrid(int) { return zqckpt::controlDir().empty() ? -1 : 0; }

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

extern "C" int restart_wait(int, int, int) {
  const std::string order = zqckpt::restartOrderPath(getpid());
  if (order.empty()) {
    errno = EACCES;
    return -1;
  }
  std::string text;
  for (int waited = 0; !readFile(order, text); waited += 50) {
    if (waited >= RESTART_WAIT_MS) {
      errno = ETIMEDOUT;
      return -1;
    }
    text.clear();
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  unlink(order.c_str());
  const size_t zero = text.find('\0');
  if (zero == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  const std::string file = text.substr(0, zero), data = text.substr(zero + 1);
  zqckpt::Image image;
  if (!zqckpt::readImage(file, image)) {
    errno = EIO;
    return -1;
  }
  // The data's lines are the job's variables, set as values: no shell reads them.
  for (const auto& [name, value] : zqckpt::restartEnv(data)) setenv(name.c_str(), value.c_str(), 1);
  setenv("ZQCKPT_RESTORE", file.c_str(), 1);
  // The program is this machine's copy of it when the head names one: the image's path is
  // the machine's where the checkpoint was taken, whose copy may be gone.
  const char* here = getenv("ZQCKPT_PROGRAM");
  const std::string program = here && *here ? here : image.program;
  unsetenv("ZQCKPT_PROGRAM");
  std::vector<char*> argv;
  for (std::string& a : image.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return -1;
}

extern "C" int getCkptFileTag(const char* path) {
  return path ? zqckpt::currentGeneration(path) : -1;
}
