// The checkpoint layer inside a program: the regions it named, the listener a checkpoint's
// starter talks to, and the saving and loading of images.
//
// A checkpoint's starter connects to "<control dir>/<pid>.sock" and sends, NUL-separated,
// "CKPT", the flag ("continue" or "terminate"), the new image's path and its sequence number,
// each ended by a zero byte. At the program's next safe point the image is written as the
// path's part file and "OK" is answered (or "ERR" and the reason); the starter commits the part
// and says so ("C"). Only then does a "terminate" checkpoint end the process.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ckpt/CkptImage.h"
#include "platform/ckpt/zqckpt.h"

namespace {

struct Named {
  std::string name;
  void* addr;
  size_t size;
};

struct Request {
  int fd = -1;
  bool terminate = false;
  std::string path;
  uint64_t sequence = 0;
};

std::mutex m;
std::vector<Named> regions;
Request pending;
bool listening = false;
pid_t listener_pid = 0;
std::string listen_path;
bool restored = false;
bool image_loaded = false;
zqckpt::Image restore_image;

// Reads the request whole: at most 8 KiB, within 10 s.
bool readRequest(int fd, std::string& text) {
  char buf[1024];
  for (int rounds = 0; rounds < 100 && text.size() < 8192; ++rounds) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) return false;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return false;
    text.append(buf, static_cast<size_t>(n));
    // Four fields, each ended by a zero byte.
    if (std::count(text.begin(), text.end(), '\0') >= 4) return true;
  }
  return false;
}

void answer(int fd, const std::string& text) {
  send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string refusal(const std::string& why) { return std::string("ERR", 3) + '\0' + why; }

void serve(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // Only the process's own user may checkpoint it.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(fd);
    return;
  }
  std::string text;
  if (!readRequest(fd, text)) {
    close(fd);
    return;
  }
  std::vector<std::string> parts;
  for (size_t at = 0; at < text.size();) {
    size_t z = text.find('\0', at);
    if (z == std::string::npos) break;
    parts.push_back(text.substr(at, z - at));
    at = z + 1;
  }
  if (parts.size() != 4 || parts[0] != "CKPT" || (parts[1] != "continue" && parts[1] != "terminate") ||
      parts[2].empty() || parts[2][0] != '/') {
    answer(fd, refusal("the checkpoint request is malformed"));
    close(fd);
    return;
  }
  std::lock_guard<std::mutex> g(m);
  if (pending.fd >= 0) {
    answer(fd, refusal("a checkpoint of this process is in progress"));
    close(fd);
    return;
  }
  pending.fd = fd;
  pending.terminate = parts[1] == "terminate";
  pending.path = parts[2];
  pending.sequence = strtoull(parts[3].c_str(), nullptr, 10);
}

void* listenLoop(void* arg) {
  const int sock = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    int fd = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;
    }
    serve(fd);
  }
}

void removeSocket() {
  if (listener_pid == getpid() && !listen_path.empty()) unlink(listen_path.c_str());
}

// Starts the listener once per process (a child that names regions gets its own).
void startListener() {
  if (listening && listener_pid == getpid()) return;
  listening = true;
  listener_pid = getpid();
  pending = Request{};
  listen_path = zqckpt::socketPath(getpid());
  if (listen_path.empty()) return;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (listen_path.size() >= sizeof addr.sun_path) return;
  strcpy(addr.sun_path, listen_path.c_str());
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return;
  unlink(listen_path.c_str());
  const mode_t old = umask(077);
  const int rc = bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(sock, 4) != 0) {
    close(sock);
    return;
  }
  static bool registered = false;
  if (!registered) {
    registered = true;
    atexit(removeSocket);
  }
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The program's signals stay the program's: the listener blocks them all.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_create(&t, &attr, listenLoop, reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
}

std::string readAll(const char* path) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The program and its arguments, as a restart runs it again.
void describeSelf(zqckpt::Image& image) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  image.program = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  const std::string cmdline = readAll("/proc/self/cmdline");
  for (size_t at = 0; at < cmdline.size();) {
    size_t z = cmdline.find('\0', at);
    if (z == std::string::npos) z = cmdline.size();
    image.argv.push_back(cmdline.substr(at, z - at));
    at = z + 1;
  }
}

// Waits (at most 60 s) for the starter's word that it committed the image ("C").
bool committed(int fd) {
  for (int i = 0; i < 600; ++i) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 1) return c == 'C';
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  }
  return false;
}

}  // namespace

extern "C" int zqckpt_register(const char* name, void* addr, size_t size) {
  if (name == nullptr || addr == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> g(m);
  for (const Named& r : regions)
    if (r.name == name) {
      errno = EEXIST;
      return -1;
    }
  regions.push_back({name, addr, size});
  int result = 0;
  if (!image_loaded) {
    image_loaded = true;
    if (const char* from = getenv("ZQCKPT_RESTORE"); from && *from) {
      std::string why;
      if (!zqckpt::readImage(from, restore_image, &why)) {
        regions.pop_back();
        errno = EIO;
        return -1;
      }
      restored = true;
      // The program's own children start afresh.
      unsetenv("ZQCKPT_RESTORE");
    }
  }
  if (restored) {
    for (const zqckpt::Region& r : restore_image.regions)
      if (r.name == name) {
        if (r.bytes.size() != size) {
          regions.pop_back();
          errno = EINVAL;
          return -1;
        }
        memcpy(addr, r.bytes.data(), size);
        result = 1;
      }
  }
  startListener();
  return result;
}

extern "C" int zqckpt_restarted(void) {
  std::lock_guard<std::mutex> g(m);
  return restored ? 1 : 0;
}

extern "C" int zqckpt_point(void) {
  Request req;
  zqckpt::Image image;
  {
    std::lock_guard<std::mutex> g(m);
    if (pending.fd < 0 || listener_pid != getpid()) return 0;
    req = pending;
    pending = Request{};
    image.sequence = req.sequence;
    image.time = static_cast<int64_t>(time(nullptr));
    for (const Named& r : regions)
      image.regions.push_back({r.name, std::string(static_cast<const char*>(r.addr), r.size)});
  }
  describeSelf(image);
  std::string why;
  if (!zqckpt::writePart(req.path, image, &why)) {
    answer(req.fd, refusal(why));
    close(req.fd);
    return -1;
  }
  const std::string ok("OK\0", 3);
  if (send(req.fd, ok.data(), ok.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ok.size())) {
    // The starter gave up (interrupted or killed): nothing of this checkpoint stays.
    unlink(zqckpt::partOf(req.path).c_str());
    close(req.fd);
    return -1;
  }
  shutdown(req.fd, SHUT_WR);
  const bool done = committed(req.fd);
  close(req.fd);
  // A checkpoint that was not committed leaves the process running, whatever its flag.
  if (done && req.terminate) _exit(0);
  return done ? 1 : -1;
}
