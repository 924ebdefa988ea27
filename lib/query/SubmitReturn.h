#pragma once
// The answers of a job's journey to another cluster, for the tool that submitted it.
//
// `zqsubmit -X <cluster>` waits on an ephemeral port of its machine while the job travels:
// the job queue daemon it submitted to names that port in the job's cluster record, and each
// daemon on the way hands its texts to this cluster's daemon that sends the job on, which
// brings them to the port (the other cluster's texts travel back on the job's own
// connection). One text per connection, transaction 136: the header and proof of a daemon of
// this cluster, then one record: job id (string), data kind (int: 0 progress, 1 the outcome),
// command (int), return code (int), text (string); the tool answers 1.
//
// The tool takes a text only from a job queue daemon proven on the machine it submitted to
// (root or ZORQ_USERID, never the tool's own user), and only for its own job; the outcome
// ends its wait.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/query/ToolListener.h"

class Machine;

struct SubmitReturnText {
  int kind = 0;
  int command = -1;
  int rc = 0;
  std::string text;
};

class SubmitReturnListener {
 public:
  // Texts are taken from the daemon of machine from only.
  explicit SubmitReturnListener(Machine* from);
  ~SubmitReturnListener();
  // Listens on an ephemeral port; false with why.
  bool start(std::string& why);
  int port() const;
  // The job whose texts are taken (set once its id is known; texts for others are refused).
  void expect(const std::string& job);
  // Waits for the next text, at most seconds; false on the time-out.
  bool next(SubmitReturnText& out, int seconds);
  void stop();

 private:
  void take(ZqStream& s, const ProvenIdentity& id);
  Machine* from_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string job_;
  std::vector<SubmitReturnText> texts_;
  // Last, so that it stops before what its thread fills goes.
  ToolListener listener_;
};

// The daemon's side: one text to the tool of user owner waiting on host at port. 1 when the
// tool took it.
int zq_send_submit_return(const char* host, int port, uid_t owner, const char* job, int kind,
                          int command, int rc, const char* text);

// Seconds a tool waits for the outcome once its job was taken in: SUBMIT_REMOTE_WAIT from the
// configuration, 600 by default.
int zq_submit_return_wait();
