#include "master/LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "zqapi/log/Debug.h"
#include "zqapi/util/Mailer.h"

namespace {

// Pieces of a copy read into a mail: at most this many bytes, each ending at a newline or
// at the limit.
constexpr size_t kPiece = 8191;
constexpr size_t kBlock = 64 * 1024;

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The offset where the last lines of the open file begin, counted as tail(1) counts them (a
// last line without a newline counts as a line).
off_t tailStart(int fd, off_t size, int lines) {
  if (size == 0) return 0;
  std::vector<char> buf(kBlock);
  off_t end = size;
  int newlines = 0;
  while (end > 0) {
    const off_t begin = end > static_cast<off_t>(kBlock) ? end - static_cast<off_t>(kBlock) : 0;
    const size_t len = static_cast<size_t>(end - begin);
    ssize_t r = pread(fd, buf.data(), len, begin);
    if (r != static_cast<ssize_t>(len)) return 0;
    for (size_t i = len; i-- > 0;) {
      const off_t at = begin + static_cast<off_t>(i);
      // A newline ending the file closes the last line; it starts no line of its own.
      if (buf[i] != '\n' || at == size - 1) continue;
      if (++newlines == lines) return at + 1;
    }
    end = begin;
  }
  return 0;
}

}  // namespace

int copyLogTail(const string& log, const string& copy, int lines) {
  unlink(copy.data());
  const int out =
      open(copy.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  if (lines > 0) {
    const int in = open(log.data(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in >= 0 && fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
      off_t at = tailStart(in, st.st_size, lines);
      std::vector<char> buf(kBlock);
      while (at < st.st_size) {
        const size_t want = static_cast<size_t>(
            st.st_size - at > static_cast<off_t>(kBlock) ? kBlock : st.st_size - at);
        ssize_t r = pread(in, buf.data(), want, at);
        if (r <= 0 || !writeAll(out, buf.data(), static_cast<size_t>(r))) break;
        at += r;
      }
    }
    if (in >= 0) close(in);
  }
  close(out);
  return 0;
}

void readCopyInto(LocalMailer& mail, const string& copy) {
  FILE* f = fopen(copy.data(), "re");
  if (f == nullptr) {
    string text;
    dprintfToBuf(text, 3, "Can't open %s\n", copy.data());
    dprintfx(D_ALWAYS, "%s", text.data());
    mail.append_line(text.data());
    return;
  }
  std::vector<char> piece(kPiece + 1);
  while (fgets(piece.data(), static_cast<int>(piece.size()), f) != nullptr)
    mail.append_line(piece.data());
  fclose(f);
}

