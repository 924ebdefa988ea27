#pragma once
// A daemon's listening endpoint: the listening socket, its identity text for the logs, and
// the state word of its listener thread (1 no thread, 0 serving, 2 cancelled by its owner,
// who changes 0 to 2 with one compare-and-swap before it cancels the thread).
#include <pthread.h>
#include <sys/types.h>

#include <atomic>

#include "lib/util/String.h"

class Socket;

class ListenInfo {
 public:
  enum { NO_THREAD = 1, SERVING = 0, CANCELLED = 2 };
  // Connection kinds: 0 plain, 4 SSL (not served by this frame).
  enum { PLAIN = 0, SSL = 4 };

  ListenInfo() = default;
  ~ListenInfo();
  ListenInfo(const ListenInfo&) = delete;
  ListenInfo& operator=(const ListenInfo&) = delete;

  // Asks the listening socket, when there is one, to close.
  virtual void close();
  virtual const string& identity() { return identity_; }

  Socket* socket = nullptr;  // owned
  string service;
  int kind = PLAIN;
  int socktype = 1;  // SOCK_STREAM or SOCK_DGRAM
  std::atomic<int> state{NO_THREAD};
  pthread_t thread{};

 protected:
  string identity_;
};

// A TCP or UDP port.
class InetListenInfo : public ListenInfo {
 public:
  explicit InetListenInfo(int p = 0) : port(p) {}
  // "port N", made once; an identity set explicitly is kept.
  const string& identity() override {
    if (identity_.length() == 0) identity_ = string("port ") + string(port);
    return identity_;
  }
  void setIdentity(const char* text) { identity_ = text; }

  int port;
};

// A local socket path.
class UnixListenInfo : public ListenInfo {
 public:
  explicit UnixListenInfo(const char* p = nullptr) : path(p ? p : "") {}
  const string& identity() override {
    if (identity_.length() == 0) identity_ = string("path ") + path;
    return identity_;
  }

  string path;
  // Owner given to the socket file when it is made (-1: the process's own), and its mode.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  mode_t mode = 0700;
};
