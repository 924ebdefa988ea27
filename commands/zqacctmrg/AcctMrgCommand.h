#pragma once
// The accounting merge tool's side of the history request (49): it loads the configuration,
// checks the caller as a courtesy (the job queue daemon's door decides from the proven
// sender), names and creates the new global history file and gathers into it, one machine
// after the other, what each job queue daemon sends.
//
// A transfer is acknowledged only once the received bytes are written whole and synced into
// the global file; the daemon empties its own file only on that acknowledgement. A transfer
// that fails part way is cut off the global file again and answered 0, so that the daemon
// keeps its records. A tool killed during a transfer sends nothing: the daemon keeps them too.
#include <sys/types.h>

#include <cstdint>
#include <string>

class AcctMrgCommand {
 public:
  enum { DAEMON_SCHEDD = 1 };
  // The results of sendTransaction.
  enum {
    TRANSFERRED = 1,
    SEND_FAILED = -1,   // the request could not be sent
    NO_SPACE = -2,      // the global file's file system is full
    EMPTY = -3,         // the daemon's file is empty
    NO_HISTORY = -4,    // the daemon keeps no file of that kind
    RECEIVE_FAILED = -5,
    UNREACHABLE = -7,   // no connection, or the sender was not proven
  };

  // Loads the configuration (GLOBAL_HISTORY names the directory); throws ZqError* when it
  // cannot be read. reservations: collect reservation history rather than job history.
  AcctMrgCommand(const char* program, bool reservations);
  ~AcctMrgCommand();
  AcctMrgCommand(const AcctMrgCommand&) = delete;
  AcctMrgCommand& operator=(const AcctMrgCommand&) = delete;

  // 0 allowed; -1 no configuration data; -2 no administrator list; -3 the caller is not an
  // administrator.
  int verifyConfig();
  // The file's name: directory/globalhist.YYYYMMDDHHmm (reservation_globalhist. with
  // reservations), local time now.
  void buildFileName();
  // Creates the file new (never through a link, never one that exists, mode 0660) and syncs
  // its directory: 0, or the error number.
  int createFile();
  // Asks the job queue daemon of host for its history and appends it to the file. One of the
  // results above; bytesReceived is the count of a transfer.
  int sendTransaction(int daemon, const char* host);
  // Removes the file when nothing was gathered into it.
  void finish();

  std::string directory;  // GLOBAL_HISTORY, or the -d value
  std::string fileName;
  uint64_t bytesReceived = 0;
  std::string why;  // what went wrong in the last transfer, when it is known

 private:
  // Cuts the file back to size, synced.
  void cutBack(off_t size);
  std::string program_;
  bool reservations_;
  int fd_ = -1;
  uint64_t total_ = 0;
};
