#pragma once
// The starter's transactions: those it sends to its execute-node daemon, to its parent
// starter and to the master task's starter, and those its command table serves.
#include <string>

#include "lib/stream/NetStream.h"
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Element;
class Job;
class JobMgr;
class Step;

// ---- Outbound ----

// A transaction to the execute-node daemon with the starter's retry ladder: retryLimit + 1
// attempts on the daemon's local socket, then (Starter::enqueueToStartd) as many on its port.
class StarterOutboundTransaction : public OutboundTransAction {
 public:
  StarterOutboundTransaction(int number, int retry_limit = 3);
  int reInit(int attempts) override;
  int retryCount() const { return retry_count_; }

 protected:
  int retry_count_ = 0;
  int retry_limit_;
};

// 129: the starter's process id; no answer.
class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
 public:
  AvailableStarterOutboundTransaction() : StarterOutboundTransaction(129) {}
  void do_command() override;
};

// 88: asks for a step and decodes the job it comes in into job.
class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
 public:
  // receiver: the execute-node daemon (4) or the job queue daemon (2).
  SendJobStepOutboundTransaction(Job* job, const string* step_id, int receiver = 4);
  void do_command() override;

 private:
  Job* job_;
  const string* step_id_;
  int receiver_;
};

// A transaction to the step's job queue daemon: retryLimit + 1 attempts on its port, after
// which the starter's outbound return code reads OUTBOUND_FAILED.
class ScheddOutboundTransaction : public OutboundTransAction {
 public:
  ScheddOutboundTransaction(int number, int retry_limit = 3);
  int reInit(int attempts) override;

 protected:
  int retry_count_ = 0;
  int retry_limit_;
};

// 59: the step's executable, written to path (created as the caller's effective user, mode
// 0775, never over an existing file or through a link); error gets the reason when the file
// cannot be made.
class GetExecutableOutboundTransaction : public ScheddOutboundTransaction {
 public:
  GetExecutableOutboundTransaction(const string& step_id, const string& path, string* error)
      : ScheddOutboundTransaction(59), step_id_(step_id), path_(path), error_(error) {}
  void do_command() override;
  // Bytes of the last file received.
  int64_t received() const { return received_; }

 private:
  string step_id_;
  string path_;
  string* error_;
  int64_t received_ = 0;
};

// 81: the job's credential record, decoded into credential.
class GetCredentialsOutboundTransaction : public ScheddOutboundTransaction {
 public:
  GetCredentialsOutboundTransaction(const string& step_id, Element* credential)
      : ScheddOutboundTransaction(81), step_id_(step_id), credential_(credential) {}
  void do_command() override;

 private:
  string step_id_;
  Element* credential_;
};

// 164: an MPICH step's master port, from its master node's starter; no answer is read.
class MpichReadyOutboundTransaction : public ScheddOutboundTransaction {
 public:
  MpichReadyOutboundTransaction(const string& step_id, int port)
      : ScheddOutboundTransaction(164, 4), step_id_(step_id), port_(port) {}
  void do_command() override;

 private:
  string step_id_;
  int port_;
};

// 166: an MPICH step's request to be removed, with its reason; no answer is read.
class MpichTerminateStepOutboundTransaction : public ScheddOutboundTransaction {
 public:
  MpichTerminateStepOutboundTransaction(const string& step_id, const string& message)
      : ScheddOutboundTransaction(166, 3), step_id_(step_id), message_(message) {}
  void do_command() override;

 private:
  string step_id_;
  string message_;
};

// 63: the step as it was when built, and its id; reads one acknowledgement.
class StarterStatusOutboundTransaction : public OutboundTransAction {
 public:
  StarterStatusOutboundTransaction(Step* step, JobMgr* mgr);
  // A report of step stepId made earlier (the encoded step, as bytes), with its status' name.
  StarterStatusOutboundTransaction(const string& stepId, const string& state,
                                   const std::string& bytes);
  ~StarterStatusOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  int ack() const { return ack_; }
  const datum& buffer() const { return buffer_; }

 private:
  string step_id_;
  string state_name_;
  JobMgr* mgr_;
  datum buffer_{nullptr, 0};
  int ack_ = -1;
  int retry_count_ = 0;
  int retry_limit_ = 3;
};

// 117: the step's user tasks have ended.
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit UserTasksTerminatedOutboundTransaction(const string& step_id)
      : StarterOutboundTransaction(117, 10), step_id_(step_id) {}
  void do_command() override;

 private:
  string step_id_;
};

// 87: a child that failed before its exec tells its parent starter, at most three times.
class StartupFailureOutboundTransaction : public OutboundTransAction {
 public:
  StartupFailureOutboundTransaction(const string& message, int attempts = 3);
  void do_command() override;
  int reInit(int attempts) override;
  int attemptsLeft() const { return retry_count_; }

 private:
  int retry_count_;
  string message_;
};

// 168: an MPICH task's result to the master task's starter.
class SendTaskStatusOutboundTransaction : public StarterOutboundTransaction {
 public:
  SendTaskStatusOutboundTransaction(int task_id, int wait_status, int soft_limit);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  int task_id_;
  int wait_status_;
  int soft_limit_;
};

// 92: windows of an adapter that could not be cleaned; the daemon offers them no more.
class SwitchTableFailureOutboundTransaction : public StarterOutboundTransaction {
 public:
  SwitchTableFailureOutboundTransaction(const string& adapter, const SimpleVector<int>& windows);
  void do_command() override;

 private:
  string adapter_;
  Vector<int> windows_;
};

// ---- Inbound ----

class PingInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 128: the execute-node daemon hands the starter its job.
class JobStepInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 88: the execute-node daemon asks the starter which job it runs (after its own restart).
class SendJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 89: the step is complete.
class CompleteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class StartupFailureInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class TaskInstancePidsUpdateInboundTransAction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  // The most process ids one update may carry.
  static constexpr int MAX_PIDS = 65536;
};

class SendTaskStatusInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 78: a limit of the step was exceeded.
class JobLimitInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 95 and 96: the step is preempted in place, and no longer.
class PreemptInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
class UnpreemptInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 31: the job the starter runs.
class QueryJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 156: the job's job queue daemon moved to another host.
class MoveSpoolJobsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 151 and 188: a Grallix step's launcher asks for its partition id and step id; 188 also
// tells that the partition failed to boot, which rejects the step.
class GxJobInfoInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
class GxJobErrorInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
// 189: the MPICH spawner's error text (a failed spawn); answered 0, then the step is removed
// with it as the reason.
class MpichErrorInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 64: the order to run the tasks of a step whose machines are all ready.
class InitiateExecInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 163: where the master task's starter of an MPICH step listens (int port, string host).
class SendMasterPortInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// Fills the command table of the starter.
void starter_command_table();
