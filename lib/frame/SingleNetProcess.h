#pragma once
// The single-threaded daemon frame: everything the program does runs on the one dispatcher
// thread (SingleThread::dispatcher): connections on its local listeners are served there one
// at a time, timers, descriptor callbacks and signal operations run there, and outbound
// transactions to the local execute-node daemon run to completion on the calling thread.
//
// Local peers are proven by the kernel; admitLocalPeer decides, per listener and
// transaction, who may use it.
#include <sys/types.h>

#include "lib/frame/NetProcess.h"

class ZqSingleNetProcess : public ZqNetProcess {
 public:
  // How queueLocalStartd reaches the execute-node daemon.
  enum { STARTD_BY_PATH = 1, STARTD_BY_PORT = 2 };
  // Seconds a peer may stay silent on a connection served on the dispatcher.
  enum { CONNECTION_TIMEOUT_S = 30 };

  explicit ZqSingleNetProcess(int kind);
  ~ZqSingleNetProcess() override;

  // Binds a local stream listener on info->path (a stale file there is replaced), gives the
  // socket file info's owner and serves its connections on the dispatcher. 0, or -1 with
  // errno's reason logged.
  int enableUnixConnection(UnixListenInfo* info);
  // Stops serving info's socket (a subclass's listen entry, before it goes).
  void stopServing(UnixListenInfo* info);
  // The frame's own listener on netprocessUnixPath().
  int enableUnixConnection();
  // Binds and listens only (the caller registers the descriptor); 0 or -1.
  int openUnixSocket(UnixListenInfo* info);

  // Runs tx against the local execute-node daemon on the calling thread: one attempt after
  // another (one connection each, the transaction header first) until one goes through or
  // tx->reInit declines another; 1 when delivered.
  int queueLocalStartd(OutboundTransAction* tx);
  // Runs tx on the local stream socket at path with the same attempts (a child process of
  // the program reaching its parent, for one); 1 when delivered.
  static int deliverLocal(OutboundTransAction* tx, const string& path);
  // Runs tx against port on machine (a daemon of another host, such as the job's job queue
  // daemon) on the calling thread, with the same attempts; 1 when delivered.
  static int deliverToPort(OutboundTransAction* tx, Machine* machine, int port);
  // Later queueLocalStartd calls go to the daemon's stream port instead of its local socket.
  void disableLocalStartdQueue() { startd_by_ = STARTD_BY_PORT; }
  int localStartdDestinationKind() const { return startd_by_; }
  // "path P" or "port N".
  string localStartdDestination();
  // Where the execute-node daemon is (defaults: COMM/startd_sun and STARTD_STREAM_PORT).
  void setLocalStartdPath(const string& path) { startd_path_ = path; }
  void setLocalStartdPort(int port) { startd_port_ = port; }
  const string& localStartdPath();
  int localStartdPort();

  // The frame's checks: a transaction on one of the dispatcher's listeners runs only when
  // admitLocalPeer admits its sender.
  int validate(ZqStream& stream, Socket* listener) override;
  // Default: root and the process's own user.
  virtual int admitLocalPeer(UnixListenInfo* via, const ProvenIdentity& who, int number);

  // Runs the dispatcher until SingleThread::stop (exit stops it).
  void dispatch();

 private:
  static void acceptReady(void* info);
  void acceptOne(UnixListenInfo* info);
  int registerListener(UnixListenInfo* info);
  // One attempt on path (or, with port > 0, on the local machine's port); 1 when delivered.
  static int deliverOnce(OutboundTransAction* tx, const string& path, int port, Machine* local,
                         const string& where);

  UnixListenInfo* served_[8] = {};
  int startd_by_ = STARTD_BY_PATH;
  string startd_path_;
  int startd_port_ = 0;
};
