#pragma once
// A test double of the execute-node daemon as a starter sees it: it listens on the
// communication directory's "startd_sun" socket (unless told not to) and on a loopback port,
// answers the starter's 129, 88, 63 and 117 as the daemon does and records what arrived, and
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

struct Received {
  int number = 0;
  std::string via;  // "path" or "port"
  int pid = 0;      // 129
  std::string stepId;
  int state = -1;   // 63: this machine's status code
  std::vector<int> taskStates;
  std::string message;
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
  void handle(ZqStream& s, int number, const char* via);

  std::string comm_;
  zqtest::FakePeer peer_;
  UnixSocket* local_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::vector<Received> received_;
  Job* job_ = nullptr;
  std::atomic<bool> refuse_local_{false};
  std::atomic<int> ckpt_answer_{1};
};

}  // namespace startertest
