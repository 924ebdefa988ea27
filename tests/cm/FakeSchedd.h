#pragma once
// A fake job queue daemon for the negotiator's tests, and jobs as such a daemon sends them:
// it answers a request for all its jobs (25, 181) with the jobs it holds, acknowledges Not
// Run orders and refetches, and takes every other order without a word.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "lib/object/Element.h"
#include "tests/cm/TestSteps.h"
#include "tests/support/DaemonTest.h"

namespace zqtest {

struct ArrivingStep {
  std::string id;
  int state;
  std::string cls = "small";
};

// A job as its job queue daemon sends it: owned by alice unless owner says otherwise, class
// small unless a step says otherwise, one task per step.
inline cmJob* wireJob(const std::string& id, const std::string& host,
                      const std::vector<ArrivingStep>& steps, int recurring = 0,
                      const char* reservation = "", const char* owner = "alice") {
  cmJob* j = new cmJob;
  j->get_ref("test");
  j->name = id.c_str();
  j->scheddHost = host.c_str();
  j->queueDate = 1000;
  j->credential().userName = owner;
  for (const ArrivingStep& a : steps) {
    cmStep* s = cmtest::oneNodeStep(a.id.c_str());
    s->state = a.state;
    s->stepVars().className = a.cls.c_str();
    s->recurring = recurring;
    s->reservationId = reservation;
    j->addStep(s);
  }
  return j;
}

// The jobs, then the integer element that ends the sequence. A relayed resynchronisation
// sends the two job maps after each job.
inline void writeSequence(ZqStream& out, const std::vector<cmJob*>& jobs,
                          bool with_maps = false) {
  for (cmJob* j : jobs) {
    Element* e = j;
    Element::route_element(out, e);
    if (!with_maps) continue;
    // A job map the negotiator cannot apply (it keeps the job), then no credential map.
    int kind = 0x3A000069, none = 0;
    char bytes[] = "a job map";
    datum map{bytes, static_cast<int>(sizeof bytes)};
    out.route(kind);
    out.route(&map);
    out.route(none);
  }
  Element* end = Element::allocate_int(0);
  Element::route_element(out, end);
  Element::free_elem(end);
}

// A job queue daemon that answers a request for all its jobs with the jobs write builds
// (none until set), acknowledges Not Run orders and takes every other order without a word.
class FakeSchedd {
 public:
  using Jobs = std::function<std::vector<cmJob*>()>;
  FakeSchedd()
      : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
          const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
          if (number == 116) {
            refetch(s);
            return;
          }
          if (number == 181) {
            string cluster;
            s.route(cluster);
          }
          s.skiprecord();
          if (number == 65) {  // a Not Run order is acknowledged
            s.encode();
            int ack = 1;
            s.route(ack);
            s.endofrecord(1);
            return;
          }
          if (number != 25 && number != 181) return;
          Jobs jobs;
          {
            std::lock_guard<std::mutex> lk(m_);
            jobs = jobs_;
          }
          std::vector<cmJob*> held = jobs ? jobs() : std::vector<cmJob*>{};
          s.encode();
          writeSequence(s, held, number == 181);
          s.endofrecord(1);
          for (cmJob* j : held) j->rel_ref("test");
        }) {}
  // Ends the serving thread: the hold's function is not called after it returns.
  void stop() { peer_.stop(); }
  bool ready() const { return peer_.ready(); }
  int port() const { return peer_.port(); }
  bool waitReceived(int number, int seconds) { return peer_.waitReceived(number, seconds); }
  void hold(Jobs jobs) {
    std::lock_guard<std::mutex> lk(m_);
    jobs_ = std::move(jobs);
  }
  // The cluster names of each refetch order so far ("-" for one without its flag).
  std::vector<std::vector<std::string>> refetches() {
    std::lock_guard<std::mutex> lk(m_);
    return refetches_;
  }

 private:
  void refetch(ZqStream& s) {
    int flag = -1;
    Vector<string> names(0, 5);
    std::vector<std::string> got;
    if (!s.route(flag) || (flag == 1 && !names.route(s))) got.push_back("-");
    for (int i = 0; i < names.size(); ++i) got.push_back(names[i].data());
    s.skiprecord();
    {
      std::lock_guard<std::mutex> lk(m_);
      refetches_.push_back(got);
    }
    s.encode();
    int ack = 1;
    s.route(ack);
    s.endofrecord(1);
  }

  std::mutex m_;
  Jobs jobs_;
  std::vector<std::vector<std::string>> refetches_;
  FakePeer peer_;
};

}  // namespace zqtest
