#pragma once
// A fake daemon on loopback that stands in for a job queue daemon (and an execute-node
// daemon) taking the negotiator's orders: it reads each order's fields as the real daemon
// reads them, records them as texts in arrival order and answers the integer set for its
// number (1, 0 to a fair-share order, unless told otherwise; NO_ANSWER closes without one).
// The orders that read no answer get none; a request for all its jobs gets an empty list.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/FairShare.h"
#include "lib/model/Job.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "tests/cm/OrderFields.h"
#include "tests/support/DaemonTest.h"

namespace zqtest {

struct Order {
  int number = 0;
  RouteFlag_t route_flag = 0;
  std::vector<std::string> fields;
};

class FakeDaemon {
 public:
  enum { NO_ANSWER = -1000 };
  explicit FakeDaemon(const char* address = "127.0.0.1", int port = 0)
      : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); }, port,
              address) {}
  bool ready() const { return peer_.ready(); }
  int port() const { return peer_.port(); }
  // The protocol version its challenges name (the sender encodes for it).
  void setVersion(int version) { peer_.setVersion(version); }
  void answer(int number, int ack) {
    std::lock_guard<std::mutex> lk(m_);
    acks_[number] = ack;
  }
  std::vector<Order> orders() {
    std::lock_guard<std::mutex> lk(m_);
    return orders_;
  }
  // The orders of one number, in arrival order.
  std::vector<Order> orders(int number) {
    std::vector<Order> out;
    for (const Order& o : orders())
      if (o.number == number) out.push_back(o);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m_);
    orders_.clear();
    acks_.clear();
  }
  bool waitOrders(size_t n) {
    return within(20, [&] { return orders().size() >= n; });
  }
  bool waitOrders(int number, size_t n) {
    return within(20, [&] { return orders(number).size() >= n; });
  }

 private:
  static void describe(Element* e, std::vector<std::string>& out) {
    if (auto* p = dynamic_cast<ZqModifyParms*>(e)) {
      out.push_back(std::to_string(p->kinds.size() ? p->kinds[0] : -1));
      out.push_back(p->steps.size() ? p->steps[0].data() : "");
      // How many steps, the first value and the user the record names.
      out.push_back(std::to_string(p->steps.size()));
      string t;
      out.push_back(p->values.size() && p->values[0] ? p->values[0]->to_string(t).data() : "");
      out.push_back(p->userName.data());
      return;
    }
    if (auto* p = dynamic_cast<ZqMoveJobParms*>(e)) {
      out.push_back(p->jobId.data());
      out.push_back(p->targetCluster.data());
      return;
    }
    if (e->type() == KIND_Array) {
      Vector<string> v;
      e->to_vector(v);
      std::string joined;
      for (int i = 0; i < v.size(); ++i) joined += (i ? "," : "") + std::string(v[i].data());
      out.push_back(joined);
      return;
    }
    string t;
    out.push_back(e->to_string(t).data());
  }

  void serve(ZqStream& s, const TransHeader& h) {
    Order o;
    o.route_flag = h.route_flag;
    o.number = static_cast<int>(h.route_flag & 0xFFFFFF);
    OrderFields read{s, o.fields};
    auto text = [&] { return read.text(); };
    auto integer = [&] { return read.integer(); };
    auto texts = [&] { return read.texts(); };
    auto element = [&] {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || e == nullptr) return false;
      describe(e, o.fields);
      Element::free_elem(e);
      return true;
    };
    // A fair-share order: the order, and for RESTORE the table's name and each record as
    // "name:type:cpu:gxu:stamp".
    auto fairShare = [&] {
      int order = -1;
      if (!s.route(order)) return false;
      o.fields.push_back(std::to_string(order));
      if (order != FairShare::RESTORE) return true;
      if (!text()) return false;
      FairShareHashtable table("fake");
      if (!table.routeFastPath(s, "fake")) return false;
      for (auto& node : table.records()) {
        const FairShareData* r = node.value;
        char line[512];
        snprintf(line, sizeof line, "%s:%d:%.17g:%.17g:%lld", r->name().data(), r->kind(), r->cpu(), r->gxu(),
                 static_cast<long long>(r->timeStamp()));
        o.fields.push_back(line);
      }
      return true;
    };
    // A job map (108): its presence mark and, when present, the job the buffer holds as
    // "<job id>:<job command file>", or "<bad map>".
    auto jobMap = [&] {
      if (!integer()) return false;
      if (o.fields.back() == "0") return true;
      datum d{nullptr, 0};
      if (!s.route(&d)) return false;
      std::string got = "<bad map>";
      {
        ZqStream in(new MemoryConnection(d.dptr, static_cast<unsigned>(d.dsize)));
        in.decode();
        Element* e = nullptr;
        if (in.skiprecord() && Element::route_decode(in, e))
          if (auto* j = dynamic_cast<Job*>(e)) got = std::string(j->name.data()) + ":" + j->jcfText.data();
        if (e) Element::free_elem(e);
      }
      delete[] d.dptr;
      o.fields.push_back(got);
      return true;
    };
    bool ok = true;
    switch (o.number) {
      case 2: ok = element() && element(); break;
      case 4:
        // The flags order's length depends on the version: read integers to the record's end.
        ok = text() && integer();
        while (ok && integer()) {
        }
        break;
      case 5:
      case 90: ok = text() && integer(); break;
      case 35:
      case 143: ok = element(); break;
      case 65:
      case 95: ok = text() && text(); break;
      case 96: ok = text(); break;
      // The main cluster's start of a scale-across step: its id and the clusters it runs on.
      case 108: ok = text() && text() && jobMap() && jobMap(); break;
      case 110: ok = text() && texts(); break;
      case 116:
        // A refetch: whether clusters are named, then their names.
        ok = integer() && (o.fields.back() == "0" || texts());
        break;
      case 126: ok = text() && text() && integer(); break;
      case 133: ok = text() && text() && integer(); break;
      case 155: ok = fairShare(); break;
      case 173: ok = text() && texts(); break;
      case 181: ok = text(); break;
      case 187: ok = text() && texts(); break;
      default: break;
    }
    if (!ok) o.fields.push_back("<short>");
    s.skiprecord();
    int ack = o.number == 155 ? 0 : 1;
    {
      std::lock_guard<std::mutex> lk(m_);
      orders_.push_back(o);
      if (acks_.count(o.number)) ack = acks_[o.number];
    }
    if (o.number == 35 || o.number == 50 || ack == NO_ANSWER) return;
    s.encode();
    if (o.number == 25 || o.number == 181) {
      // A request for all its jobs: it holds none (the integer element ends the sequence).
      Element* end = Element::allocate_int(0);
      Element::route_element(s, end);
      Element::free_elem(end);
      s.endofrecord(1);
      return;
    }
    s.route(ack);
    s.endofrecord(1);
  }

  std::mutex m_;
  std::map<int, int> acks_;
  std::vector<Order> orders_;
  FakePeer peer_;
};

}  // namespace zqtest
