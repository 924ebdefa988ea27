#pragma once
// The parameters every command carries (CmdParms), the envelope of a command relayed from
// another cluster (RemoteCmdParms) and the selection lists of the step commands
// (StepSelectParms).
#include "lib/model/ParmRecord.h"

// Where a command relayed between clusters comes from and where its result goes back.
class RemoteCmdParms : public ParmRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_RemoteCmdParms; }
  const char* type_name() const override { return "RemoteCmdParms"; }
  ZQ_PARM_FIELDS(RemoteCmdParms)

  // "[host]->[cluster:schedd]->[target cluster:inbound schedd]", with "->[target host]" after
  // it when a target host is named: the prefix of the relays' query log lines.
  string queryDebugHeader() const;

  string origHost;       // host of the waiting process
  int socketPort = -1;   // its port
  string origCluster;    // the cluster the request comes from
  string origSchedd;     // local relay host: the answer goes back there
  string targetCluster;  // the cluster named with -X
  string inboundSchedd;  // remote relay host: the target cluster's inbound job queue daemon
  int issuedCommand = -1;  // for a query, the query transaction it stands for
  string targetHost;     // the job queue daemon that is to answer a query, or empty
};

class CmdParms : public ParmRecord {
 public:
  // Who issues the command.
  enum CmdType { CMD_USER = 0, CMD_SCHEDD = 2, CMD_DAEMON = 3 };

  explicit CmdParms(int type = CMD_USER) : cmdType(type) {}
  ~CmdParms() override;
  ZQ_Type sub_type() const override { return KIND_CmdParms; }
  const char* type_name() const override { return "CmdParms"; }
  ZQ_PARM_FIELDS(CmdParms)
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  // The lists of the kinds that carry them (cancel, hold, query ...); null for the others.
  virtual Vector<string>* hostList() { return nullptr; }
  virtual Vector<string>* userList() { return nullptr; }

  RemoteCmdParms* remote() const { return remote_; }
  // Attaches an envelope (the record takes a reference) or, with null, drops the one it has.
  void setRemote(RemoteCmdParms* envelope);

  int cmdType;
  int cmdNumber = 0;  // the transaction that carries the record next
  int uid = -1;       // claimed by the sender: compare with the proven one
  string userName;    // likewise
  int64_t requestTime = 0;
  Vector<unsigned> integrity{0, 5};  // see enCryptData

 protected:
  void describeChildren(string& out) const override;

 private:
  RemoteCmdParms* remote_ = nullptr;
};

// The integrity words of a command: a checksum over every other field (and the envelope), so
// that a record changed in transit, or relayed without recomputing after its command number
// changed, is noticed. It is not a signature: who sent the record is what the transport
// proved, never these words.
void enCryptData(CmdParms* parms, Vector<unsigned>& words);
// 1 when the record's integrity words match its fields.
int verifyIntegrity(CmdParms& parms);

// The selection lists of the commands that pick job steps: owners, the machines that monitor
// the jobs, step ids and job ids.
class StepSelectParms : public CmdParms {
 public:
  using CmdParms::CmdParms;
  ZQ_PARM_FIELDS(StepSelectParms)
  Vector<string>* hostList() override { return &hosts; }
  Vector<string>* userList() override { return &users; }

  // Replaces a list by the texts of a null-ended array (none for a null array); -1, with
  // the list left empty, when an entry is empty.
  static int fill(Vector<string>& list, const char* const* items);

  Vector<string> users{0, 5};
  Vector<string> hosts{0, 5};
  Vector<string> steps{0, 5};
  Vector<string> jobs{0, 5};
};
