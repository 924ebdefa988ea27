#pragma once
// RemoteJobCmd (137) at an inbound job queue daemon: a job sent by another cluster's outbound
// daemon (schedd/cluster/RemoteSubmit.h has the exchange), taken only from a job queue daemon
// of a configured cluster proven by that cluster's key.
//
// What the job says of itself is checked against what was proven: its sending cluster must be
// the one whose key opened the connection and this daemon one of this cluster's inbound
// daemons; its id must name its submitting daemon's host (never one of this cluster's); its
// record, steps and files are bounded as a job submitted here is. The submitting user is
// mapped to a user here (clusterexits), never root or the daemons' user; the command file is
// re-parsed as that user (zquserproxy), and only the re-parse's steps are kept; its cluster
// input files come through the user's proxy. The job is stored, durably, before the last
// answer says it was queued, and only then told to this cluster's central manager. A job
// this daemon holds already from the same cluster is answered as held (a delivery whose last
// answer was lost), so it is never taken twice.
//
// A copy of a scale-across job for scheduling only (the distributing flag) is taken only
// from the main scale-across cluster, at a local one: it comes without executables and
// cluster input files, is re-parsed as the mapped user like any job, announced to this
// cluster's central manager without being stored, and deleted from the trees and the spool.
// Its job queue daemon stays the main cluster's.
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class Job;

class RemoteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

namespace inboundjob {
// The re-parse argument of zquserproxy for job (the fields separated by one blank, the copy
// option last when the job has cluster input files): 0, or -1 when a field would be empty or
// hold a blank (it would shift the fields the child reads).
int reparseArgument(Job& job, const char* copyOption, string& argument);
}  // namespace inboundjob
