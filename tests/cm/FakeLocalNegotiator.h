#pragma once
// A fake local negotiator of a scale-across multicluster on its own loopback address: it
// proves its cluster, reads each Meta transaction (172) the main cluster queues on it (what
// it read is kept as text), acknowledges it, and answers as a local negotiator does, each
// answer a Meta transaction of its own through the main cluster's inbound door (in this
// process, proven as its cluster from its central manager). Holds are answered, shares are
// those offered per start time, the scheduling aid is the one set.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cm/trans/MultiCluster.h"
#include "lib/model/MetaData.h"
#include "lib/model/MetaResourceAllocation.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/support/DaemonTest.h"

namespace zqtest {

// What a fake local negotiator read: one entry per transaction, each message as text.
//   "Sync <id>", "UnSync", "MaxSubStep <id> d1,d2", "Aid <id> <delta>",
//   "Assign <id> <start delta> <nodes>x<tasks>[,...]", "Start <id> <dispatch time>"
using Transaction = std::vector<std::string>;

inline std::string shareText(MetaResourceAllocation* s) {
  std::string out;
  s->forEachGroup([&](TaskNodeAllocation& g) {
    if (!out.empty()) out += ",";
    out += std::to_string(g._node_count) + "x" + std::to_string(g._tasks_per_node);
  });
  return out;
}

// Groups of one share: {nodes, tasks per node}.
using Offer = std::vector<std::pair<int, int>>;

class FakeLocalNegotiator {
 public:
  FakeLocalNegotiator(const char* cluster, const char* address, int port)
      : cluster_(cluster),
        address_(address),
        peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { serve(s, h); }, port, address,
              true) {}
  bool ready() const { return peer_.ready(); }
  void keys(const std::string& dir) { peer_.setClusterKeys(ClusterKeys{string(cluster_), string(dir.c_str())}); }

  std::vector<Transaction> received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }
  // The transactions holding a message that begins with prefix.
  std::vector<Transaction> holding(const std::string& prefix) {
    std::vector<Transaction> out;
    for (const Transaction& t : received())
      for (const std::string& m : t)
        if (m.rfind(prefix, 0) == 0) {
          out.push_back(t);
          break;
        }
    return out;
  }
  // The messages equal to text, over every transaction.
  int count(const std::string& text) {
    int n = 0;
    for (const Transaction& t : received())
      for (const std::string& m : t) n += m == text;
    return n;
  }
  void reset() {
    std::lock_guard<std::mutex> g(m_);
    received_.clear();
    offers_.clear();
    releases_.clear();
    consumes_.clear();
    aid_flags_ = 0;
    answer_sync_ = true;
    answer_scheduling_ = true;
  }
  // The share offered for a start time delta (none: an empty share).
  void offer(int delta, Offer groups) {
    std::lock_guard<std::mutex> g(m_);
    offers_[delta] = std::move(groups);
  }
  void aid(std::vector<int> releases, std::vector<int> consumes, int flags = 0) {
    std::lock_guard<std::mutex> g(m_);
    releases_ = std::move(releases);
    consumes_ = std::move(consumes);
    aid_flags_ = flags;
  }
  void answerSync(bool on) {
    std::lock_guard<std::mutex> g(m_);
    answer_sync_ = on;
  }
  // Off: the step's orders are read and never answered.
  void answerScheduling(bool on) {
    std::lock_guard<std::mutex> g(m_);
    answer_scheduling_ = on;
  }

 private:
  void serve(ZqStream& s, const TransHeader& h) {
    if ((h.route_flag & 0xFFFFFF) != 172) return;
    string from;
    ContextList<MetaData> list;
    if (!s.route(from) || !receiveMetaList(s, list, "fake local negotiator")) return;
    Transaction seen;
    std::vector<MetaData*> answers;
    std::unique_lock<std::mutex> g(m_);
    ContextList<MetaData>::cursor_t at = nullptr;
    for (MetaData* m = list.list.next(at); m; m = list.list.next(at)) {
      const std::string id = m->_step_id.data();
      if (dynamic_cast<MetaOrderSynchronize*>(m)) {
        seen.push_back("Sync " + id);
        if (answer_sync_) answers.push_back(new MetaResponseSynchronize);
      } else if (dynamic_cast<MetaOrderUnSynchronize*>(m)) {
        seen.push_back("UnSync");
      } else if (auto* w = dynamic_cast<MetaOrderForScheduling*>(m)) {
        MetaData* inner = w->_meta_data.get();
        if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(inner)) {
          std::string deltas;
          auto* r = new MetaResponseMaxSubStep;
          ContextList<MetaResourceAllocation>::cursor_t rat = nullptr;
          for (int i = 0; i < o->_proposed_start_time_deltas.size(); ++i) {
            const int d = o->_proposed_start_time_deltas[i];
            deltas += (i ? "," : "") + std::to_string(d);
            auto* share = new MetaResourceAllocation;
            share->_start_time_delta = d;
            share->_index_start_time_delta = d;
            for (auto& grp : offers_[d]) share->addGroup(grp.first, grp.second, grp.second);
            r->_max_sub_steps.insert_last(share, rat);
          }
          seen.push_back("MaxSubStep " + id + " " + deltas);
          if (answer_scheduling_)
            answers.push_back(wrap(id, r));
          else
            r->get_ref(nullptr), r->rel_ref(nullptr);
        } else if (auto* a = dynamic_cast<MetaOrderSchedulingAid*>(inner)) {
          seen.push_back("Aid " + id + " " + std::to_string(a->_time_delta_to_prior_T_NOW));
          auto* r = new MetaResponseSchedulingAid;
          for (int d : releases_) r->_resource_release_time_deltas.insert(d);
          for (int d : consumes_) r->_resource_consume_time_deltas.insert(d);
          r->_flags = aid_flags_;
          if (answer_scheduling_)
            answers.push_back(wrap(id, r));
          else
            r->get_ref(nullptr), r->rel_ref(nullptr);
        } else if (auto* a = dynamic_cast<MetaOrderAssignResources*>(inner)) {
          seen.push_back("Assign " + id + " " + std::to_string(a->allocation()->_start_time_delta) + " " +
                         shareText(a->allocation()));
        } else if (auto* st = dynamic_cast<MetaOrderStartStep*>(inner)) {
          seen.push_back("Start " + id + " " + std::to_string(st->_dispatch_time));
        }
      }
    }
    received_.push_back(seen);
    g.unlock();
    // Recorded before the acknowledgement: a drained queue finds its order here.
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
    if (answers.empty()) return;
    // The answer comes back as the local negotiator sends it: a list of its own, from its
    // central manager, proven as its cluster.
    ContextList<MetaData> reply;
    ContextList<MetaData>::cursor_t rat = nullptr;
    for (MetaData* m : answers) reply.insert_last(m, rat);
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      string name(cluster_);
      o.route(name);
      sendMetaList(o, reply);
    });
    Machine* me = Machine::get_machine(address_);
    zqtest::runInbound<MetaInboundTransaction>(172, in, zqtest::provenCluster(me, cluster_), me);
  }
  static MetaData* wrap(const std::string& id, MetaData* payload) {
    auto* w = new MetaResponseForScheduling;
    w->_step_id = id.c_str();
    w->_meta_data.set(payload);
    return w;
  }

  const char* cluster_;
  const char* address_;
  zqtest::FakePeer peer_;
  std::mutex m_;
  std::vector<Transaction> received_;
  std::map<int, Offer> offers_;
  std::vector<int> releases_, consumes_;
  int aid_flags_ = 0;
  bool answer_sync_ = true;
  bool answer_scheduling_ = true;
};

}  // namespace zqtest
