#pragma once
// A private munged for tests and the demo: its own key, socket, log, pid and seed files in a
// directory the caller owns, so credentials made and checked here never touch the machine's
// own munged. Stopped (and waited for, bounded in time) when the object goes, and by the
// kernel when the thread that made it ends (make it on a thread that outlives it).
#include <sys/types.h>

#include <string>

class MungeDaemon {
 public:
  // Starts munged in dir (an existing directory). With key_file empty a fresh random key is
  // written to dir/munge.key; otherwise that key is used (two daemons with different keys
  // stand for two clusters). Waits at most 10 s for munged to answer.
  explicit MungeDaemon(const std::string& dir, const std::string& key_file = "");
  ~MungeDaemon();
  MungeDaemon(const MungeDaemon&) = delete;
  MungeDaemon& operator=(const MungeDaemon&) = delete;

  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }
  const std::string& keyFile() const { return key_; }
  // Why it is not ready.
  const std::string& error() const { return error_; }
  // Ends munged (SIGTERM, then SIGKILL after 5 s).
  void stop();

  // Writes a fresh random key of 128 bytes (mode 0600) to path; 0, or -1 with errno.
  static int makeKey(const std::string& path);

 private:
  std::string dir_;
  std::string socket_;
  std::string key_;
  std::string error_;
  pid_t pid_ = -1;
  bool ready_ = false;
};
