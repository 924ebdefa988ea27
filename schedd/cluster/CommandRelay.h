#pragma once
// Commands and queries of a tool for another cluster, relayed by the job queue daemons:
//   135 RemoteCmd        a tool of this machine -> this daemon: the request is taken with the
//                        proven caller (user name, uid and host written into it before its
//                        integrity words are recomputed) and sent on as
//   142 ScheddRemoteCmd  -> an inbound job queue daemon of the target cluster, each tried four
//                        times in turn; the target answers 0 (taken) or a refusal;
//   136 RemoteReturnCmd  the answers: from the target cluster (or a daemon of this one) to
//                        this daemon, which hands each to the waiting tool; taken only from a
//                        proven daemon of this or a configured cluster, and only for a tool
//                        that asked through this daemon. An answer with cmd 143 and flags 1
//                        ends a job move (jobmove::moveAnswered).
// Every failure of the relay ends in one final answer to the waiting tool with its text.
#include <sys/types.h>

#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class CmdParms;
class RemoteCmdParms;
class ReturnData;

namespace relay {

// The inbound job queue daemons of cluster (its stanza's inbound_schedds) and the port they
// listen on: 0; else 1 with why (no such cluster).
int inboundSchedds(const string& cluster, SimpleVector<string>& machines, int& port, string& why);
// This cluster's name, and this daemon's machine as the cluster names it.
string thisCluster();
string thisHost();

// A process of user waits for answers on host:port (it asked through this daemon); answers
// to a process not noted so are dropped. Noted for an hour, the most recent 1024.
void noteWaiter(const string& host, int port, uid_t user);

// An answer for the process that waits as the envelope says: kind 1 straight to it (this is
// the daemon of its cluster), kind 0 through the local relay host of its cluster. data 1 a
// final outcome (flags 1), 0 a progress text. jobId for the answers about a job.
void sendCmdReturnData(const RemoteCmdParms& envelope, int kind, int data, int command, int rc,
                       const string& text, const string& jobId = string());
// Hands record to the process it names (desthostname, socketport); 0 when none waits there.
int deliverToWaiter(ReturnData* record);
// Sends record to the job queue daemon on host of cluster (136).
void sendReturnData(ReturnData* record, const string& cluster, const string& host);

}  // namespace relay

class RemoteCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class RemoteReturnInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// At the target cluster: the relayed request, taken from a job queue daemon of a configured
// cluster (the request's origin, whatever its envelope names) when this machine is one of this
// cluster's inbound job queue daemons, and carried out by relayedcommands::carryOut.
class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 142 to one of the target cluster's inbound job queue daemons; on failure ATTEMPTS_EACH
// attempts on each of them in turn.
class RemoteCmdOutboundTransaction : public OutboundTransAction {
 public:
  enum { ATTEMPTS_EACH = 4 };
  // Takes a reference on parms.
  RemoteCmdOutboundTransaction(CmdParms* parms, const SimpleVector<string>& machines, int index,
                               int port);
  ~RemoteCmdOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  // Queues a new transaction to machines[index]; 1 when queued.
  static int queue(CmdParms* parms, const SimpleVector<string>& machines, int index, int port);

 private:
  CmdParms* parms_;
  SimpleVector<string> machines_;
  int index_;
  int port_;
  int tries_ = 0;
  bool answered_ = false;
};

// 136 with one return record, to a waiting process or to another job queue daemon.
class RemoteReturnDataOutboundTransaction : public OutboundTransAction {
 public:
  enum { RETRY_LIMIT = 3 };
  // Takes a reference on record.
  explicit RemoteReturnDataOutboundTransaction(ReturnData* record);
  ~RemoteReturnDataOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  // Counted while a queue holds it: the daemon's end waits for it (OwedAnswers.h).
  int enqueued(MachineQueue* queue) override;
  void dequeued() override;

 private:
  ReturnData* record_;
  int tries_ = 0;
};
