#pragma once
// The job queue daemon's side of zquserproxy (docs/helpers.md), and the two small classes
// that run a helper program under the administrative user.
//
// The daemon never opens a user's file or parses a user's job command file itself: one child,
// started as root with "-i" and the operation argument, reads the owner's credential from its
// standard input, becomes the owner and then does the work, talking XDR records (peer
// version 191) on its standard input and output. A UserProxyProcess is one such child seen
// from the daemon: start, identity, the work (a command-file re-parse or one file
// operation), end. It is counted: a detached thread holds one reference until the child has
// been reaped, so the caller may let go first.
//
// Results: 0 done; -1 a file-level failure (a side not ready, a file the library could not
// read or write, an acknowledgement of -1); -2 a failure of the child, a pipe, the
// transaction stream or the identity exchange; -3 (mergeJobObjects) the job object. Every
// failure also formats its catalogue message into the caller's message text; explanations and
// the child's own words are appended after it.
//
// What the child answers is the owner's word: the owner can trace the child, so nothing it
// returns is trusted beyond what the owner may say. Every read from the child shares one
// deadline for the whole operation, so that a child trickling bytes cannot hold the thread;
// a re-parsed job is bounded in size, its step count is checked here, and only the parse's
// part of it is merged (never the owner, ids, credential, job id, key or cluster record).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "lib/thread/Process.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class FileDesc;
class Job;
class ZqStream;
class ExitEvent;

class UserProxyProcess : public Process {
 public:
  // Route codes of a re-parse; file operations use NO_ROUTE.
  enum { NO_ROUTE = -1, ROUTE_SCALE_ACROSS = 100, ROUTE_REMOTE = 140 };
  // The largest re-parsed job object taken from the child.
  static constexpr uint64_t MAX_JOB_OBJECT_BYTES = 16u << 20;

  // message: the caller's text, which receives every failure message. host: this machine's
  // name (the "Schedd on %s" of the messages). bin: the directory of zquserproxy. operation:
  // the child's argument after "-i" ("-d", "-r", "-w", "-rw" or the re-parse argument). job:
  // the daemon's job, not owned. transaction: the stream to the other cluster's daemon for
  // the cross-cluster transfers, not owned.
  UserProxyProcess(string& message, const string& host, const string& bin,
                   const string& operation, Job* job, int routeCode = NO_ROUTE,
                   ZqStream* transaction = nullptr);
  ~UserProxyProcess() override;

  int get_ref(const char* label);
  // Deletes the object when the count comes back to 0.
  int rel_ref(const char* label);
  int display_ref();

  // In the child before the exec: back to effective id 0 (the program takes on the owner).
  void initialize() override;
  void exec_failure() override;

  int spawnChild();
  int giveChildIdentity();
  int childIsReady();
  int receiveAck(const char* kind);
  int sendUsersJCF(const char* path);
  int getJobObject();
  int routeJobObject();
  int mergeJobObjects(const char* path, int keepChild);
  // Signal 15 to the child while it is not yet reaped, its standard error into the message
  // text, and a detached thread that drops one reference once the child has been reaped.
  void childTermination();
  static void waitAndDeRef(void* process);

  // The four kinds of file work (each ends the child).
  int copyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int spawn);
  int receiveFiles(Vector<string>& names, int spawn);
  int sendFiles(Vector<string>& names);
  int deleteFiles(Vector<string>& names);

  // The list builders over the job's cluster files (0 at once without such a list).
  int copyInputFiles(int spawn);
  int copyOutputFiles();
  int deleteFiles();
  int sendInputFiles();
  int receiveInputFiles();
  int sendOutputFiles();
  int receiveOutputFiles();

  // Bytes of files this process may take in from the transaction stream (receiving); past
  // it the file fails with -1. Negative: no bound.
  void setReceiveLimit(int64_t bytes) { receive_limit_ = bytes; }
  // Seconds the whole operation may take, for every read and write on the child's pipes
  // (default: the cluster time-out); also the wait for the child's standard error.
  void setOperationSeconds(int seconds) { operation_s_ = seconds; }

  const string& programPath() const { return program_path_; }
  const string& operationArgument() const { return operation_; }
  int routeCode() const { return route_code_; }
  ZqStream* toChild() { return to_child_; }
  ZqStream* fromChild() { return from_child_; }
  FileDesc* descriptor(int i) { return fds_[i]; }

  // Whether the daemon's job was rewritten by a re-parse.
  bool merged() const { return merged_; }
  // After a cross-cluster transfer: whether the transaction stream failed (a cut link, after
  // which the whole exchange may be tried again), and whether the child itself answered that
  // it would not go on (its identity refused, or a file it could not open).
  bool transactionFailed() const { return tx_failed_; }
  bool childRefused() const { return child_refused_; }

 private:
  int doCopyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int identity);
  int doDeleteFiles(Vector<string>& names);
  int transmitFilesToChild(Vector<string>& names, int identity);
  int transmitFilesFromChild(Vector<string>& names);
  // Starts the child when spawn is 1, runs work under one deadline and ends the child.
  int runOperation(const char* fn, int spawn, const std::function<int()>& work);
  int writeLists(Vector<string>* first, Vector<string>* second);
  // Moves one file's records from one stream to the other; throws a ZqError* (flag 0x40 for
  // a failure of the file itself).
  void forwardFile(ZqStream& from, ZqStream& to, const char* name);
  // Appends a catalogue message of set 56 to the message text.
  void note(int number, const char* fmt, ...);
  void armDeadline();
  bool childAlive();
  // One reference is taken for the waiting thread; the exit event's holder.
  void merge(Job& reparsed);

  string& message_;
  std::mutex ref_lock_;
  int ref_count_ = 0;
  string host_;
  ExitEvent* exit_event_ = nullptr;
  string program_path_;
  string operation_;
  FileDesc* fds_[3] = {nullptr, nullptr, nullptr};
  Job* job_;
  int route_code_;
  ZqStream* transaction_;
  ZqStream* to_child_ = nullptr;
  ZqStream* from_child_ = nullptr;
  int64_t receive_limit_ = -1;
  int64_t received_ = 0;
  int operation_s_ = 0;
  bool merged_ = false;
  bool tx_failed_ = false;
  bool child_refused_ = false;
};

// A helper program run as the administrative user (ZORQ_ADMIN's first name, else "zorq"):
// the child takes that user's whole identity (groups, gid, uid, checked) before it runs
// anything, or ends without running it.
class ZorqProcess : public Process {
 public:
  ZorqProcess();
  explicit ZorqProcess(const char* adminUser);
  void initialize() override;
  int uid() const { return uid_; }
  int gid() const { return gid_; }

 protected:
  int uid_ = -1;
  int gid_ = -1;
  string user_;
};

// The same, with the program executed directly with its argument vector: every argument
// reaches the program as one word, unchanged, with no shell between.
class VeridoZorqProcess : public ZorqProcess {
 public:
  using ZorqProcess::ZorqProcess;
  void execIt() override;
};
