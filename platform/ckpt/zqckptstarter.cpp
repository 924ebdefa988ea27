// zqckptstarter <new file> <error file> <old file> <flag> <crid>: checkpoints the process
// whose checkpoint/restart group is crid into new file. It runs as the process's user.
//
// Standard output: a 16-byte header of four 32-bit integers in this machine's byte order
// (return code, primary error, secondary errors 1 and 2), then a text. Return code 0: the
// image is committed as new file, the error file is removed. Otherwise new file and old file
// are as they were, and the reason is in the error file too. Primary errors: 1 bad arguments,
// 2 the process cannot be reached, 3 the process refused or failed, 4 interrupted (SIGINT),
// 5 new file holds the last good checkpoint. Exit code 0 once the header is written; 2 for a
// wrong argument count, 3 when started as root.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ckpt/CkptImage.h"

namespace {

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

void writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

int report(int rc, int primary, int secondary, const std::string& text, const std::string& errFile) {
  const int32_t header[4] = {rc, primary, secondary, 0};
  writeAll(1, header, sizeof header);
  writeAll(1, text.data(), text.size());
  if (!errFile.empty()) {
    if (rc == 0) {
      unlink(errFile.c_str());
    } else {
      int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        writeAll(fd, text.data(), text.size());
        writeAll(fd, "\n", 1);
        close(fd);
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: zqckptstarter <new file> <error file> <old file> <flag> <crid>\n");
    return 2;
  }
  // Images are the user's: opened only by the user's own processes.
  if (getuid() == 0 || geteuid() == 0) {
    fprintf(stderr, "zqckptstarter: refuses to run as root.\n");
    return 3;
  }
  const std::string newFile = argv[1], errFile = argv[2], oldFile = argv[3], flag = argv[4];
  char* end = nullptr;
  const long crid = strtol(argv[5], &end, 10);
  if (newFile.empty() || newFile[0] != '/' || (flag != "continue" && flag != "terminate") ||
      end == argv[5] || *end != '\0' || crid <= 0)
    return report(-1, 1, 0, "zqckptstarter: bad arguments", errFile);

  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int64_t seqNew = zqckpt::sequenceOf(newFile), seqOld = zqckpt::sequenceOf(oldFile);
  if (seqNew >= 0 && seqNew >= seqOld)
    return report(-1, 5, 0, newFile + " holds the last good checkpoint; it is not overwritten",
                  errFile);
  const uint64_t sequence = static_cast<uint64_t>(std::max(seqNew, seqOld) + 1);

  const std::string path = zqckpt::socketPath(static_cast<pid_t>(crid));
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (path.empty() || path.size() >= sizeof addr.sun_path || sock < 0)
    return report(-1, 2, ESRCH, "process " + std::to_string(crid) + " cannot be reached", errFile);
  strcpy(addr.sun_path, path.c_str());
  if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    return report(-1, 2, e, "process " + std::to_string(crid) + " takes no checkpoints: " + strerror(e),
                  errFile);
  }
  std::string request = std::string("CKPT", 4) + '\0' + flag + '\0' + newFile + '\0' +
                        std::to_string(sequence) + '\0';
  writeAll(sock, request.data(), request.size());

  std::string reply;
  for (;;) {
    if (interrupted) {
      close(sock);
      unlink(zqckpt::partOf(newFile).c_str());
      return report(-1, 4, 0, "the checkpoint was interrupted", errFile);
    }
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[1024];
    ssize_t n = read(sock, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() > 8192) break;
  }
  if (reply.compare(0, 3, std::string("OK\0", 3)) != 0) {
    unlink(zqckpt::partOf(newFile).c_str());
    const std::string why = reply.size() > 4 && reply.compare(0, 4, std::string("ERR\0", 4)) == 0
                                ? reply.substr(4)
                                : "process " + std::to_string(crid) + " ended before its checkpoint";
    close(sock);
    return report(-1, 3, 0, why, errFile);
  }
  std::string why;
  if (interrupted || !zqckpt::commitPart(newFile, oldFile, &why)) {
    unlink(zqckpt::partOf(newFile).c_str());
    close(sock);
    return interrupted ? report(-1, 4, 0, "the checkpoint was interrupted", errFile)
                       : report(-1, 3, 0, why, errFile);
  }
  // The process may go on (or, for "terminate", end) only once the image is the current one.
  writeAll(sock, "C", 1);
  close(sock);
  return report(0, 0, 0, "checkpoint written to " + newFile, errFile);
}
