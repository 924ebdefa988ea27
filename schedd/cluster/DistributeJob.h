#pragma once
// A scale-across job's copies for the local clusters, at the job queue daemon that owns it.
//
// DistributeJobCmd (173), only from this cluster's central manager (the door's
// CENTRAL_MANAGER class):
//   in   the job id (string), the names of the clusters to send copies to (a routed list)
//   out  0 handled: every named cluster got a copy queued or was reported; 1 the job is not
//        held here; 2 it has no cluster record; 3 this cluster is in no multicluster
// Each named cluster that is configured with inbound job queue daemons gets a copy for
// scheduling only: RemoteJobCmd (137) with the distributing flag, to its first inbound
// daemon (the next ones on failure). Every step of the job lists those clusters before any
// copy is queued. Each cluster that cannot be sent to is reported to the central manager with
// DistributeFailCmd (183, reason 0), as is every copy the other cluster refuses later.
//
// DistributeFailCmd (183) to the central manager:
//   out  the id of the job's first step (string), the reason (int: 1 the cluster may be tried
//        again, a refusal that passes; 0 it may not), the cluster's name (string)
//   in   an int acknowledgement
#include <vector>

#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Job;
class ScheddJob;
class ZqMCluster;

class DistributeJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class DistributeFailOutboundTransaction : public OutboundTransAction {
 public:
  enum { NUMBER = 183, ATTEMPT_LIMIT = 5 };
  DistributeFailOutboundTransaction(const string& stepId, const string& cluster, int reason);
  void do_command() override;
  int reInit(int attempts) override;

  const string& stepId() const { return step_id_; }
  const string& cluster() const { return cluster_; }
  int reason() const { return reason_; }

 private:
  string step_id_;
  string cluster_;
  int reason_;
  int attempts_ = 0;
};

namespace distribution {

enum { HANDLED = 0, UNKNOWN_JOB = 1, NO_CLUSTER_INFO = 2, NO_MULTICLUSTER = 3 };

// Sends the copies of the job (its record's write lock held) to the clusters named: the
// answer of 173.
int distributeJob(ScheddJob* runtime, const Vector<string>& names);

// Reports to the central manager that the job's copy for cluster could not be placed (when
// the job has a first step): reason 1 when another try may pass, else 0.
void reportDistributeFail(Job& job, const string& cluster, int reason);

// Where the copies and reports go; tests replace them (null restores the daemon's queues).
// A queuer owns the reference the caller hands it with the transaction and answers 1 when
// the transaction was queued.
using CopyQueuer = int (*)(OutboundTransAction* tx, const string& machine, int port);
using ReportQueuer = int (*)(OutboundTransAction* tx);
void setQueuers(CopyQueuer copies, ReportQueuer reports);

}  // namespace distribution
