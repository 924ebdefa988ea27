/*
 * Moves one file over a record stream as its name, its size and then its bytes in pieces of at
 * most CHUNK. The senders take the bytes from memory or from a regular file's descriptor, and the
 * receiver reads the same order and writes to a descriptor. The size goes first, so the receiver
 * can refuse it before it takes in content. None of them sets the stream's direction or ends the
 * record: the caller does both.
 */
#include "lib/stream/SpoolFileTransfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/stream/NetStream.h"
#include "zqapi/util/Durable.h"

int SpoolFileTransfer::send(ZqStream& stream, const string& name, const char* bytes,
                            int64_t size) {
  string n = name;
  int64_t total = size;
  if (!stream.route(n) || !stream.route(total)) return 0;
  for (int64_t done = 0; done < size;) {
    int64_t len = size - done < CHUNK ? size - done : CHUNK;
    datum d{const_cast<char*>(bytes + done), static_cast<int>(len)};
    if (!stream.route(&d)) return 0;
    done += len;
  }
  return 1;
}

int SpoolFileTransfer::receive(ZqStream& stream, int fd, int64_t& size, string& why,
                               int64_t bound, std::string* copy, int64_t copy_max, bool sync) {
  if (bound > MAX_FILE_BYTES) bound = MAX_FILE_BYTES;
  string name;
  int64_t total = -1;
  if (!stream.route(name) || !stream.route(total)) {
    why = "the file's name and size cannot be read";
    return -1;
  }
  if (total < 0 || total > bound) {
    why = string("a file of ") + string(static_cast<long long>(total)) +
          " bytes is refused (at most " + string(static_cast<long long>(bound)) + ")";
    return -1;
  }
  // A copied file ends with result 2 and is not synced, even when sync is set. One larger than
  // copy_max leaves the copy as it was and ends with 1.
  const bool copied = copy != nullptr && total <= copy_max;
  if (copied) {
    copy->clear();
    copy->reserve(static_cast<size_t>(total));
  }
  const uint64_t limit = stream.decodeLimit();
  // The file's own size is added to the default allowance, which leaves room for the XDR length
  // words and padding. The former limit returns after the loop, on failure too.
  stream.setDecodeLimit(static_cast<uint64_t>(total) + NetStream::DEFAULT_DECODE_LIMIT);
  int rc = 1;
  for (int64_t done = 0; done < total && rc > 0;) {
    datum d{nullptr, 0};
    // A chunk is checked against what is left of the file before its memory is taken.
    const int64_t left = total - done;
    if (!stream.route(&d, static_cast<uint32_t>(left < CHUNK ? left : CHUNK))) {
      why = "the file's bytes cannot be read, or a chunk is larger than the file or 64 KiB";
      rc = -1;
      break;
    }
    // An empty piece would leave done where it is, and the loop would not end.
    if (d.dsize <= 0) {
      why = "the file's bytes do not match its size";
      rc = -1;
    }
    // write may take only part of a piece, so the rest is offered again from off.
    for (int off = 0; rc > 0 && off < d.dsize;) {
      ssize_t w = write(fd, d.dptr + off, static_cast<size_t>(d.dsize - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        why = string("the file cannot be written: ") + strerror(errno);
        rc = -1;
        break;
      }
      off += static_cast<int>(w);
    }
    if (rc > 0) {
      done += d.dsize;
      if (copied) copy->append(d.dptr, static_cast<size_t>(d.dsize));
    }
    // Reached after a failed write as well, since the inner break leaves only the write loop.
    delete[] d.dptr;
  }
  stream.setDecodeLimit(limit);
  if (rc > 0 && copied) {
    size = total;
    return 2;
  }
  if (rc > 0 && sync && durable::syncAll(fd) != 0) {
    why = string("the file cannot be synced: ") + strerror(errno);
    rc = -1;
  }
  size = total;
  return rc;
}

int SpoolFileTransfer::sendFile(ZqStream& stream, const string& name, int fd, int64_t& sent) {
  sent = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return 0;
  }
  string n = name;
  int64_t total = st.st_size;
  if (!stream.route(n) || !stream.route(total)) return 0;
  std::vector<char> buf(CHUNK);
  while (sent < total) {
    const int64_t want = total - sent < CHUNK ? total - sent : CHUNK;
    // pread goes by sent and leaves the descriptor's own offset alone, so it does not matter where
    // that stands.
    ssize_t got = pread(fd, buf.data(), static_cast<size_t>(want), static_cast<off_t>(sent));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file here means the file shrank after fstat. The promised size cannot be met, and
      // read sets no errno for it.
      if (got == 0) errno = EIO;
      return 0;
    }
    datum d{buf.data(), static_cast<int>(got)};
    if (!stream.route(&d)) return 0;
    sent += got;
  }
  return 1;
}
