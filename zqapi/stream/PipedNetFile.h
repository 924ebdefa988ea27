#pragma once
// One file's content over a pair of record streams (a parent and its child on two pipes, the
// job queue daemon and its user proxy): the sender writes the size (XDR hyper) and then the
// bytes in opaque pieces of at most CHUNK bytes, and ends the record; the receiver reads them
// and writes them through its descriptor. The streams' directions are set here.
#include <cstdint>

class FileDesc;
class ZqStream;

class PipedNetFile {
 public:
  static constexpr int CHUNK = 64 * 1024;
  // The largest file taken in.
  static constexpr int64_t MAX_FILE_BYTES = int64_t(1) << 40;

  // name is for messages; fd is the open file; in and out the streams (either may be the
  // other's peer direction of one stream).
  PipedNetFile(const char* name, FileDesc* fd, ZqStream* in, ZqStream* out);

  // Reads one file's content from the input stream into the descriptor (and syncs it); the
  // caller then moves to the next record. Throws a ZqError* (severity 1 when the stream
  // failed, 0 when the file could not be written) on failure.
  void receiveFile();
  // Sends the open file's content from its start over the output stream and ends the record.
  // Throws a ZqError* (severity 1 when the stream failed, 0 when the file could not be read).
  void sendFile();
  // Bytes moved by the last call.
  int64_t bytes() const { return bytes_; }

 private:
  const char* name_;
  FileDesc* fd_;
  ZqStream* in_;
  ZqStream* out_;
  int64_t bytes_ = 0;
};
