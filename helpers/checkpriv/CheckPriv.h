#pragma once
// The stdio privilege check: whether the job owner can open a step's standard input for
// reading and its standard output and error for writing. The starter runs zqcheckpriv as
// the owner before every step and turns its exit status into the step's failure message.
#include <sys/types.h>

namespace checkpriv {

// Exit statuses, in the order the files are checked.
enum Status { OK = 0, INPUT_FAILED = 255, OUTPUT_FAILED = 254, ERROR_FAILED = 253 };

constexpr int ATTEMPTS = 30;
// The mode a missing output or error file is created with (less the umask): the step's
// standard files are the owner's alone.
constexpr mode_t CREATE_MODE = 0600;
constexpr size_t PATH_LIMIT = 4096;  // bytes of a composed path, its end included

// What a check does to the system; tests replace them to reach the transient errors.
struct Ops {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*check_parent)(const char* path, mode_t mode);
  void (*pause)();  // the second between two attempts
};
const Ops& systemOps();

// The path of name: itself when it begins with "/", else directory "/" name. False (path
// untouched) when the result would not fit PATH_LIMIT.
bool composePath(const char* directory, const char* name, char (&path)[PATH_LIMIT]);

// 1 when the file can be opened with flags and mode (it is closed again at once), 0 after
// a permanent error or after attempt_limit transient ones (EINTR, EIO, ETIMEDOUT); the last
// error is reported on the default printer as "%s: %s (%d)\n". The open never waits: a FIFO
// without a peer or a device passes when its permissions do.
int open_file(const char* directory, const char* name, int flags, mode_t mode,
              int attempt_limit, const Ops& ops = systemOps());

// One failure: "<path>: <error text> (<error number>)".
void priv_perror(const char* path, int error_number);

// The whole check of input, output and error; the exit status above.
int checkStdio(const char* directory, const char* input, const char* output, const char* error,
               const Ops& ops = systemOps());

}  // namespace checkpriv
