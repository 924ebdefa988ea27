#pragma once
// CopyOutputFilesCmd (58) at the submitting cluster: a job queue daemon of the cluster that
// ran a job this cluster sent there returns the job's output files.
//
// Records: the job (self-describing element) → reply 1, or 2 (nothing is written) → per
// output file the cross-cluster transfer of the user proxy (docs/helpers.md) → a final reply
// 1 when every file arrived.
//
// The job that comes only names which job it is. Who writes (the owner) and where (the
// cluster_output_file local paths as submitted) come from this cluster's own record of the
// job, which must name the sender's cluster as the one it was sent to; a sender that is not a
// job queue daemon of that cluster, a job this daemon does not hold or never sent there, or a
// job without output files, is answered 2 and nothing is written. The bytes one job may take
// in are bounded (CLUSTER_MAX_RECEIVED_MB); past the bound the file fails, and the job with it.
#include "lib/trans/TransAction.h"

class CopyOutputFilesInboundTx : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
