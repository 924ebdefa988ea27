#pragma once
// 104 at an inbound job queue daemon: the central manager of another cluster makes contact
// with this cluster's negotiator. The daemon takes it only from a central manager of the
// cluster it names, answers 1 once it has passed the name on to its own negotiator (104 on
// the negotiator queue), 0 when the name is no configured cluster; any other sender is
// refused without an answer.
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class RemoteCMContactInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The relay to this cluster's negotiator: the name of the cluster that made contact; reads
// one integer back.
class RemoteCMContactRelayOutboundTransaction : public OutboundTransAction {
 public:
  explicit RemoteCMContactRelayOutboundTransaction(const string& cluster)
      : OutboundTransAction(104, SOCKET_STREAM), cluster_(cluster) {}
  void do_command() override;

 private:
  string cluster_;
};
