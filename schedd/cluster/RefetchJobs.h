#pragma once
// The job queue store and the other clusters' negotiators, at the request of this cluster's:
//
//   116 RefetchJobsTx       from the negotiator: a mode (0 or 1) and, for mode 1, a list of
//                           cluster names. Mode 1 marks each listed cluster up; mode 0 takes
//                           the scale-across members. Each such cluster that is up and whose
//                           central manager's contact is known gets a reset (180), so that its
//                           negotiator fetches this daemon's jobs again. Answered 1.
//   152 ClearJobQueueKeyCmd from a daemon of this cluster: one job queue key whose record is
//                           removed from the store, unless a job of this daemon holds it (its
//                           record would be lost) or the key is not above 0. No answer.
//
// This daemon has no contact exchange of its own with another cluster's central manager: a
// reset that reaches it is that contact. A cluster newly marked up gets one reset as its
// contact request; each reset delivered marks the contact known, one given up forgets it.
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class ZqMCluster;

class RefetchJobsInboundTx : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class ClearJobQueueKeyInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 180 to the negotiator of another cluster: the header, proven with this cluster's key, and
// an empty record.
class RemoteScheddResetOutboundTransaction : public OutboundTransAction {
 public:
  enum { NUMBER = 180, ATTEMPT_LIMIT = 3 };
  // Takes a reference on cluster.
  explicit RemoteScheddResetOutboundTransaction(ZqMCluster* cluster);
  ~RemoteScheddResetOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  ZqMCluster* cluster_;
  int attempts_ = 0;
};

namespace refetch {

enum { MODE_SCALE_ACROSS = 0, MODE_LISTED = 1 };

// Carries out a refetch request: the clusters whose negotiators were sent a reset.
SimpleVector<string> refetch(int mode, const SimpleVector<string>& listed);
// Queues a reset to cluster's first central manager; 1 when queued.
int queueReset(ZqMCluster* cluster);

}  // namespace refetch
