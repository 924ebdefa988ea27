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
class ZqHoldParms;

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

// 1 when the invoking user is on the configuration's administrator list (ZORQ_ADMIN).
int user_is_zq_administrator(ApiProcess* process);
// 1 when name is the local cluster's name (CLUSTER_NAME).
int isThisMyLocalCluster(const char* name);
// A command for another cluster (-X): carried there through the job queue daemons' relays.
// Only the local cluster is reached in this build: for it the record goes to the local
// central manager as its own command does; for any other cluster 0 (not sent).
int sendRemoteCommand(CmdParms* parms, const char* cluster);
