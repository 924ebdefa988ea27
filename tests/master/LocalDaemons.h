#pragma once
// Listeners on the ports of a master's own execute-node daemon and job queue daemon, which
// note what the master sends them (number and the words of its body) in arrival order.
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/AdminParms.h"
#include "lib/model/CkptUpdateData.h"
#include "tests/support/DaemonTest.h"

namespace zqtest {

// The execute-node daemon's and the job queue daemon's ports, listened on once the master
// runs (its start-up check wants them free), with the arrival order across both.
struct LocalDaemons {
  LocalDaemons(int startdPort, int scheddPort)
      : startd([this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
          note("startd", s, h);
        }, startdPort),
        schedd([this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
          note("schedd", s, h);
        }, scheddPort) {}
  void note(const char* who, ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    std::string words;
    if (number == 36) {
      string host;
      int version = -1;
      s.decode();
      if (s.route(host) && s.route(version))
        words = std::string(" ") + host.data() + " " + std::to_string(version);
    }
    if (number == 67) {
      string name;
      s.decode();
      if (s.route(name)) words = std::string(" ") + name.data();
    }
    if (number == 93) {
      // A checkpoint update: its event, return code and error text.
      auto* u = new CkptUpdateData;
      u->get_ref("test");
      Element* e = u;
      s.decode();
      if (Element::route_decode(s, e) && e == u)
        words = " " + std::to_string(u->event) + " " + std::to_string(u->returnCode) + " " +
                (u->errorText.data() ? u->errorText.data() : "");
      u->rel_ref("test");
    }
    if (number == 85 || number == 86 || number == 61) {
      auto* r = new CtlParms;
      r->get_ref("test");
      Element* e = r;
      s.decode();
      if (Element::route_decode(s, e) && e == r)
        for (int i = 0; i < r->words.size(); ++i) words += std::string(" ") + r->words[i].data();
      r->rel_ref("test");
    }
    if (number == 111 || number == 112 || number == 113 || number == 145) {
      // A switch: its value, answered as the daemons answer it, so the master does not retry.
      Element* e = nullptr;
      s.decode();
      if (Element::route_decode(s, e) && s.skiprecord()) {
        Element::free_elem(e);
        int answer = 1;
        s.encode();
        if (s.route(answer)) s.endofrecord(1);
      }
    }
    std::lock_guard<std::mutex> g(m);
    arrivals.push_back(std::string(who) + " " + std::to_string(number) + words);
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> g(m);
    return arrivals;
  }
  bool waitCount(size_t n, int seconds = 20) {
    return within(seconds, [&] { return got().size() >= n; });
  }
  std::mutex m;
  std::vector<std::string> arrivals;
  FakePeer startd, schedd;
};

}  // namespace zqtest
