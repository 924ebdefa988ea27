#pragma once
// The execute-node daemon's outbound transactions: machine reports to the negotiator (120,
// 20, 27), status and usage reports to a step's job queue daemon (63, 60), and the orders to
// its starters (128, 88, 78, 89, 64, 75 and the bare ones).
#include <functional>

#include "lib/stream/NetStream.h"
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class CkptParms;
class CkptUpdateData;
class Job;
class Status;

// 20 and 120: the machine record as one buffer. 120 reads the negotiator's settings back.
class MachineReportOutboundTransaction : public OutboundTransAction {
 public:
  MachineReportOutboundTransaction(int number, datum* buffer);
  ~MachineReportOutboundTransaction() override;
  void do_command() override;
  // Each failed attempt counts towards the central manager's time-out.
  int reInit(int attempts) override;

 private:
  datum* buffer_;
};

// 66: the central manager named did not answer for too long (to the local master).
class CMtimeoutOutboundTransaction : public OutboundTransAction {
 public:
  explicit CMtimeoutOutboundTransaction(const string& cm)
      : OutboundTransAction(66, SOCKET_STREAM), cm_(cm) {
    setQualifiers(4, 9);
  }
  void do_command() override;
  int reInit(int attempts) override { return attempts < 3; }

 private:
  string cm_;
};

// 27: the header alone.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
 public:
  StartdShutdownOutboundTransaction() : OutboundTransAction(27, SOCKET_STREAM) {}
  void do_command() override;
  int reInit(int attempts) override { return attempts < 2; }
};

// 90: a wall-clock limit of a step passed (to the negotiator).
class StepLimitOutboundTransaction : public OutboundTransAction {
 public:
  StepLimitOutboundTransaction(const string& step, int kind)
      : OutboundTransAction(90, SOCKET_STREAM), step_(step), kind_(kind) {}
  void do_command() override;

 private:
  string step_;
  int kind_;
};

// 63 and 60 to the step's job queue daemon: step id, dispatch time (63 only), this machine's
// status. Tried until the job queue daemon answers; its -1 is final.
class StepReportOutboundTransaction : public OutboundTransAction {
 public:
  StepReportOutboundTransaction(int number, const string& step, int64_t dispatch, Status* status);
  ~StepReportOutboundTransaction() override;
  void do_command() override;
  int reInit(int) override { return 1; }

 private:
  string step_;
  int64_t dispatch_;
  Status* status_;
};

// Orders to a starter on its local socket. The body writes the fields after the header;
// reply, when set, reads the answer. Sent once, on the calling thread.
class StarterOrderOutboundTransaction : public OutboundTransAction {
 public:
  using Body = std::function<int(ZqStream&)>;
  StarterOrderOutboundTransaction(int number, Body body, Body reply = nullptr)
      : OutboundTransAction(number, SOCKET_STREAM), body_(std::move(body)),
        reply_(std::move(reply)) {
    setQualifiers(4, 5);
  }
  void do_command() override;
  int reInit(int) override { return 0; }

 private:
  Body body_, reply_;
};

// Sends an order to the starter pid on its socket COMM/.<pid>_startd_sun; 1 when it ran.
int send_to_starter(pid_t pid, int number, StarterOrderOutboundTransaction::Body body,
                    StarterOrderOutboundTransaction::Body reply = nullptr);
// The job held by the starter pid (88 SendJob): a new reference and the pid it answered, or
// null.
Job* fetch_job_from_starter(pid_t pid, pid_t& answered);

// 93 to a step's job queue daemon: a checkpoint event of the step as its starter (or the local
// master, for a step under the checkpoint product) reported it. Three retries.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
 public:
  explicit CkptUpdateOutboundTransaction(CkptUpdateData* data);
  ~CkptUpdateOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override { return attempts <= 3; }

 private:
  CkptUpdateData* data_;
};

// 94 to the local master: the checkpoint of a step under the checkpoint product, which the
// master runs as the job's owner and answers with 93 notices. Three retries.
class DrovaneCkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  explicit DrovaneCkptOrderOutboundTransaction(CkptParms* parms);
  ~DrovaneCkptOrderOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override { return attempts <= 3; }

 private:
  CkptParms* parms_;
};
