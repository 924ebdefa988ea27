#pragma once
// The command objects of the job control tools: each carries one request record to the
// central manager over a proven stream connection (the transaction header with the user's
// proof, then the record) and reads the one integer it answers.
//
// sendTransaction results: 1 the central manager took the request, -1 it refused it (the
// sender may not do this), 0 the request was not sent or not answered.
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class ApiProcess;
class CmdParms;
class ZqCancelParms;
class ZqError;
class ZqFavorjobParms;
class ZqHoldParms;
class ZqPrioParms;

class ZqCommand {
 public:
  // Makes the tool's process and reads the configuration; throws ZqError* when there is
  // none. program names the tool in messages.
  explicit ZqCommand(const char* program);
  virtual ~ZqCommand() = default;
  ZqCommand(const ZqCommand&) = delete;
  ZqCommand& operator=(const ZqCommand&) = delete;

  ApiProcess* process() const { return process_; }
  // Checks what the tool relies on of the configuration: 1 when a central manager is known.
  int verifyConfig();

 protected:
  // Sends parms as transaction to the daemon kind (2: central manager) on host (null: the
  // central manager the configuration names). With no_answer the request is sent and nothing
  // is read back. The record's claimed user is set to the caller's (the receiver believes
  // only the proof).
  int send(int transaction, CmdParms& parms, int daemon, const char* host, bool no_answer);

 private:
  ApiProcess* process_;
};

// Removal (39), and with a host list the cleaning of machines that went down (21).
class ZqCancelCommand : public ZqCommand {
 public:
  using ZqCommand::ZqCommand;
  int sendTransaction(ZqCancelParms* parms, int daemon, const char* host);
  int sendTransaction(Vector<string>* hosts);
};

// Hold and release (40).
class ZqHoldCommand : public ZqCommand {
 public:
  using ZqCommand::ZqCommand;
  int sendTransaction(ZqHoldParms* parms, int daemon, const char* host);
};

// A step's user priority set or moved (38).
class ZqPrioCommand : public ZqCommand {
 public:
  using ZqCommand::ZqCommand;
  int sendTransaction(ZqPrioParms* parms, int daemon, const char* host);
};

// Steps favoured or unfavoured (42): an administrator's, as the central manager decides.
class ZqFavorjobCommand : public ZqCommand {
 public:
  using ZqCommand::ZqCommand;
  int sendTransaction(ZqFavorjobParms* parms, int daemon);
};

// 1 when the invoking user is on the configuration's administrator list (ZORQ_ADMIN).
int user_is_zq_administrator(ApiProcess* process);
// 1 when name is the local cluster's name (CLUSTER_NAME).
int isThisMyLocalCluster(const char* name);
// A command for another cluster (-X): for the local cluster the record goes to the local
// central manager as its own command does (cancel, hold and priority records); another
// cluster is asked through this machine's job queue daemon (lib/query/RemoteRelay.h), the
// answers' texts printed as they come. 1 when the final answer says the command was taken,
// 0 otherwise (not sent, refused, or no answer in REMOTE_WAIT_S seconds).
enum { REMOTE_WAIT_S = 120 };
int sendRemoteCommand(CmdParms* parms, const char* cluster);

// ---- the job control calls ----
// Each takes the interface version (ZQ_API_VERSION, 340) and returns 0 when the request was
// carried out; on failure *error (when given) holds what to print with zq_error, the
// caller's to delete. Common failures: ZQ_JC_BAD_REQUEST (a wrong version, nothing or
// something malformed asked), ZQ_JC_NO_CONFIG (2512-023), ZQ_JC_NOT_SENT (no daemon to ask,
// or it could not be reached or gave no answer), ZQ_JC_REFUSED (the daemon refused it).
enum {
  ZQ_JC_BAD_REQUEST = -1, ZQ_JC_NO_CONFIG = -2, ZQ_JC_NOT_SENT = -3, ZQ_JC_REFUSED = -4,
  ZQ_JC_NO_JOB = -5,
  // zq_modify: sent, and the central manager refused the change for the steps *error names.
  ZQ_MODIFY_REFUSED = -29
};

// One change of zq_modify: the kind (1 to 19, as the central manager's modify command numbers
// them) and its value, the caller's: an int for the numeric kinds, an int64_t for the
// consumable memory (2), a null-ended text for class, account, the Grallix shape, partition,
// requirements and user list, the resource statements and the cluster option.
struct ZqModifyParm {
  int kind = 0;
  void* value = nullptr;
};
// The kinds whose value is a text; 2 takes an int64_t; the others an int.
int zq_modify_kind_is_text(int kind);

// The change of one attribute of each step named (params and steps null-ended; steps as
// host.job.step) by the central manager (35); with ZQ_CLUSTER_LIST naming another cluster of
// the multicluster, by that cluster's central manager. ZQ_MODIFY_REFUSED when it answered with
// refusals, one message each in *error.
int zq_modify(int version, ZqError** error, ZqModifyParm** params, char** steps);

// One preempt request: action 0 preempt, 1 resume; method -1 (none named: suspend) or a
// ZqPreemptParms method; users, hosts and jobs null-ended or null.
struct ZqPreemptRequest {
  int action = 0;
  int method = -1;
  char** users = nullptr;
  char** hosts = nullptr;
  char** jobs = nullptr;
};
// The central manager preempts or resumes the steps selected (95); requests null-ended, the
// first counts.
int zq_preempt_jobs(int version, ZqError** error, ZqPreemptRequest** requests);

// One move request: the target cluster and the job id (host.job).
struct ZqMoveJobRequest {
  char* cluster = nullptr;
  char* job = nullptr;
};
// The central manager marks the job moving and hands it to its job queue daemon (143); the
// answers of the job's daemon and of the destination come back to a port of this process
// and are printed as they come, the last one (within ZQ_MOVE_WAIT_S seconds) telling the
// outcome: 0 moved, ZQ_JC_REFUSED not moved, ZQ_JC_NOT_SENT no outcome came; ZQ_JC_NO_JOB
// when the central manager knows no such job.
enum { ZQ_MOVE_WAIT_S = 300 };
int zq_move_job(int version, ZqError** error, ZqMoveJobRequest** requests);

// The error data of a checkpoint, filled by zq_ckpt: the message (malloc'ed, the caller's to
// free), the primary code, the two words of the secondary code and the message's length.
struct ZqCkptErrorData {
  char* text = nullptr;
  int primary = 0;
  unsigned secondary1 = 0;
  unsigned secondary2 = 0;
  int length = 0;
};
// One checkpoint request. action: 0 the step goes on, 1 it is terminated, 2 it is put on user
// hold after a successful checkpoint. wait: 1 the call waits for the checkpoint's outcome
// (result: 0 success), 0 it returns once the job queue daemon took the order.
struct ZqCkptRequest {
  int version = 340;
  char* step = nullptr;
  int action = 0;
  int wait = 1;
  int reserved = 2;
  ZqCkptErrorData* error = nullptr;
  int result = 0;
  int reserved1 = 0;
  int reserved2 = 0;
};
// Orders a checkpoint of the step from the job queue daemon that holds it (94 to the step id's
// host). 0 when the order was taken (and, waiting, the outcome came: see result); 1 when the
// checkpoint ended without telling its outcome; ZQ_JC_REFUSED with the daemon's text when it
// refused the order; another negative code otherwise. The request's error data holds the text.
int zq_ckpt(ZqCkptRequest* request);
// Nonzero on the maker's own operating system; this build's is Linux: 0.
int zq_is_Ondix();
