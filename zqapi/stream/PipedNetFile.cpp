#include "zqapi/stream/PipedNetFile.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "lib/stream/ZqStream.h"
#include "lib/thread/FileDesc.h"
#include "zqapi/log/ZqError.h"

namespace {

ZqError* streamError(const char* what, const char* name) {
  return new ZqError(3, 1, nullptr, "%s file %s: the pipe to the peer failed.\n", what, name);
}

ZqError* fileError(const char* what, const char* name, int err) {
  auto* e = new ZqError(3, 0, nullptr, "%s file %s: errno = %d (%s).\n", what, name, err,
                        strerror(err));
  e->setNumber(err);
  return e;
}

}  // namespace

PipedNetFile::PipedNetFile(const char* name, FileDesc* fd, ZqStream* in, ZqStream* out)
    : name_(name ? name : ""), fd_(fd), in_(in), out_(out) {}

void PipedNetFile::receiveFile() {
  bytes_ = 0;
  in_->decode();
  int64_t total = -1;
  if (!in_->route(total)) throw streamError("Receiving", name_);
  if (total < 0 || total > MAX_FILE_BYTES)
    throw new ZqError(3, 1, nullptr, "Receiving file %s: a size of %lld bytes is refused.\n",
                      name_, static_cast<long long>(total));
  const uint64_t limit = in_->decodeLimit();
  int failed_errno = 0;
  while (bytes_ < total) {
    // Each piece is charged to a fresh allowance: the total is bounded above, the pieces by
    // CHUNK.
    in_->setDecodeLimit(CHUNK + 64);
    datum d{nullptr, 0};
    if (!in_->route(&d)) {
      in_->setDecodeLimit(limit);
      throw streamError("Receiving", name_);
    }
    if (d.dsize <= 0 || d.dsize > CHUNK || d.dsize > total - bytes_) {
      delete[] d.dptr;
      in_->setDecodeLimit(limit);
      throw new ZqError(3, 1, nullptr, "Receiving file %s: its pieces do not match its size.\n",
                        name_);
    }
    // A file that cannot be written is still read to its end, so the streams stay in step.
    if (failed_errno == 0 && fd_->write(d.dptr, static_cast<size_t>(d.dsize)) != d.dsize)
      failed_errno = errno ? errno : EIO;
    bytes_ += d.dsize;
    delete[] d.dptr;
  }
  in_->setDecodeLimit(limit);
  if (failed_errno == 0 && fd_->sync() != 0) failed_errno = errno;
  if (failed_errno != 0) throw fileError("Writing", name_, failed_errno);
}

void PipedNetFile::sendFile() {
  bytes_ = 0;
  out_->encode();
  struct stat st;
  if (fstat(fd_->fd(), &st) != 0 || lseek(fd_->fd(), 0, SEEK_SET) < 0)
    throw fileError("Reading", name_, errno);
  int64_t total = S_ISREG(st.st_mode) ? st.st_size : 0;
  if (!out_->route(total)) throw streamError("Sending", name_);
  std::vector<char> buf(CHUNK);
  int read_errno = 0;
  while (bytes_ < total) {
    size_t want = static_cast<size_t>(total - bytes_ < CHUNK ? total - bytes_ : CHUNK);
    ssize_t n = read_errno ? 0 : fd_->read(buf.data(), want);
    if (n <= 0) {
      // The size is promised already: a file that shrank or failed is padded with zeros,
      // and the error reported after the record is whole.
      if (read_errno == 0) read_errno = n < 0 ? errno : EIO;
      memset(buf.data(), 0, want);
      n = static_cast<ssize_t>(want);
    }
    datum d{buf.data(), static_cast<int>(n)};
    if (!out_->route(&d)) throw streamError("Sending", name_);
    bytes_ += n;
  }
  if (!out_->endofrecord(1)) throw streamError("Sending", name_);
  if (read_errno != 0) throw fileError("Reading", name_, read_errno);
}
