#pragma once
// The job queue daemon's side of the negotiator's start orders, for the tests of the
// negotiator program: a request for all the daemon's jobs is answered with none, a start
// order (the step id, then the step with its machines) is kept and answered with `answer`,
// every other order with 1; and a transaction sent to the negotiator as the job queue daemon
// on this machine.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"

namespace zqtest {

// Answers an order other than a start as the job queue daemon does when it holds nothing the
// negotiator does not know: a request for all its jobs (25, 181 from another cluster) with an
// empty job sequence, its end mark alone; anything else with 1.
inline void answerOrder(ZqStream& s, int number) {
  s.skiprecord();
  s.encode();
  if (number == 25 || number == 181) {
    Element* end = Element::allocate_int(0);
    Element::route_element(s, end);
    Element::free_elem(end);
  } else {
    int one = 1;
    s.route(one);
  }
  s.endofrecord(1);
}

struct StartOrder {
  std::string id;
  std::vector<std::string> machines;  // node by node
  std::vector<int> tasks;             // beside each machine: the instances it runs
  std::vector<int> nodes;             // and the node it serves
  int64_t dispatched = 0;
};

class StartOrders {
 public:
  void serve(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number != 3) {
      answerOrder(s, number);
      return;
    }
    string id;
    if (!s.route(id)) return;
    Step* step = new Step;
    step->get_ref("test");
    Element* e = step;
    StartOrder got;
    got.id = id.data();
    if (Element::route_decode(s, e) && e == step) {
      got.dispatched = step->dispatchTime;
      UiLink<Node>* link = nullptr;
      int index = 0;
      for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link), ++index) {
        Node::MachineList::cursor_t c = nullptr;
        for (auto* a = n->machines.associations.next(c); a; a = n->machines.associations.next(c)) {
          got.machines.push_back(a->object->name().data());
          got.tasks.push_back(a->attribute ? a->attribute->task_count : 0);
          got.nodes.push_back(index);
        }
      }
    }
    step->rel_ref("test");
    {
      std::lock_guard<std::mutex> lk(m_);
      orders_.push_back(got);
    }
    s.encode();
    int ack = answer.load();
    s.route(ack);
    s.endofrecord(1);
  }
  std::vector<StartOrder> of(const std::string& id) {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<StartOrder> out;
    for (const StartOrder& x : orders_)
      if (x.id == id) out.push_back(x);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m_);
    orders_.clear();
  }
  std::atomic<int> answer{1};

 private:
  std::mutex m_;
  std::vector<StartOrder> orders_;
};

// Sends one transaction to the negotiator as the job queue daemon on this machine; the
// negotiator's one-integer answer, -1 when none came.
template <class Body>
int sendAsSchedd(int port, int number, Body body) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -1;
  ZqStream s(c);
  if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION)) return -1;
  s.encode();
  if (!body(s) || !s.endofrecord(1)) return -1;
  s.decode();
  int answer = -1;
  if (!s.route(answer)) return -1;
  return answer;
}

// The body of the job queue daemon's report that it is available (19), as the daemon on this
// machine ("localhost") sends it.
inline bool routeScheddAvailable(ZqStream& s) {
  auto* rec = new ZqMachine;
  rec->get_ref(nullptr);
  rec->setName("localhost");
  rec->schedd_state = ZqMachine::SCHEDD_AVAIL;
  datum* buffer = record_buffer(rec);
  rec->rel_ref(nullptr);
  datum d = *buffer;
  delete buffer;
  const bool ok = s.route(&d) != 0;
  delete[] d.dptr;
  return ok;
}

}  // namespace zqtest
