#pragma once
// A test double of the execute-node daemon as a starter sees it: it listens on the
// communication directory's "startd_sun" socket (unless told not to) and on a loopback port,
// answers the starter's 129, 88, 63 and 117 as the daemon does (88 also as the job queue
// daemon does, for a parallel step's master node, whose 164 and 166 it records too) and
// records what arrived, and
// it sends the starter 128 and other transactions on the starter's own socket.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DaemonTest.h"

class Job;
class UnixSocket;

namespace startertest {

// A job of one step "<this host>.<job>.<step>" of the given type and flags, with one node of
// `tasks` task instances (the first task the master) and this machine in its machine list
// with the status code; one reference for the caller.
Job* makeJob(int job, int step, int job_type, int tasks, int status_code, int flags = 0);

// A user of this machine for one test, removed afterwards: a step's owner (the starter
// refuses root's steps).
class ScratchUser {
 public:
  ScratchUser();
  ~ScratchUser();
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;
  std::string name;
  bool ok = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The job is the user's.
void setOwner(Job* job, const ScratchUser& user);

// A machine of no network, for steps that span another machine besides this one.
inline constexpr const char* kPeerHost = "zqpeer.invalid";

// A parallel step of the user's (makeJob's name and status code) with this machine second of
// two, kPeerHost first, and per tasks on each: this machine is no master node, so its
// starter sets the step up, reports READY and waits for tasks that never come, until an
// order ends the step.
Job* makeWaitingStep(int job, const ScratchUser& user, int per, int status_code, int flags = 0);

struct Received {
  int number = 0;
  std::string via;  // "path" or "port"
  int pid = 0;      // 129
  std::string stepId;
  int state = -1;   // 63: this machine's status code
  std::vector<int> taskStates;  // 92: the windows reported
  std::string message;  // 92: the adapter; 164: the port; 166: the reason
  int exitStatus = 0;       // 63: the wait status of the step's program
  int64_t stepUserTime = -1;  // 63: the step's user time (microseconds), -1 with no usage
  int ckptEvent = -1;  // 93: the checkpoint event, its return code, primary error, start
  int ckptRc = 0;
  int ckptPrimary = 0;
  int64_t ckptStart = 0;
};

class FakeStartd {
 public:
  // On port (0: an ephemeral one), as a daemon started again on its port is.
  FakeStartd(const std::string& comm, bool local_socket, int port = 0);
  ~FakeStartd();
  FakeStartd(const FakeStartd&) = delete;
  FakeStartd& operator=(const FakeStartd&) = delete;

  int port() const { return peer_.port(); }
  // The job answered to 88 (a reference is taken); null answers the request with 0.
  void setJob(Job* job);
  // Connections on the local socket are closed without an answer while this is set.
  void setRefuseLocal(bool refuse) { refuse_local_ = refuse; }
  // The answer to a checkpoint request (93 event 0): 1 grants it.
  void setCkptAnswer(int answer) { ckpt_answer_ = answer; }
  std::vector<Received> received();
  int count(int number, const char* via = nullptr);
  bool waitFor(int number, int seconds, int times = 1);
  // The last status a 63 reported, -1 when none came.
  int lastState();

  // Sends the starter with that pid a 128 with job; its acknowledgement, -1 when the starter
  // answered nothing, -2 when it could not be reached.
  static int sendJobStep(const std::string& comm, pid_t starter, Job* job);
  // Sends a bare transaction number to the starter; the connection is closed after it.
  static bool sendBare(const std::string& comm, pid_t starter, int number);
  // A stream to the starter positioned after the header of number (route kinds 4 to 5);
  // null when the starter could not be reached.
  static std::unique_ptr<ZqStream> openTo(const std::string& comm, pid_t starter, int number);

 private:
  void serveLocal();
  // receiver: the kind the sender addressed (the job queue daemon's 2 for the master node's
  // request of the whole job, else 4).
  void handle(ZqStream& s, int number, const char* via, int receiver);

  std::string comm_;
  UnixSocket* local_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::vector<Received> received_;
  Job* job_ = nullptr;
  std::atomic<bool> refuse_local_{false};
  std::atomic<int> ckpt_answer_{1};
  // Last: its thread records into the members above, so it starts after them and stops
  // before they go.
  zqtest::FakePeer peer_;
};

}  // namespace startertest
