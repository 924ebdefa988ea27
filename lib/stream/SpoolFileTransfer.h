#pragma once
// The file-transfer form in which a job's files travel on a stream: a submitter sends its
// executables and job command file to the job queue daemon in it, and the job queue daemon
// serves a step's executable to its starter in it. One stream record per file holding the
// file's name (for the log only: the receiver names the file itself), its size as a 64-bit
// integer, then its bytes as opaque chunks of at most CHUNK bytes. Sizes are bounded before
// anything is written.
#include <cstdint>
#include <string>

#include "lib/stream/ZqStream.h"
#include "lib/util/String.h"

class SpoolFileTransfer {
 public:
  static constexpr int CHUNK = 64 * 1024;
  // The largest file taken in (executables and job command files).
  static constexpr int64_t MAX_FILE_BYTES = int64_t(1) << 30;

  // Writes bytes as one file record (the caller ends the record): 1, or 0 on a stream error.
  static int send(ZqStream& stream, const string& name, const char* bytes, int64_t size);
  // Writes the open file fd (read from its start, as large as fstat says) as one file record:
  // 1 with the bytes sent in sent, 0 on a stream or read error (errno set). A file that
  // shrinks while it is sent fails rather than sending fewer bytes than announced.
  static int sendFile(ZqStream& stream, const string& name, int fd, int64_t& sent);
  // Reads one file record into fd: 1 with the byte count in size, or a negative value with
  // the reason in why. A file announced larger than bound is refused before any byte is
  // read. The stream's decode limit is raised for this record only. The file is synced before
  // 1 is answered, unless copy is given and the file is at most copy_max bytes: then its bytes
  // are also put in *copy, the sync is left to the caller, and 2 is answered. A receiver
  // whose file need not outlive a crash (the starter's copy of a step's program, gone with the
  // step) passes sync false.
  static int receive(ZqStream& stream, int fd, int64_t& size, string& why,
                     int64_t bound = MAX_FILE_BYTES, std::string* copy = nullptr,
                     int64_t copy_max = 0, bool sync = true);
};
