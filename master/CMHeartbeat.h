#pragma once
// The transactions of the central-manager heartbeat and takeover: what the master receives
// (66 a local daemon timed out on its central manager, 67 a central manager announced, 68 a
// heartbeat, 69 who is acting, 70 an alternate retires) and what it sends (67 to 70). None
// of them is answered, so no peer ever waits on the master nor the master on a peer.
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class CMtimeoutCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

 private:
  string cm_name;
};

class CMnotifyCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

 private:
  string cm_name;
};

class CMheartbeatCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class CMrequestCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class CMretiringCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 67 out: the central manager's name, to a master or a local daemon; retried once.
class CMnotifyStreamCommandOut : public OutboundTransAction {
 public:
  explicit CMnotifyStreamCommandOut(const string& name)
      : OutboundTransAction(67, SOCKET_STREAM), cm_name(name) {}
  void do_command() override;
  int reInit(int attempts) override;
  void set_thread_control() override;

 private:
  int retries_left = 1;
  string cm_name;
};

// An outbound transaction without a body: the header, then the end of the record.
class EmptyMasterOut : public OutboundTransAction {
 public:
  using OutboundTransAction::OutboundTransAction;
  void do_command() override;
};

// 68 out: an empty heartbeat; a datagram that cannot be sent goes once by stream instead.
class CMheartbeatCommandOut : public EmptyMasterOut {
 public:
  explicit CMheartbeatCommandOut(SocketType type = SOCKET_DGRAM) : EmptyMasterOut(68, type) {}
  void do_command() override;
  int reInit(int attempts) override;
};

// 69 out: asks a master whether it acts as central manager; never retried.
class CMrequestCommandOut : public EmptyMasterOut {
 public:
  CMrequestCommandOut() : EmptyMasterOut(69, SOCKET_STREAM) {}
  int reInit(int) override { return 0; }
};

// 70 out: this alternate returns to stand-by; the queue retries it.
class CMretiringCommandOut : public EmptyMasterOut {
 public:
  CMretiringCommandOut() : EmptyMasterOut(70, SOCKET_STREAM) {}
};
