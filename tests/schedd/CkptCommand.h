#pragma once
// The checkpoint command's side of a checkpoint, for tests: the order (94) as it sends it, and
// the listener where it waits for the result (93 updates from the job queue daemon).
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/stream/StreamConnection.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace zqtest {

// 94 to the job queue daemon on port, waiting on waitPort (-1: nobody waits); the daemon's
// answer, -9 when none came. The record's user and host are decoys: the daemon must act for
// the proven sender and answer where the order came from.
inline int sendCkptOrder(int port, const std::string& step, int type, int waitPort,
                         int cmdType = CmdParms::CMD_USER) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -9;
  ZqStream s(c);
  s.setTimeout(20);
  auto* p = new CkptParms(cmdType);
  p->get_ref("test");
  p->cmdNumber = 94;
  p->stepId = step.c_str();
  p->userName = "someone-else";
  p->requesterHost = "elsewhere.example";
  p->waitPort = waitPort;
  p->ckpt_type = type;
  Element* e = p;
  int answer = -9;
  const bool ok = sendHeader(s, 94, true) && (s.encode(), Element::route_element(s, e)) && s.endofrecord(1) &&
                  (s.decode(), s.route(answer));
  p->rel_ref("test");
  return ok ? answer : -9;
}

// The waiting command: records every update it is sent.
class WaitingCommand {
 public:
  struct Result {
    std::string step;
    int event = -1;
    std::string message;
  };
  bool ready() const { return peer_.ready(); }
  int port() const { return peer_.port(); }
  std::vector<Result> results(const std::string& step) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Result> out;
    for (auto& r : got_)
      if (r.step == step) out.push_back(r);
    return out;
  }
  bool heard(const std::string& step, int event) {
    for (auto& r : results(step))
      if (r.event == event) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::vector<Result> got_;
  FakePeer peer_{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if ((h.route_flag & 0xFFFFFF) != 93) return;
    auto* d = new CkptUpdateData;
    d->get_ref("test");
    Element* e = d;
    if (Element::route_decode(s, e) && e == d) {
      std::lock_guard<std::mutex> g(m_);
      got_.push_back({d->stepId.data(), d->event, d->message.data()});
    }
    d->rel_ref("test");
  }};
};

}  // namespace zqtest
