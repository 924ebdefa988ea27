#pragma once
// The central manager as the execute-node daemon's tests stand it in (20 and 120).
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/model/ZqMachine.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "tests/support/DaemonTest.h"

namespace zqtest {

// A collector and negotiator stand-in that takes every report; the last machine report is
// kept decoded.
class FakeCollector {
 public:
  // On port of address (0: an ephemeral port of 127.0.0.1); sideBySide as for FakePeer.
  explicit FakeCollector(int port = 0, const char* address = "127.0.0.1", bool sideBySide = false)
      : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); }, port,
              address, sideBySide) {}
  int port() const { return peer_.port(); }
  std::vector<int> received() { return peer_.received(); }
  bool waitReceived(int n, int seconds = 20) { return peer_.waitReceived(n, seconds); }
  // The last reported machine record's state, running count and keyboard idle seconds.
  struct Report {
    std::string state;
    int running = -1;
    int keyboard = -1;
    int inuse = -1;
    std::map<std::string, int> classFlags;    // run class -> its state bits
    std::map<std::string, int> adapterWindows;  // adapter -> windows offered
  };
  Report last() {
    std::lock_guard<std::mutex> g(m_);
    return last_;
  }
  int reports() {
    std::lock_guard<std::mutex> g(m_);
    return reports_;
  }
  // The step limits (90) received: step and kind.
  std::vector<std::pair<std::string, int>> limits() {
    std::lock_guard<std::mutex> g(m_);
    return limits_;
  }

 private:
  void serve(ZqStream& s, const TransHeader& h) {
    int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number == 90) {
      // A step limit the daemon saw pass: the central manager knows the step.
      string id;
      int kind = 0;
      s.decode();
      if (!s.route(id) || !s.route(kind) || !s.skiprecord()) return;
      {
        std::lock_guard<std::mutex> g(m_);
        limits_.emplace_back(id.data(), kind);
      }
      s.encode();
      int one = 1;
      s.route(one) && s.endofrecord(1);
      return;
    }
    if (number != 20 && number != 120) return;
    s.decode();
    datum d{nullptr, 0};
    if (!s.route(&d)) return;
    s.skiprecord();
    {
      ZqStream in(new MemoryConnection(d));
      in.decode();
      in.skiprecord();
      auto* m = new ZqMachine;
      m->get_ref("test");
      Element* e = m;
      if (Element::route_decode(in, e)) {
        std::lock_guard<std::mutex> g(m_);
        last_.state = m->startd_state.data();
        last_.running = m->startd_running;
        last_.keyboard = m->keyboard_idle;
        last_.inuse = 0;
        last_.classFlags.clear();
        if (m->runpolicy())
          for (const ZqRunclass& c : m->runpolicy()->runclasses) {
            last_.inuse += c.starters_inuse;
            last_.classFlags[c.name.data()] = c.flags;
          }
        last_.adapterWindows.clear();
        ContextList<ZqAdapter>::cursor_t cur = nullptr;
        for (ZqAdapter* a = m->adapters.list.next(cur); a; a = m->adapters.list.next(cur))
          last_.adapterWindows[a->name.data()] = a->total_windows;
        ++reports_;
      }
      m->rel_ref("test");
    }
    delete[] d.dptr;
    if (number == 120) {
      s.encode();
      int spec = 17038;
      Element* v = Element::allocate_int(0);
      s.route(spec) && v->route(s);
      spec = 17080;
      s.route(spec) && v->route(s);
      v->deallocate();
      spec = 4001;
      s.route(spec) && s.endofrecord(1);
    }
  }
  std::mutex m_;
  Report last_;
  int reports_ = 0;
  std::vector<std::pair<std::string, int>> limits_;
  FakePeer peer_;
};

}  // namespace zqtest
